#include "sim/VolumeFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "volume/ExtentDevice.h"
#include "volume/FileSystems.h"
#include "volume/Tools.h"

namespace sim {

namespace {

void fail(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Copies the data regions of a sparse file into the volume at the same offsets; its holes stay
// the zeros the volume was discarded to.
bool scatter(const std::filesystem::path& file, volume::ExtentDevice& dev, std::string* error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(error, "cannot read back the formatted volume");
    return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  bool good = true;
  const off_t size = static_cast<off_t>(dev.size());
  off_t at = 0;
  while (good && at < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: only a hole is left
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    for (off_t pos = data; good && pos < hole;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
      good = ::pread(fd, buf.data(), n, pos) == static_cast<ssize_t>(n) &&
             dev.write(static_cast<uint64_t>(pos), buf.data(), n);
      pos += static_cast<off_t>(n);
    }
    at = hole;
  }
  ::close(fd);
  if (!good) fail(error, "cannot write the formatted volume into its image");
  return good;
}

std::string mtoolsImage(const ImageExtent& e) {
  return e.image.string() + "@@" + std::to_string(e.offset);
}

// mtools reaches a FAT volume by its image and offset, so the volume must be one extent.
bool fatTarget(const std::vector<ImageExtent>& extents, std::string* image, std::string* error) {
  if (extents.size() != 1) {
    fail(error, "files cannot be written into a FAT volume that spans several extents");
    return false;
  }
  *image = mtoolsImage(extents.front());
  return true;
}

std::string slashes(std::string path) {
  for (auto& c : path)
    if (c == '\\') c = '/';
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return path;
}

bool fileSystemOf(const std::vector<ImageExtent>& extents, std::string* type, std::string* error) {
  FileSystemInfo info;
  if (!readFileSystem(extents, info)) {
    fail(error, "the volume holds no file system that can be written");
    return false;
  }
  *type = info.type;
  return true;
}

}  // namespace

bool formatVolume(const std::vector<ImageExtent>& extents, const std::string& fileSystem, const std::string& label,
                  std::string* error) {
  volume::ExtentDevice dev(extents, true);
  if (!dev.ok()) {
    fail(error, "cannot open the volume's images");
    return false;
  }
  // The tools format a sparse file of the volume's size beside the first image, which is then
  // copied into the extents: they cannot write at an offset of a file, nor across two files.
  static std::atomic<int> serial{0};
  const auto tmp = extents.front().image.parent_path() / (extents.front().image.filename().string() + ".format-" +
                                                          std::to_string(::getpid()) + "-" + std::to_string(serial++));
  {
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(dev.size())) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) {
      fail(error, "cannot create " + tmp.string());
      return false;
    }
  }
  // Boot sectors record where the volume starts on its disk (in 512-byte sectors).
  const std::string hidden = std::to_string(extents.front().offset / 512);
  std::vector<std::string> argv;
  if (fileSystem == "NTFS") {
    argv = {"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", "-p", hidden, "-H", "255", "-S", "63"};
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
  } else if (fileSystem == "FAT32" || fileSystem == "FAT") {
    argv = {"mkfs.fat", "-F", fileSystem == "FAT32" ? "32" : "16", "-S", "512", "-h", hidden};
    if (!label.empty()) argv.insert(argv.end(), {"-n", label});
  } else if (fileSystem == "exFAT") {
    argv = {"mkfs.exfat"};
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
  } else {
    std::filesystem::remove(tmp);
    fail(error, "unknown file system " + fileSystem);
    return false;
  }
  argv.push_back(tmp.string());
  std::string output;
  const int rc = volume::runTool(argv, &output);
  bool good = rc == 0;
  if (!good) fail(error, argv.front() + " failed: " + output);
  if (good && !dev.discard()) {
    fail(error, "cannot clear the volume");
    good = false;
  }
  if (good) good = scatter(tmp, dev, error);
  if (good && !dev.sync()) {
    fail(error, "cannot flush the volume's images");
    good = false;
  }
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  return good;
}

