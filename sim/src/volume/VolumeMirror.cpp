/*
 * Keeps a host folder for a drive letter in step with the files inside the volume's disk images.
 * Data flows from image to folder through mirroredLetterFolder, and from folder to image through
 * pushLetter, which writes just the entries that differ from the last match. Both work from a
 * stamp saved per letter, which records the volume, its image times, a digest of its bytes and a
 * manifest of the folder. Image times are the cheap test and the digest the costly one. Stamps are
 * rewritten under a lock named after the volume, and read again once it is held.
 */
#include "sim/VolumeMirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "sim/FileLock.h"
#include "sim/Machine.h"
#include "sim/Volume.h"
#include "sim/VolumeFiles.h"

namespace sim {

namespace {

// A stamp younger than this may share its time with a later write (host file times are coarse):
// the volume's content is compared once more before the stamp is trusted.
constexpr int64_t kCoarseTimeNs = 100'000'000;

std::filesystem::path mirrorDir(const Machine& m) {
  return m.stateDir() / "mirrors";
}

// The name has to stay one letter and ".json": pushLetters finds the letters to push by that form.
std::filesystem::path stampPath(const Machine& m, char letter) {
  return mirrorDir(m) / (std::string(1, letter) + ".json");
}

char upperLetter(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Folders keep size and mtime at 0, so a file added inside a folder makes a difference for that
// file but not for the folder itself.
struct Entry {
  bool folder = false;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const Entry& o) const { return folder == o.folder && size == o.size && mtime == o.mtime; }
};
using Manifest = std::map<std::string, Entry>;  // '/'-separated paths below the root

// The state at the last match. guid and extents tell which volume it was, images and hash describe
// the image side, and files the folder side. While recheck is set, equal image times do not count
// as proof and the digest is compared.
struct Stamp {
  std::string guid;
  std::vector<std::array<uint64_t, 3>> extents;  // drive, offset, length
  std::map<std::string, int64_t> images;         // image path -> modification time
  uint64_t hash = 0;
  bool recheck = true;
  Manifest files;
};

std::vector<std::array<uint64_t, 3>> extentsOf(const Volume& v) {
  std::vector<std::array<uint64_t, 3>> out;
  for (const auto& e : v.extents) out.push_back({e.drive, e.offset, e.length});
  return out;
}

// A missing key or a wrong type throws and ends as false, when `out` may already be partly filled;
// its fields count only after true.
bool loadStamp(const Machine& m, char letter, Stamp& out) {
  std::ifstream in(stampPath(m, letter));
  if (!in) return false;
  try {
    const auto j = nlohmann::json::parse(in);
    out.guid = j.at("guid").get<std::string>();
    out.extents = j.at("extents").get<std::vector<std::array<uint64_t, 3>>>();
    out.images = j.at("images").get<std::map<std::string, int64_t>>();
    out.hash = j.at("hash").get<uint64_t>();
    out.recheck = j.at("recheck").get<bool>();
    for (const auto& [path, e] : j.at("files").items())
      out.files[path] = {e.at(0).get<bool>(), e.at(1).get<uint64_t>(), e.at(2).get<int64_t>()};
    return true;
  } catch (const std::exception&) {
    return false;  // an unreadable stamp is no stamp: the folder is matched afresh
  }
}

void saveStamp(const Machine& m, char letter, const Stamp& s) {
  // Starts as an object so that an empty manifest is saved as {} and not as null.
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [path, e] : s.files) files[path] = {e.folder, e.size, e.mtime};
  const nlohmann::json j = {{"guid", s.guid}, {"extents", s.extents}, {"images", s.images},
                            {"hash", s.hash}, {"recheck", s.recheck}, {"files", files}};
  std::error_code ec;
  std::filesystem::create_directories(mirrorDir(m), ec);
  replaceFile(stampPath(m, letter), j.dump());
}

std::map<std::string, int64_t> imageTimes(const std::vector<ImageExtent>& extents) {
  std::map<std::string, int64_t> out;
  for (const auto& e : extents) {
    struct stat st {};
    // An image that cannot be examined gets -1, which differs from its earlier real time, so the
    // stamp no longer passes the time test. Extents in the same image share one entry.
    out[e.image.string()] = ::stat(e.image.c_str(), &st) == 0 ? mtimeNs(st) : -1;
  }
  return out;
}

bool recent(const std::map<std::string, int64_t>& times) {
  const int64_t now = nowNs();
  // A write 40 ms ago gives 40,000,000 < 100,000,000 and counts as recent. A time ahead of the
  // clock gives a negative difference and counts too.
  for (const auto& [path, t] : times)
    if (now - t < kCoarseTimeNs) return true;
  return false;
}

// A digest of the volume's bytes: the non-zero 4 KiB blocks and where they lie. Holes and zeros
// read the same, so only written data is read.
uint64_t contentHash(const std::vector<ImageExtent>& extents) {
  uint64_t h = 0xCBF29CE484222325ull;
  // Each step depends on the value so far, so the order of blocks matters. The shift brings high
  // bits down, which the multiplication alone only carries upwards.
  auto mix = [&h](uint64_t v) {
    h ^= v;
    h *= 0x100000001B3ull;
    h ^= h >> 29;
  };
  std::vector<uint64_t> buf((1 << 20) / 8);
  uint64_t volumeStart = 0;
  for (const auto& e : extents) {
    const int fd = ::open(e.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Leaves a mark in the digest, so that an image that cannot be opened does not look like a
      // blank one.
      mix(~0ull);
      continue;
    }
    const off_t end = static_cast<off_t>(e.offset + e.length);
    off_t at = static_cast<off_t>(e.offset);
    while (at < end) {
      const off_t data = ::lseek(fd, at, SEEK_DATA);
      // SEEK_DATA fails when no data follows, which is the normal end for an extent with a blank
      // tail.
      if (data < 0 || data >= end) break;
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      // Data may run on into the next partition of the same image; the cut keeps the digest to
      // this extent.
      if (hole < 0 || hole > end) hole = end;
      for (off_t pos = data & ~off_t(4095); pos < hole;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size() * 8)));
        const ssize_t got = ::pread(fd, buf.data(), n, pos);
        if (got <= 0) break;
        const size_t words = static_cast<size_t>(got) / 8;
        for (size_t b = 0; b < words; b += 512) {
          const size_t k = std::min<size_t>(512, words - b);
          bool zero = true;
          for (size_t i = 0; i < k && zero; ++i) zero = buf[b + i] == 0;
          if (zero) continue;
          // Mixes in the block's place within the volume, so that the same bytes moved elsewhere
          // change the digest. With a first extent of 4194304 bytes and a second at image offset
          // 1048576, a block at image position 1052672 gives 4194304 + 1052672 - 1048576 =
          // 4198400.
          mix(volumeStart + static_cast<uint64_t>(pos) - e.offset + b * 8);
          for (size_t i = 0; i < k; ++i) mix(buf[b + i]);
        }
        pos += got;
      }
      at = hole;
    }
    ::close(fd);
    volumeStart += e.length;
  }
  return h;
}

