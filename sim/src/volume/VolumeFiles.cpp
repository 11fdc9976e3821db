/*
 * Formats, fills, reads, relabels and grows the file system in a volume made of extents in disk
 * images. Except when formatting, the type found on the volume picks the way. Files go in and out
 * of NTFS through the library functions of FileSystems.h, and in and out of FAT through mtools,
 * directly at the volume's offset in its image. Tools that need a file of their own get a work
 * file: workFile makes it, gather fills it with existing content, the tool changes it, and putBack
 * moves it into the extents and deletes it.
 */
#include "sim/VolumeFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  // Relies on putBack having discarded the volume just before: holes are skipped, not written as
  // zeros, so old data there would otherwise shine through.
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
    // Jumps from one data region to the next. With data at 0-64 KiB and at 8-9 MiB, the first
    // round copies 64 KiB, and the second starts at 8 MiB without reading what lies between.
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: only a hole is left
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // Without an answer the rest is copied as data. The limit keeps a work file that a tool made
    // longer from being written past the volume's end.
    if (hole < 0 || hole > size) hole = size;
    for (off_t pos = data; good && pos < hole;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
      // A short read counts as a failure, since the region is known to lie within the file.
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

// A sparse work file of the volume's size beside the first image (the host tools cannot work at
// an offset of a file, nor across two files); empty when it cannot be made.
std::filesystem::path workFile(const std::vector<ImageExtent>& extents, const std::string& kind, uint64_t size,
                               std::string* error) {
  // Together with the process id this keeps names apart, between processes and between calls in
  // one process: disk.img.grow-4711-0, then disk.img.grow-4711-1.
  static std::atomic<int> serial{0};
  const auto tmp = extents.front().image.parent_path() / (extents.front().image.filename().string() + "." + kind + "-" +
                                                          std::to_string(::getpid()) + "-" + std::to_string(serial++));
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Extending the empty file makes it one single hole, so it takes hardly any space until a tool
  // writes to it.
  const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  if (sized) return tmp;
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  fail(error, "cannot create " + tmp.string());
  return {};
}

// The work file becomes the volume's content (when `good`), and goes.
bool putBack(const std::filesystem::path& tmp, volume::ExtentDevice& dev, bool good, std::string* error) {
  // The volume is first touched here, after the tool has succeeded; when good is false, its
  // content stays as it was and only the work file goes.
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
  // Reached on success and failure alike, so callers of putBack need no clean-up. The error_code
  // form keeps a failed removal from throwing or changing the result.
  std::filesystem::remove(tmp, ec);
  return good;
}

// The volume's written chunks into the work file at their offsets. Only the ranges the images
// hold: a large volume is mostly holes, and reading them is most of the cost.
bool gather(const volume::ExtentDevice& dev, const std::filesystem::path& tmp, std::string* error) {
  // Opened without O_CREAT: workFile must have made and sized the file before.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CLOEXEC);
  bool good = fd >= 0;
  std::vector<uint8_t> buf(1 << 20);
  good = good && dev.forEachDataRange([&](uint64_t from, uint64_t length) {
    // Ranges are cut to the buffer's size: 2.5 MiB go as 1, 1 and 0.5 MiB.
    for (uint64_t at = from; at < from + length; at += buf.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), from + length - at));
      if (!dev.read(at, buf.data(), n)) return false;
      // Chunks of zeros are not written, so they stay holes in the work file and scatter need not
      // copy them back. Only the first n bytes are looked at, as the rest of the buffer may be
      // left from a longer chunk.
      if (std::any_of(buf.begin(), buf.begin() + static_cast<long>(n), [](uint8_t b) { return b != 0; }) &&
          ::pwrite(fd, buf.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
        return false;
    }
    return true;
  });
  if (fd >= 0) ::close(fd);
  if (!good) fail(error, "cannot read the volume");
  return good;
}

