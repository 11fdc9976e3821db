// Zip archives for tests, written through libzip with the entry names exactly as given (also
// names no archiver should produce: "..\x", absolute paths, quotes), folders and symbolic links.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
  enum class Kind { File, Folder, Symlink };
  std::string name;
  std::string data;  // a file's bytes, a link's target
  Kind kind = Kind::File;
};

// true when the archive was written.
inline bool writeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) return false;
  for (const ZipEntry& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == ZipEntry::Kind::Folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      if (source) index = zip_file_add(za, e.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (index < 0 && source) zip_source_free(source);
    }
    if (index < 0) {
      zip_discard(za);
      return false;
    }
    if (e.kind == ZipEntry::Kind::Symlink)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  return zip_close(za) == 0;
}

}  // namespace testsupport