// Folders below the root that are mount points of other volumes; they are not part of this one.
using Skip = std::set<std::string>;

Manifest walk(const std::filesystem::path& root, const Skip& skip = {}) {
  Manifest out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!skip.empty() && skip.count(std::filesystem::relative(it->path(), root, ec).generic_string())) {
      // Skipping the entry alone would still let the iterator step into the other volume's files.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Entry e;
    e.folder = S_ISDIR(st.st_mode);
    // lstat does not follow links, so symbolic links, like sockets and devices, stay out of the
    // manifest.
    if (!e.folder && !S_ISREG(st.st_mode)) continue;
    e.size = e.folder ? 0 : static_cast<uint64_t>(st.st_size);
    e.mtime = e.folder ? 0 : mtimeNs(st);
    out[std::filesystem::relative(it->path(), root, ec).generic_string()] = e;
  }
  return out;
}

bool sameContent(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 16), q(1 << 16);
  // A file of exactly 65536 bytes takes two rounds: the first fills the buffer without reaching
  // the end, the second reads 0 bytes and sets eof. A read error ends the loop without eof and so
  // counts as different.
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
  return x.eof() && y.eof();
}

// Makes `to` hold what `from` holds, touching only what differs, so that a file left alone keeps
// its handles and times.
void syncTree(const std::filesystem::path& from, const std::filesystem::path& to, const Skip& skip) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  const Manifest want = walk(from);
  // Only `to` is walked with the skip set: files of volumes mounted below it would otherwise be
  // missing from `want` and be removed.
  const Manifest have = walk(to, skip);
  // Backwards, so that "a/b" goes before "a". An entry that changed between file and folder is
  // removed as well, to make room for the new kind.
  for (auto it = have.rbegin(); it != have.rend(); ++it) {
    const auto w = want.find(it->first);
    if (w == want.end() || w->second.folder != it->second.folder) std::filesystem::remove_all(to / it->first, ec);
  }
  // In map order a folder's path comes before the paths inside it, so it exists when its files are
  // copied.
  for (const auto& [path, e] : want) {
    const auto target = to / path;
    if (e.folder) {
      std::filesystem::create_directories(target, ec);
      continue;
    }
    const auto h = have.find(path);
    if (h != have.end() && !h->second.folder && h->second.size == e.size && sameContent(from / path, target)) continue;
    std::filesystem::copy_file(from / path, target, std::filesystem::copy_options::overwrite_existing, ec);
  }
}

