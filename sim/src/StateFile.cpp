#include "sim/StateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// flock on a lock file beside the data: it orders the processes of the machine and, as each
// holder opens the file itself, the threads of one process too.
class FileLock {
 public:
  FileLock(const std::filesystem::path& path, bool exclusive) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    int rc;
    do rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::filesystem::path lockPath(const std::filesystem::path& p) {
  return p.string() + ".lock";
}

bool load(const std::filesystem::path& p, nlohmann::json& out) {
  out = nullptr;
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return !ec;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) return true;
  try {
    out = nlohmann::json::parse(text.str());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool StateFile::read(nlohmann::json& out) const {
  FileLock lock(lockPath(path_), false);
  return lock.held() && load(path_, out);
}

bool StateFile::modify(const std::function<bool(nlohmann::json&)>& fn) const {
  FileLock lock(lockPath(path_), true);
  if (!lock.held()) return false;
  nlohmann::json j;
  if (!load(path_, j)) return false;
  if (!fn(j)) return true;
  const auto tmp = path_.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) << "\n";
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path_, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

bool StateFile::append(const nlohmann::json& line) const {
  FileLock lock(lockPath(path_), true);
  if (!lock.held()) return false;
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  out.flush();
  return static_cast<bool>(out);
}

std::vector<nlohmann::json> StateFile::lines() const {
  std::vector<nlohmann::json> out;
  FileLock lock(lockPath(path_), false);
  if (!lock.held()) return out;
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    try {
      out.push_back(nlohmann::json::parse(line));
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace sim
