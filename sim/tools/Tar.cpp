// tar: the archiver Windows ships, for zip archives (read through libzip). Options: -x extract,
// -t list, -v name each entry (on standard error, as "x name" when extracting), -f archive ("-"
// for standard input), -C folder, -z (taken and ignored: the format is read from the archive, as
// Windows' tar does); short options may be bundled ("-xzvf") or given without the dash ("xvf").
// The machine's desktop settings (sim/Desktop.h) give a pace per entry and an entry whose write
// fails after some bytes, as on a full disk: the partial file stays and tar ends with 1 at once.
//
// As Windows' tar does, a leading "/" or "\\" or drive ("C:", "C:\\") is stripped from an entry's
// name with a warning ("Removing leading '/' from member names") and the entry is extracted inside
// the folder, exit code 0; a symbolic-link entry is extracted as a link (its data is the target).
// An entry whose name holds a ".." component, a stream colon, a quote or another character Windows
// file names cannot hold is refused with a message and skipped; a path that would lead through a
// symbolic link already in the folder is refused too. Any refused or unreadable entry makes the
// exit code 1 after the others were extracted, as tar reports delayed errors.
//
// Windows' tar reads an archive on standard input as it comes, entry by entry through the local
// headers; this stand-in copies all of it into memory first and reads it through the archive's
// directory, as from a file. The time and memory that costs belong to the simulator, not to the
// program. A file given as standard input at its start is read in place: there is nothing to
// copy, and a reader that goes through it from its start meets the same bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "StandIn.h"
#include "sim/Desktop.h"

namespace standin {

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;

struct Options {
  bool extract = false;
  bool list = false;
  bool verbose = false;
  std::string archive;
  std::string folder;
};

void error(const std::string& text) {
  print("tar.exe: " + text + "\n", stderr);
}

// false with a message when the arguments are not understood.
bool parse(const std::vector<std::string>& args, Options& o) {
  std::vector<char> pendingValues;  // options whose value is the next argument, in order
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!pendingValues.empty()) {
      (pendingValues.front() == 'f' ? o.archive : o.folder) = a;
      pendingValues.erase(pendingValues.begin());
      continue;
    }
    const bool bundle = !a.empty() && (a[0] == '-' || i == 0);
    if (!bundle || a == "-" || a.rfind("--", 0) == 0) {
      error("Option " + a + " is not supported");
      return false;
    }
    for (size_t k = a[0] == '-' ? 1 : 0; k < a.size(); ++k) {
      switch (a[k]) {
        case 'x':
          o.extract = true;
          break;
        case 't':
          o.list = true;
          break;
        case 'v':
          o.verbose = true;
          break;
        case 'z':
          break;
        case 'f':
        case 'C':
          pendingValues.push_back(a[k]);
          break;
        default:
          error("Option -" + std::string(1, a[k]) + " is not supported");
          return false;
      }
    }
  }
  if (!pendingValues.empty()) {
    error("Option -" + std::string(1, pendingValues.front()) + " requires an argument");
    return false;
  }
  if (o.extract == o.list) {
    error("Must specify one of -c, -r, -t, -u, -x");
    return false;
  }
  if (o.archive.empty()) {
    error("Reading from standard input is not supported");
    return false;
  }
  return true;
}

// The leading "/", "\\" and drive of a name, which extraction takes off.
std::string absolutePrefix(const std::string& name) {
  size_t n = 0;
  while (true) {
    if (n < name.size() && (name[n] == '/' || name[n] == '\\'))
      ++n;
    else if (n + 1 < name.size() && std::isalpha(static_cast<unsigned char>(name[n])) && name[n + 1] == ':')
      n += 2;
    else
      return name.substr(0, n);
  }
}

// The reason an entry name is refused, or empty; `parts` gets its folder components.
std::string refusal(const std::string& name, std::vector<std::string>& parts) {
  if (name.empty()) return "Empty name";
  for (unsigned char c : name) {
    if (c < 0x20 || std::strchr("\"<>|?*", c)) return "Invalid character in path";
    if (c == ':') return "Path contains a drive or stream colon";
  }
  std::string part;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (part == "..") return "Path contains '..'";
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += name[i];
    }
  }
  if (parts.empty()) return "Empty name";
  return {};
}