struct Mirror {
  Volume volume;
  std::vector<ImageExtent> extents;
  Skip skip;
};

// The volume that holds the letter.
std::optional<Mirror> mirrorOf(Machine& m, char letter) {
  std::optional<Mirror> out;
  const auto all = listVolumes(m);
  for (const auto& v : all)
    if (v.letter() == letter) out = Mirror{v, imageExtents(m, v), {}};
  // imageExtents gives an empty list when a drive of the volume is not there; the letter then
  // counts as having no mirror.
  if (!out || out->extents.empty()) return std::nullopt;
  for (const auto& v : all)
    for (const auto& mp : v.mountPoints)
      if (mp.size() > 3 && upperLetter(mp[0]) == letter && mp[1] == ':') {
        // "C:\DATA\" gives "DATA\", then "DATA/", then "DATA", the form that walk compares with.
        // The root "C:\" has just three characters and was passed over above.
        std::string rel = mp.substr(3);
        for (auto& c : rel)
          if (c == '\\') c = '/';
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        out->skip.insert(rel);
      }
  return out;
}

// A volume that cannot be read as one of these types, a raw one for instance, is not extracted,
// and its folder is left as it stands.
bool mirrorable(const std::vector<ImageExtent>& extents) {
  FileSystemInfo fs;
  return readFileSystem(extents, fs) && (fs.type == "NTFS" || fs.type == "FAT32" || fs.type == "FAT");
}

// Per thread, the volume locks it holds, so that a holder that reaches the letter again does not
// wait for itself.
std::map<std::string, int>& heldByThread() {
  thread_local std::map<std::string, int> held;
  return held;
}

// Named after the volume and not the letter, so that work on the same volume meets at one lock
// whichever letter it came by. The folder is made first, since the lock file lies in it.
std::filesystem::path lockPath(const Machine& m, const std::string& guid) {
  std::error_code ec;
  std::filesystem::create_directories(mirrorDir(m), ec);
  return mirrorDir(m) / ("volume" + guid + ".lock");
}

