/*
 * Takes, lists, finds and deletes snapshots of simulated volumes. Each snapshot is an entry in
 * shadows.json plus an image file named by its number, and sometimes a folder of extracted files
 * beside it. createShadowCopy copies the volume's extents end to end into one sparse image and
 * only then adds the entry; deleteShadowCopy goes the other way round. Work on the list and on the
 * extracted folders is done under a FileLock on shadows.lock, with true passed where something is
 * written and false where the list is only read.
 */
#include "sim/Shadows.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/FileLock.h"
#include "sim/Machine.h"
#include "sim/VolumeFiles.h"
#include "sim/VolumeMirror.h"

namespace sim {

namespace {

// The copy buffer size, and so also the largest piece that is tested for zeros and skipped as one.
constexpr uint64_t kBlock = 64 * 1024;

std::filesystem::path listFile(const std::filesystem::path& stateDir) {
  return stateDir / "shadows.json";
}
std::filesystem::path lockFile(const std::filesystem::path& stateDir) {
  return stateDir / "shadows.lock";
}
std::filesystem::path shadowDir(const std::filesystem::path& stateDir) {
  return stateDir / "shadows";
}
std::filesystem::path imageOf(const std::filesystem::path& stateDir, uint32_t number) {
  return shadowDir(stateDir) / (std::to_string(number) + ".img");
}
std::filesystem::path filesOf(const std::filesystem::path& stateDir, uint32_t number) {
  return shadowDir(stateDir) / (std::to_string(number) + ".files");
}

void fail(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Makes ids comparable whatever their case and with or without braces: "{AB-1}" and "ab-1" both
// become "ab-1".
std::string bareLower(std::string id) {
  id.erase(std::remove(id.begin(), id.end(), '{'), id.end());
  id.erase(std::remove(id.begin(), id.end(), '}'), id.end());
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

// {"next": N, "shadows": [...]}; anything unreadable counts as no snapshots.
nlohmann::json load(const std::filesystem::path& stateDir) {
  std::ifstream in(listFile(stateDir));
  nlohmann::json j;
  if (in) {
    try {
      j = nlohmann::json::parse(in);
    } catch (const std::exception&) {
      j = nullptr;
    }
  }
  // From here on callers can rely on the shape: an object with an array under "shadows" and an
  // unsigned "next", which starts at 1.
  if (!j.is_object()) j = nlohmann::json::object();
  if (!j.contains("shadows") || !j["shadows"].is_array()) j["shadows"] = nlohmann::json::array();
  if (!j.contains("next") || !j["next"].is_number_unsigned()) j["next"] = 1;
  return j;
}

ShadowCopy fromJson(const nlohmann::json& j) {
  ShadowCopy s;
  s.id = j.value("id", "");
  s.setId = j.value("setId", "");
  s.number = j.value("number", 0u);
  s.volumeGuid = j.value("volumeGuid", "");
  s.volumeName = j.value("volumeName", "");
  s.mountPoint = j.value("mountPoint", "");
  s.created = j.value("created", int64_t{0});
  s.attributes = j.value("attributes", 0);
  s.size = j.value("size", uint64_t{0});
  s.setCount = j.value("setCount", 1u);
  s.machineName = j.value("machineName", "");
  return s;
}

nlohmann::json toJson(const ShadowCopy& s) {
  return {{"id", s.id},
          {"setId", s.setId},
          {"number", s.number},
          {"volumeGuid", s.volumeGuid},
          {"volumeName", s.volumeName},
          {"mountPoint", s.mountPoint},
          {"created", s.created},
          {"attributes", s.attributes},
          {"size", s.size},
          {"setCount", s.setCount},
          {"machineName", s.machineName}};
}

bool allZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Copies `length` bytes of `from` at `offset` to `to` at `at`, leaving holes where the source has
// holes or zeros.
bool copySparse(int from, uint64_t offset, uint64_t length, int to, uint64_t at, std::string* error) {
  std::vector<uint8_t> buf(kBlock);
  uint64_t done = 0;
  while (done < length) {
    const off_t data = ::lseek(from, static_cast<off_t>(offset + done), SEEK_DATA);
    if (data < 0 || static_cast<uint64_t>(data) >= offset + length) break;  // only holes are left
    done = static_cast<uint64_t>(data) - offset;
    const off_t hole = ::lseek(from, data, SEEK_HOLE);
    // A data run may reach beyond the requested range, so its end is cut to the range. If no hole
    // can be found, the run is taken to last to the end of the range.
    const uint64_t runEnd =
        std::min<uint64_t>(offset + length, hole < 0 ? offset + length : static_cast<uint64_t>(hole));
    while (offset + done < runEnd) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, runEnd - offset - done));
      const ssize_t r = ::pread(from, buf.data(), n, static_cast<off_t>(offset + done));
      // A read of zero bytes counts as failure too; otherwise done would stop growing and the loop
      // would not end.
      if (r <= 0) {
        fail(error, "reading the volume failed");
        return false;
      }
      // A block of zeros is skipped even when the source stores it as data. A short write counts
      // as failure.
      if (!allZero(buf.data(), static_cast<size_t>(r)) &&
          ::pwrite(to, buf.data(), static_cast<size_t>(r), static_cast<off_t>(at + done)) != r) {
        fail(error, "writing the snapshot failed");
        return false;
      }
      done += static_cast<uint64_t>(r);
    }
  }
  return true;
}

}  // namespace