// The notation of mtools for a file system inside a larger file, with the offset in bytes:
// disk.img@@1048576.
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

// Makes a path relative to the root for mtools and the NTFS functions: \Windows\a.txt becomes
// Windows/a.txt. The root itself becomes empty, which copyFileToVolume refuses.
std::string slashes(std::string path) {
  for (auto& c : path)
    if (c == '\\') c = '/';
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return path;
}

// The callers compare the type with "NTFS", "FAT32" and "FAT"; what matches none of them ends in
// their last error message, or in setVolumeLabel at exfatlabel.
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
                  std::string* error, uint32_t clusterSize) {
  volume::ExtentDevice dev(extents, true);
  if (!dev.ok()) {
    fail(error, "cannot open the volume's images");
    return false;
  }
  // The tools format a work file, which is then copied into the extents.
  const auto tmp = workFile(extents, "format", dev.size(), error);
  if (tmp.empty()) return false;
  // Boot sectors record where the volume starts on its disk (in 512-byte sectors).
  const std::string hidden = std::to_string(extents.front().offset / 512);
  std::vector<std::string> argv;
  if (fileSystem == "NTFS") {
    // 0 stands for the default of 4096. The FAT and exFAT branches do not use clusterSize.
    const std::string cluster = std::to_string(clusterSize ? clusterSize : 4096);
    // -F makes mkntfs accept a plain file instead of a block device. -Q leaves out the zeroing of
    // the whole volume, which would fill the work file and make scatter copy all of it.
    argv = {"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", cluster, "-p", hidden, "-H", "255", "-S", "63"};
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
  } else if (fileSystem == "FAT32" || fileSystem == "FAT") {
    // The name "FAT" means FAT16 here; FAT12 is not made.
    argv = {"mkfs.fat", "-F", fileSystem == "FAT32" ? "32" : "16", "-S", "512", "-h", hidden};
    if (!label.empty()) argv.insert(argv.end(), {"-n", label});
  } else if (fileSystem == "exFAT") {
    argv = {"mkfs.exfat"};
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
  } else {
    // This return does not pass through putBack, so the work file has to be removed here.
    std::filesystem::remove(tmp);
    fail(error, "unknown file system " + fileSystem);
    return false;
  }
  argv.push_back(tmp.string());
  std::string output;
  const bool good = volume::runTool(argv, &output) == 0;
  if (!good) fail(error, argv.front() + " failed: " + output);
  // Called after a failure as well, because it deletes the work file; with good false it leaves
  // the tool's error text alone.
  return putBack(tmp, dev, good, error);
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
    // mcopy does not make missing folders, so each parent is made first, from the top down: for
    // a/b/c.txt, a and then a/b.
    std::string image;
    if (!fatTarget(extents, &image, error)) return false;
    // mmd refuses a folder that exists already; only the copy's result counts.
    for (size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1))
      volume::runTool({"mmd", "-i", image, "::/" + target.substr(0, slash)});
    std::string output;
    // -o overwrites a file of the same name without asking; the tool has no input from which it
    // could take an answer.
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
  // In these cases there is nothing to mirror, so the result is true; false is left for a copy
  // that was tried and failed. The test of v comes before the uses of *v.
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
    // Folders become items of their own, so empty ones arrive too. Paths are taken relative to
    // hostFolder, whose content therefore lands in the volume's root and not in a folder of its
    // name.
    std::vector<volume::CopyItem> items;
    for (auto it = std::filesystem::recursive_directory_iterator(hostFolder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      items.push_back({std::filesystem::relative(it->path(), hostFolder).generic_string(), it->path()});
    // Tested after the loop because an error, at the start or while moving on, also ends it.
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
    // Five is the number of fixed arguments above; adding an option there means changing this
    // number as well.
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

bool extractVolume(const std::vector<ImageExtent>& extents, const std::filesystem::path& hostDir, std::string* error) {
  std::string type;
  if (!fileSystemOf(extents, &type, error)) return false;
  std::error_code ec;
  std::filesystem::create_directories(hostDir, ec);
  if (ec) {
    fail(error, "cannot create " + hostDir.string());
    return false;
  }
  if (type == "NTFS") {
    // Opened without write access, as ntfsExtract mounts read-only.
    volume::ExtentDevice dev(extents, false);
    return volume::ntfsExtract(dev, hostDir, error);
  }
  if (type == "FAT32" || type == "FAT") {
    std::string image;
    if (!fatTarget(extents, &image, error)) return false;
    std::string listing;
    // An empty root makes mcopy fail: nothing to copy is no failure.
    if (volume::runTool({"mdir", "-b", "-i", image, "::/"}, &listing) == 0 &&
        listing.find_first_not_of(" \r\n") == std::string::npos)
      return true;
    std::string output;
    if (volume::runTool({"mcopy", "-s", "-n", "-m", "-i", image, "::/*", hostDir.string()}, &output) != 0) {
      fail(error, "mcopy failed: " + output);
      return false;
    }
    return true;
  }
  fail(error, "files cannot be read from " + type + " volumes without mounting them");
  return false;
}

bool removeFromVolume(const std::vector<ImageExtent>& extents, const std::vector<std::string>& paths,
                      std::string* error) {
  // Returns before the volume is read, so an empty list succeeds on a volume of any kind.
  if (paths.empty()) return true;
  std::string type;
  if (!fileSystemOf(extents, &type, error)) return false;
  std::vector<std::string> targets;
  for (const auto& p : paths) targets.push_back(slashes(p));
  if (type == "NTFS") {
    volume::ExtentDevice dev(extents, true);
    return volume::ntfsRemove(dev, targets, error);
  }
  if (type == "FAT32" || type == "FAT") {
    std::string image;
    if (!fatTarget(extents, &image, error)) return false;
    // The three calls run in turn until one settles the matter: failure needs both deletions to
    // fail and mdir still to find the path. The text reported is then mdel's, since its output
    // replaces that of mdeltree.
    for (const auto& t : targets) {
      // mdeltree takes folders, mdel files; a path that is gone already is no failure.
      std::string output;
      if (volume::runTool({"mdeltree", "-i", image, "::/" + t}, &output) != 0 &&
          volume::runTool({"mdel", "-i", image, "::/" + t}, &output) != 0 &&
          volume::runTool({"mdir", "-i", image, "::/" + t}) == 0) {
        fail(error, "cannot delete " + t + ": " + output);
        return false;
      }
    }
    return true;
  }
  fail(error, "files cannot be written into " + type + " volumes");
  return false;
}

bool makeFolderInVolume(const std::vector<ImageExtent>& extents, const std::string& path, std::string* error) {
  std::string type;
  if (!fileSystemOf(extents, &type, error)) return false;
  const std::string target = slashes(path);
  if (type == "NTFS") {
    // ntfsCopy makes a folder where its host item is one.
    const auto empty = std::filesystem::temp_directory_path() / ("qsten2-folder-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::create_directories(empty, ec);
    volume::ExtentDevice dev(extents, true);
    const bool good = volume::ntfsCopy(dev, {{target, empty}}, error);
    std::filesystem::remove(empty, ec);
    return good;
  }
  if (type == "FAT32" || type == "FAT") {
    std::string image;
    if (!fatTarget(extents, &image, error)) return false;
    for (size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1))
      volume::runTool({"mmd", "-i", image, "::/" + target.substr(0, slash)});
    // The exit code is ignored because mmd also fails for a folder that is there already; the mdir
    // after it decides.
    volume::runTool({"mmd", "-i", image, "::/" + target});
    if (volume::runTool({"mdir", "-i", image, "::/" + target}) == 0) return true;
    fail(error, "cannot make the folder " + target);
    return false;
  }
  fail(error, "files cannot be written into " + type + " volumes");
  return false;
}

bool growFileSystem(const std::vector<ImageExtent>& extents, std::string* error) {
  std::string type;
  if (!fileSystemOf(extents, &type, error)) return false;
  if (type != "NTFS") {
    fail(error, "the " + type + " file system cannot be extended");
    return false;
  }
  // The extents must have their new length by now: dev.size() sets both the size of the work file
  // and the size given to ntfsresize.
  volume::ExtentDevice dev(extents, true);
  if (!dev.ok()) {
    fail(error, "cannot open the volume's images");
    return false;
  }
  // ntfsresize works on a file of its own: the volume's written chunks are gathered into a work
  // file, resized there and scattered back.
  const auto tmp = workFile(extents, "grow", dev.size(), error);
  if (tmp.empty()) return false;
  // gather, ntfsresize and ntfsfix run in this order, each only if the one before succeeded. All
  // of them leave the volume itself unchanged, so a failure up to here costs only the work file.
  bool good = gather(dev, tmp, error);
  std::string output;
  if (good &&
      volume::runTool({"ntfsresize", "-f", "-f", "-s", std::to_string(dev.size()), tmp.string()}, &output) != 0) {
    fail(error, "ntfsresize failed: " + output);
    good = false;
  }
  // ntfsresize leaves the volume marked for a check at the next Windows start; Windows' own
  // extension leaves it clean.
  if (good && volume::runTool({"ntfsfix", "-d", tmp.string()}, &output) != 0) {
    fail(error, "ntfsfix failed: " + output);
    good = false;
  }
  return putBack(tmp, dev, good, error);
}

bool setVolumeLabel(const std::vector<ImageExtent>& extents, const std::string& label, std::string* error) {
  std::string type;
  if (!fileSystemOf(extents, &type, error)) return false;
  std::string output;
  if (type == "FAT32" || type == "FAT") {
    std::string image;
    if (!fatTarget(extents, &image, error)) return false;
    std::vector<std::string> argv = {"mlabel", "-i", image};
    // An empty label has to be cleared with -c; without it and without a name, mlabel would ask
    // for one.
    if (label.empty())
      argv.insert(argv.end(), {"-c", "::"});
    else
      argv.push_back("::" + label);
    if (volume::runTool(argv, &output) != 0) {
      fail(error, "mlabel failed: " + output);
      return false;
    }
    return true;
  }
  // ntfslabel and exfatlabel work on a file of their own, as ntfsresize does.
  volume::ExtentDevice dev(extents, true);
  if (!dev.ok()) {
    fail(error, "cannot open the volume's images");
    return false;
  }
  // Only NTFS and exFAT get here; FAT labels were changed in place above, without a work file.
  const auto tmp = workFile(extents, "label", dev.size(), error);
  if (tmp.empty()) return false;
  bool good = gather(dev, tmp, error);
  const std::string tool = type == "NTFS" ? "ntfslabel" : "exfatlabel";
  // The tool name was chosen by type, but the arguments are the same for both: the file, then the
  // label.
  if (good && volume::runTool({tool, tmp.string(), label}, &output) != 0) {
    fail(error, tool + " failed: " + output);
    good = false;
  }
  return putBack(tmp, dev, good, error);
}

bool readAllocationBitmap(const std::vector<ImageExtent>& extents, std::vector<uint8_t>& bits, uint64_t& clusters,
                          std::string* error) {
  std::string type;
  if (!fileSystemOf(extents, &type, error)) return false;
  if (type != "NTFS") {
    fail(error, "no allocation bitmap is read from " + type + " volumes");
    return false;
  }
  // Read access is enough here. After a failure bits and clusters may already have been changed,
  // so callers should use them only when the result is true.
  volume::ExtentDevice dev(extents, false);
  if (!volume::ntfsBitmap(dev, bits, clusters)) {
    fail(error, "cannot read the allocation bitmap");
    return false;
  }
  return true;
}

}  // namespace sim