// A symbolic-link entry as a link at `file`, leading where its data says (a Windows path reaches
// the machine's letter folders).
bool writeLink(Context& ctx, zip_t* za, zip_uint64_t index, const fs::path& file, std::string& why) {
  zip_stat_t st;
  zip_file_t* zf = zip_stat_index(za, index, 0, &st) == 0 ? zip_fopen_index(za, index, 0) : nullptr;
  std::string target(zf && (st.valid & ZIP_STAT_SIZE) ? static_cast<size_t>(std::min<zip_uint64_t>(st.size, 4096)) : 0,
                     '\0');
  const bool read = zf && zip_fread(zf, target.data(), target.size()) == static_cast<zip_int64_t>(target.size());
  if (zf) zip_fclose(zf);
  if (!read || target.empty()) {
    why = "Can't read the link's target";
    return false;
  }
  const bool windows = target.size() > 1 && target[1] == ':';
  fs::path to = windows ? ctx.hostPath(target) : fs::path(target);
  if (!windows) {
    std::string generic = target;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    to = generic;
  }
  std::error_code ec;
  const auto existing = fs::symlink_status(file, ec);
  if (existing.type() == fs::file_type::directory) {
    why = "Can't replace a folder with a link";
    return false;
  }
  if (existing.type() != fs::file_type::not_found) fs::remove(file, ec);
  fs::create_symlink(to, file, ec);
  if (ec) why = "Can't create the link: " + ec.message();
  return !ec;
}

// Standard input to its end, copied through one small buffer into an in-memory file that libzip
// then reads as it reads an archive file (gathering it in fresh memory cost more than the
// extraction), or a file at its start itself; the file's descriptor, or -1 when standard input
// cannot be read.
int standardInputAsFile() {
  struct stat st {};
  if (::fstat(0, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(0, 0, SEEK_CUR) == 0)
    return ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int fd = ::memfd_create("tar-standard-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && ::lseek(fd, 0, SEEK_SET) == 0) return fd;
      ::close(fd);
      return -1;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(fd);
        return -1;
      }
      done += w;
    }
  }
}

// libzip reads an archive descriptor at given offsets (no seek of its own before each read);
// the descriptor is closed with the source.
struct DescriptorSource {
  int fd;
  zip_uint64_t size;
  zip_uint64_t offset = 0;
  zip_error_t error{};
};

zip_int64_t readDescriptorSource(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* s = static_cast<DescriptorSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      s->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const size_t wanted = static_cast<size_t>(std::min<zip_uint64_t>(length, 1u << 30));
      ssize_t n;
      do n = ::pread(s->fd, data, wanted, static_cast<off_t>(s->offset));
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        return -1;
      }
      s->offset += static_cast<zip_uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_FREE:
      ::close(s->fd);
      delete s;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof *st;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, length);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(s->offset, s->size, data, length, &s->error);
      if (to < 0) return -1;
      s->offset = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->offset);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The archive behind the file descriptor `fd`, which it owns once open; null with `code` set.
zip_t* openDescriptor(int fd, int& code) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    code = ZIP_ER_READ;
    ::close(fd);
    return nullptr;
  }
  auto* state = new DescriptorSource{fd, static_cast<zip_uint64_t>(st.st_size)};
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(readDescriptorSource, state, &error);
  if (!source) {
    ::close(fd);
    delete state;
    code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (!za) zip_source_free(source);  // closes the descriptor
  return za;
}

bool isSymlinkEntry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Makes the folders of `parts` below `root` (all of them, or all but the last), refusing to go
// through anything that is not a plain folder.
bool makeFolders(const fs::path& root, const std::vector<std::string>& parts, size_t count, fs::path& out,
                 std::string& why) {
  out = root;
  for (size_t i = 0; i < count; ++i) {
    out /= parts[i];
    std::error_code ec;
    const auto st = fs::symlink_status(out, ec);
    if (st.type() == fs::file_type::not_found) {
      if (!fs::create_directory(out, ec) && ec) {
        why = "Can't create '" + parts[i] + "'";
        return false;
      }
    } else if (st.type() != fs::file_type::directory) {
      why = "Path leads through something that is not a folder";
      return false;
    }
  }
  return true;
}