class GuidLock {
 public:
  GuidLock(const Machine& m, const std::string& guid, bool exclusive) : key_(lockPath(m, guid).string()) {
    // Only the thread's outermost holder takes the file lock. A nested request keeps the mode of
    // the outer one, so a shared outer lock does not become exclusive.
    if (heldByThread()[key_]++ == 0) lock_ = std::make_unique<FileLock>(key_, exclusive);
  }
  // Must run on the thread that made the object, as the count is per thread, and inner holders
  // must go before the outer one, which owns the real lock.
  ~GuidLock() {
    lock_.reset();
    if (--heldByThread()[key_] == 0) heldByThread().erase(key_);
  }
  GuidLock(const GuidLock&) = delete;
  GuidLock& operator=(const GuidLock&) = delete;

 private:
  std::string key_;
  std::unique_ptr<FileLock> lock_;
};

// Under the volume's exclusive lock: matches the folder with the image.
void pull(Machine& m, char letter, const Mirror& mi, bool hadStamp) {
  const auto folder = m.letterFolder(letter);
  std::error_code ec;
  std::string error;
  // A folder met for the first time (a machine built with files in both places) keeps what it
  // holds: it is written into the image first.
  if (!hadStamp && std::filesystem::is_directory(folder, ec) && !std::filesystem::is_empty(folder, ec) &&
      !copyFolderToVolume(mi.extents, folder, &error))
    std::fprintf(stderr, "qsten2: %c: cannot take its folder into the volume: %s\n", letter, error.c_str());
  // Extracting beside the folder leaves the folder and its stamp untouched when the read fails, so
  // the next call tries again.
  const auto tmp = mirrorDir(m) / (std::string(1, letter) + ".pull-" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp, ec);
  if (!extractVolume(mi.extents, tmp, &error)) {
    std::fprintf(stderr, "qsten2: %c: cannot read the volume's files: %s\n", letter, error.c_str());
    std::filesystem::remove_all(tmp, ec);
    return;
  }
  syncTree(tmp, folder, mi.skip);
  std::filesystem::remove_all(tmp, ec);
  Stamp s;
  s.guid = mi.volume.guid;
  s.extents = extentsOf(mi.volume);
  // Taken after the folder may have been written into the image, so that this write is not seen as
  // a change later.
  s.images = imageTimes(mi.extents);
  s.hash = contentHash(mi.extents);
  s.recheck = recent(s.images);
  // Walked from the folder, not from the extracted copy: pushLetter compares host times, and a
  // file that syncTree left alone still has its older one.
  s.files = walk(folder, mi.skip);
  saveStamp(m, letter, s);
}

bool stampFits(const Stamp& s, const Mirror& mi) {
  return s.guid == mi.volume.guid && s.extents == extentsOf(mi.volume);
}

}  // namespace

class VolumeLock::Held : public GuidLock {
 public:
  using GuidLock::GuidLock;
};

// A letter without a volume locks nothing. The count is shared with the locks taken below, so a
// holder can call mirroredLetterFolder or pushLetter on the same thread without blocking itself.
VolumeLock::VolumeLock(Machine& m, char letter, bool exclusive) {
  if (auto v = findVolumeByLetter(m, letter)) held_ = std::make_unique<Held>(m, v->guid, exclusive);
}

// Defined here, where Held is a complete type.
VolumeLock::~VolumeLock() = default;

// Goes from cheap to costly: image times without the lock, the same test under it, the digest, and
// at last a full extraction. The folder's path is returned in every case, also when there is no
// volume or its files could not be read.
std::filesystem::path mirroredLetterFolder(Machine& m, char letter) {
  letter = upperLetter(letter);
  const auto folder = m.letterFolder(letter);
  const auto mi = mirrorOf(m, letter);
  if (!mi) return folder;
  Stamp s;
  bool have = loadStamp(m, letter, s);
  if (have && stampFits(s, *mi) && !s.recheck && s.images == imageTimes(mi->extents)) return folder;

  GuidLock lock(m, mi->volume.guid, true);
  have = loadStamp(m, letter, s);  // another process may have matched it meanwhile
  // Read before the digest is made: a write that lands during the hashing then leaves an older
  // time in the stamp and is noticed at the next call.
  const auto times = imageTimes(mi->extents);
  if (have && stampFits(s, *mi) && !s.recheck && s.images == times) return folder;
  // Times moved but the bytes did not, as when another partition of the same image was written.
  // Renewing the stamp is enough and the folder is left alone.
  if (have && stampFits(s, *mi) && s.hash == contentHash(mi->extents)) {
    s.images = times;
    s.recheck = recent(times);
    saveStamp(m, letter, s);
    return folder;
  }
  if (!mirrorable(mi->extents)) return folder;
  // `have` is true also for a stamp of another volume. The folder then holds that volume's files,
  // which must not be written into this one.
  pull(m, letter, *mi, have);
  return folder;
}