bool copyFileToVolume(const std::vector<ImageExtent>& extents, const std::string& path,
                      const std::filesystem::path& hostFile, std::string* error) {
  std::string type;
  if (!fileSystemOf(extents, &type, error)) return false;
  const std::string target = slashes(path);
  if (target.empty()) {
    fail(error, "no file name");
    return false;
  }
  if (type == "NTFS") {
    volume::ExtentDevice dev(extents, true);
    return volume::ntfsCopy(dev, {{target, hostFile}}, error);
  }
  if (type == "FAT32" || type == "FAT") {
    std::string image;
    if (!fatTarget(extents, &image, error)) return false;
    // mmd refuses a folder that exists already; only the copy's result counts.
    for (size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1))
      volume::runTool({"mmd", "-i", image, "::/" + target.substr(0, slash)});
    std::string output;
    if (volume::runTool({"mcopy", "-o", "-i", image, hostFile.string(), "::/" + target}, &output) != 0) {
      fail(error, "mcopy failed: " + output);
      return false;
    }
    return true;
  }
  fail(error, "files cannot be written into " + type + " volumes");
  return false;
}

bool copyIntoVolumeOf(Machine& m, const std::string& windowsPath, const std::filesystem::path& hostFile,
                      std::string* error) {
  std::string rest;
  const auto v = volumeForPath(m, windowsPath, &rest);
  FileSystemInfo fs;
  std::error_code ec;
  if (!v || rest.empty() || !std::filesystem::is_regular_file(hostFile, ec) || !readFileSystem(m, *v, fs))
    return true;  // a letter folder without a volume, or a volume without a file system
  return copyFileToVolume(imageExtents(m, *v), rest, hostFile, error);
}

bool copyFileFromVolume(const std::vector<ImageExtent>& extents, const std::string& path,
                        const std::filesystem::path& hostFile, std::string* error) {
  std::string type;
  if (!fileSystemOf(extents, &type, error)) return false;
  if (type != "FAT32" && type != "FAT") {
    fail(error, "files are read only out of FAT volumes");
    return false;
  }
  std::string image;
  if (!fatTarget(extents, &image, error)) return false;
  std::string output;
  if (volume::runTool({"mcopy", "-n", "-o", "-i", image, "::/" + slashes(path), hostFile.string()}, &output) != 0) {
    fail(error, "mcopy failed: " + output);
    return false;
  }
  return true;
}

bool copyFolderToVolume(const std::vector<ImageExtent>& extents, const std::filesystem::path& hostFolder,
                        std::string* error) {
  std::string type;
  if (!fileSystemOf(extents, &type, error)) return false;
  std::error_code ec;
  if (type == "NTFS") {
    std::vector<volume::CopyItem> items;
    for (auto it = std::filesystem::recursive_directory_iterator(hostFolder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      items.push_back({std::filesystem::relative(it->path(), hostFolder).generic_string(), it->path()});
    if (ec) {
      fail(error, "cannot read " + hostFolder.string());
      return false;
    }
    volume::ExtentDevice dev(extents, true);
    return volume::ntfsCopy(dev, items, error);
  }
  if (type == "FAT32" || type == "FAT") {
    std::string image;
    if (!fatTarget(extents, &image, error)) return false;
    std::vector<std::string> argv = {"mcopy", "-s", "-o", "-i", image};
    for (const auto& entry : std::filesystem::directory_iterator(hostFolder, ec)) argv.push_back(entry.path());
    if (ec) {
      fail(error, "cannot read " + hostFolder.string());
      return false;
    }
    if (argv.size() == 5) return true;  // nothing to copy
    argv.push_back("::/");
    std::string output;
    if (volume::runTool(argv, &output) != 0) {
      fail(error, "mcopy failed: " + output);
      return false;
    }
    return true;
  }
  fail(error, "files cannot be written into " + type + " volumes");
  return false;
}

}  // namespace sim