// `failAfter`: the write fails once that many bytes are written, leaving them (-1: never).
bool writeEntry(zip_t* za, zip_uint64_t index, const fs::path& file, std::string& why, int64_t failAfter = -1) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::directory) {
    why = "Can't replace a folder with a file";
    return false;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = std::string("Can't create: ") + std::strerror(errno);
    return false;
  }
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  bool ok = zf != nullptr;
  char buffer[65536];
  while (ok) {
    const zip_int64_t n = zip_fread(zf, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (failAfter >= 0) {
      const zip_int64_t room = std::min<zip_int64_t>(n, failAfter);
      if (room > 0 && ::write(fd, buffer, static_cast<size_t>(room)) != room) break;
      failAfter -= room;
      if (failAfter == 0) {
        ::close(fd);
        if (zf) zip_fclose(zf);
        why = "Write failed: No space left on device";
        return false;
      }
      continue;
    }
    for (zip_int64_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) ok = false;
      done += w > 0 ? w : 0;
    }
  }
  if (ok && failAfter >= 0) {  // an entry shorter than the bytes given fails at its end
    ::close(fd);
    if (zf) zip_fclose(zf);
    why = "Write failed: No space left on device";
    return false;
  }
  if (!ok) why = zf ? std::string("Read error: ") + zip_strerror(za) : std::string("Can't open the entry");
  if (zf) zip_fclose(zf);
  if (::close(fd) != 0) ok = false;
  // Nothing half-written stays behind to be taken for the entry.
  if (!ok) ::unlink(file.c_str());
  return ok;
}

}  // namespace

int tarMain(Context& ctx) {
  Options o;
  if (!parse(ctx.args, o)) return kFailed;

  zip_t* za = nullptr;
  int code = 0;
  if (o.archive == "-") {
    const int input = standardInputAsFile();
    if (input < 0) {
      error("Error opening archive: Error reading stdin");
      return kFailed;
    }
    za = openDescriptor(input, code);
  } else {
    za = zip_open(ctx.hostPath(o.archive).c_str(), ZIP_RDONLY, &code);
  }
  if (!za) {
    // An empty or foreign stream is no archive either.
    error(code == ZIP_ER_NOZIP || (o.archive == "-" && code != ZIP_ER_MEMORY)
              ? "Error opening archive: Unrecognized archive format"
              : "Error opening archive: Failed to open '" + o.archive + "'");
    return kFailed;
  }
  fs::path root = fs::current_path();
  if (!o.folder.empty()) {
    root = ctx.hostPath(o.folder);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      error("could not chdir to '" + o.folder + "'");
      zip_discard(za);
      return kFailed;
    }
  }

  bool failed = false;
  std::vector<std::string> warned;  // the prefixes already named
  const sim::Desktop settings = sim::readDesktop(ctx.stateDir);
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    if (settings.tarPaceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.tarPaceMs));
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    const std::string name = raw ? raw : "";
    if (o.list) {
      print(name + "\n");
      continue;
    }
    const std::string prefix = absolutePrefix(name);
    if (!prefix.empty() && std::find(warned.begin(), warned.end(), prefix) == warned.end()) {
      error("Removing leading '" + prefix + "' from member names");
      warned.push_back(prefix);
    }
    std::vector<std::string> parts;
    std::string why = refusal(name.substr(prefix.size()), parts);
    const bool link = isSymlinkEntry(za, index);
    const bool folderEntry = !link && !name.empty() && (name.back() == '/' || name.back() == '\\');
    fs::path target;
    if (why.empty()) makeFolders(root, parts, folderEntry ? parts.size() : parts.size() - 1, target, why);
    const bool failing = o.extract && i == settings.tarFailEntry;
    if (why.empty() && link) {
      writeLink(ctx, za, index, target / parts.back(), why);
    } else if (why.empty() && !folderEntry)
      if (!writeEntry(za, index, target / parts.back(), why,
                      failing ? static_cast<int64_t>(settings.tarFailAfterBytes) : -1) &&
          failing) {
        error(name + ": " + why);
        zip_discard(za);
        return kFailed;
      }
    if (!why.empty()) {
      error(name + ": " + why);
      failed = true;
      continue;
    }
    if (o.verbose) print("x " + name + "\n", stderr);
  }
  zip_discard(za);
  if (failed) {
    error("Error exit delayed from previous errors.");
    return kFailed;
  }
  return 0;
}

}  // namespace standin