std::string shadowDevicePath(uint32_t number) {
  return "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(number);
}

// Fills in the number, volume details, time and, if empty, the machine name of shadow; the id, set
// id and attributes are stored as the caller set them. On failure no entry is added, and an image
// that was begun is removed.
bool createShadowCopy(Machine& m, const Volume& v, ShadowCopy& shadow, std::string* error) {
  const auto& dir = m.stateDir();
  // What the program wrote through the volume's letters belongs to the volume when it is taken.
  for (const auto& mp : v.mountPoints)
    if (mp.size() == 3 && mp[1] == ':') pushLetter(m, mp[0]);
  const char letter = v.letter();
  // Optional because a volume without a letter has nothing to lock by; when taken, it is held
  // until the function returns.
  std::optional<VolumeLock> volumeLock;
  if (letter) volumeLock.emplace(m, letter, false);

  // Held until the return, so reading "next", writing the image and storing the raised number form
  // one step for others using this lock.
  FileLock lock(lockFile(dir), true);
  auto all = load(dir);
  shadow.number = all["next"].get<uint32_t>();
  shadow.volumeGuid = v.guid;
  shadow.volumeName = v.name();
  shadow.mountPoint = v.mountPoints.empty() ? std::string() : v.mountPoints.front();
  shadow.size = v.size();
  shadow.created = static_cast<int64_t>(std::time(nullptr));
  if (shadow.machineName.empty()) shadow.machineName = m.name().empty() ? "QSTEN2-PC" : m.name();

  std::error_code ec;
  std::filesystem::create_directories(shadowDir(dir), ec);
  const auto image = imageOf(dir, shadow.number);
  // O_TRUNC empties an image left under this number by an attempt that never reached the list.
  const int to = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (to < 0) {
    fail(error, "cannot create " + image.string());
    return false;
  }
  // Gives the image its full size at once, as one hole. Whatever copySparse skips therefore reads
  // back as zeros, and a hole at the end still counts towards the size.
  bool good = ::ftruncate(to, static_cast<off_t>(shadow.size)) == 0;
  if (!good) fail(error, "cannot size " + image.string());
  // Position in the image where the next extent goes. Extents of 100 and 50 bytes land at 0 and
  // 100, whatever their offsets in the source images.
  uint64_t at = 0;
  for (const auto& e : imageExtents(m, v)) {
    if (!good) break;
    const int from = ::open(e.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
      fail(error, "cannot read " + e.image.string());
      good = false;
      break;
    }
    good = copySparse(from, e.offset, e.length, to, at, error);
    ::close(from);
    at += e.length;
  }
  // Closing can report a write error that had been delayed, so its result decides as well.
  if (::close(to) != 0) good = false;
  if (!good) {
    std::filesystem::remove(image, ec);
    return false;
  }
  // The list is written last, so an entry appears only after its image is complete. If this write
  // fails, "next" keeps its old value on disk and the number is used again.
  all["next"] = shadow.number + 1;
  all["shadows"].push_back(toJson(shadow));
  if (!replaceFile(listFile(dir), all.dump(1))) {
    std::filesystem::remove(image, ec);
    fail(error, "cannot write " + listFile(dir).string());
    return false;
  }
  return true;
}