bool pushLetter(Machine& m, char letter, std::string* error) {
  letter = upperLetter(letter);
  const auto mi = mirrorOf(m, letter);
  if (!mi) return true;
  Stamp s;
  if (!loadStamp(m, letter, s) || !stampFits(s, *mi)) {
    mirroredLetterFolder(m, letter);  // first contact: the folder is taken in whole
    return true;
  }
  GuidLock lock(m, mi->volume.guid, true);
  if (!loadStamp(m, letter, s) || !stampFits(s, *mi)) return true;
  const auto folder = m.letterFolder(letter);
  const Manifest now = walk(folder, mi->skip);
  // With no change in the folder the image is not opened, so a push with nothing to do costs
  // little more than the walk.
  if (now == s.files) return true;

  std::vector<std::string> removed;
  for (const auto& [path, e] : s.files) {
    const auto n = now.find(path);
    // A path that changed between file and folder counts as removed too; the old kind has to leave
    // the volume before the new one is written below.
    if (n != now.end() && n->second.folder == e.folder) continue;
    // A folder that goes takes its content with it.
    const bool underRemoved = !removed.empty() && path.rfind(removed.back() + "/", 0) == 0;
    if (!underRemoved) removed.push_back(path);
  }
  bool good = removeFromVolume(mi->extents, removed, error);
  for (const auto& [path, e] : now) {
    if (!good) break;
    const auto before = s.files.find(path);
    if (before != s.files.end() && before->second == e) continue;
    good = e.folder ? makeFolderInVolume(mi->extents, path, error)
                    : copyFileToVolume(mi->extents, path, folder / path, error);
  }
  // What did reach the image is known by its content from now on; a failed write leaves the
  // folder to be matched with the image again.
  s.images = imageTimes(mi->extents);
  s.hash = good ? contentHash(mi->extents) : 0;
  // The image times just saved are current, so after a failure only this flag keeps
  // mirroredLetterFolder from accepting them before it looks at the digest.
  s.recheck = !good || recent(s.images);
  s.files = now;
  saveStamp(m, letter, s);
  return good;
}

void pushLetters(Machine& m) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(mirrorDir(m), ec)) {
    const std::string name = e.path().filename().string();
    // Lock files and extraction folders lie here too; "C.json" has six characters and they do not
    // fit the form. A letter that fails is reported and the others still get their turn.
    if (name.size() != 6 || name.substr(1) != ".json") continue;
    std::string error;
    if (!pushLetter(m, name[0], &error))
      std::fprintf(stderr, "qsten2: %c: what was written there did not reach the volume: %s\n", name[0], error.c_str());
  }
}

void dropLetter(Machine& m, char letter, bool push) {
  letter = upperLetter(letter);
  // The letter must still lead to its volume at this point: pushLetter finds the volume by it, and
  // without one returns true with nothing written.
  if (push) {
    std::string error;
    if (!pushLetter(m, letter, &error))
      std::fprintf(stderr, "qsten2: %c: what was written there did not reach the volume: %s\n", letter, error.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(m.letterFolder(letter), ec);
  // The stamp has to go with the folder. Left behind, it would make the next pushLetter take the
  // absent files for deletions and remove them from the volume.
  std::filesystem::remove(stampPath(m, letter), ec);
}

}  // namespace sim