std::vector<ShadowCopy> listShadowCopies(const std::filesystem::path& stateDir) {
  std::error_code ec;
  // Without a list file there is nothing to read, so no lock is taken.
  if (!std::filesystem::exists(listFile(stateDir), ec)) return {};
  FileLock lock(lockFile(stateDir), false);
  std::vector<ShadowCopy> out;
  const auto all = load(stateDir);
  for (const auto& j : all["shadows"])
    if (j.is_object()) out.push_back(fromJson(j));
  return out;
}

// An empty id, or one made only of braces, matches nothing, not even an entry stored without an
// id.
std::optional<ShadowCopy> findShadowCopy(const std::filesystem::path& stateDir, const std::string& id) {
  const std::string want = bareLower(id);
  for (auto& s : listShadowCopies(stateDir))
    if (!want.empty() && bareLower(s.id) == want) return s;
  return std::nullopt;
}

std::optional<ShadowCopy> findShadowCopyByNumber(const std::filesystem::path& stateDir, uint32_t number) {
  for (auto& s : listShadowCopies(stateDir))
    if (s.number == number) return s;
  return std::nullopt;
}

// Returns true once the entry is gone from the list; errors while removing the files are ignored.
// "next" is not lowered, so the number is not handed out again.
bool deleteShadowCopy(const std::filesystem::path& stateDir, const std::string& id) {
  const std::string want = bareLower(id);
  if (want.empty()) return false;
  FileLock lock(lockFile(stateDir), true);
  auto all = load(stateDir);
  auto& list = all["shadows"];
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object() || bareLower(list[i].value("id", "")) != want) continue;
    const uint32_t number = list[i].value("number", 0u);
    // list refers into all, so the dump below already lacks the entry. The loop ends at this
    // match, so the shifted indexes do not matter.
    list.erase(list.begin() + static_cast<long>(i));
    if (!replaceFile(listFile(stateDir), all.dump(1))) return false;
    std::error_code ec;
    // Files go after the list is rewritten: an interruption leaves stray files rather than an
    // entry without an image.
    std::filesystem::remove(imageOf(stateDir, number), ec);
    std::filesystem::remove_all(filesOf(stateDir, number), ec);
    return true;
  }
  return false;
}

// One extent from 0 is enough, since the image holds the volume's pieces already joined.
std::vector<ImageExtent> shadowExtents(const std::filesystem::path& stateDir, const ShadowCopy& shadow) {
  return {{imageOf(stateDir, shadow.number), 0, shadow.size}};
}

// Extracts the snapshot's files on the first call and returns the same folder afterwards. An empty
// path means failure.
std::filesystem::path shadowFiles(const std::filesystem::path& stateDir, const ShadowCopy& shadow, std::string* error) {
  const auto folder = filesOf(stateDir, shadow.number);
  std::error_code ec;
  // Also keeps two callers from extracting into the same partial folder.
  FileLock lock(lockFile(stateDir), true);
  if (std::filesystem::is_directory(folder, ec)) return folder;
  // Read out beside the folder and renamed into place, so no process sees half of it.
  const auto partial = shadowDir(stateDir) / (std::to_string(shadow.number) + ".files.partial");
  // Clears what an interrupted extraction left, so old files do not mix with the new ones.
  std::filesystem::remove_all(partial, ec);
  if (!extractVolume(shadowExtents(stateDir, shadow), partial, error)) {
    std::filesystem::remove_all(partial, ec);
    return {};
  }
  std::filesystem::rename(partial, folder, ec);
  if (ec) {
    fail(error, "cannot place " + folder.string());
    return {};
  }
  return folder;
}

}  // namespace sim
