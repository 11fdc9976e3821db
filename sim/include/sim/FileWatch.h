// Whether any of a few state files changed since a kept result was built from them, for results
// looked up at every open (the volume list).
//
// The kernel notes a write, truncation, attribute or link change of a watched file, and a file
// created, deleted or renamed under its name in its folder, while the changing call runs, by
// whatever process or path (a hard link, a tool) it comes: once that call has returned, the note
// is there to be read. One read of the notes then stands for a look at the stamp of every file.
// Set the watch before the files are read for the result: a change made while they are read is
// noted, and the next look builds the result again. A note lost to a full queue, a watch the
// kernel refuses or a watched folder moved away count as a change.
#pragma once

#include <string>
#include <vector>

namespace sim {

class FileWatch {
 public:
  FileWatch() = default;
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  FileWatch(FileWatch&& other) noexcept;
  FileWatch& operator=(FileWatch&& other) noexcept;

  // Watches `files` (absolute paths; a file that does not exist yet is watched for through its
  // folder) and the files open at `descriptors` (which another file may have replaced under their
  // names) from now on, in place of what was watched before. False when the kernel refuses a
  // watch: unchanged() then never holds.
  bool set(const std::vector<std::string>& files, const std::vector<int>& descriptors = {});
  // True while no watched file saw a change since set() or renew().
  bool unchanged();
  // After unchanged() said false: takes the changes noted so far as seen and goes on watching,
  // when every change was to the bytes or attributes of the very files watched. False when a name
  // now stands for another file (or none), or notes were lost: the watch must be set again.
  bool renew();

 private:
  void close();
  int fd_ = -1;
  bool changed_ = true;
  bool moved_ = true;                   // a name or folder moved, or notes were lost
  std::vector<int> folders_;            // watch descriptors of the folders
  std::vector<std::string> names_;      // the file names looked for in folders_[i], one per file
  std::vector<int> nameFolders_;        // the folder's watch descriptor of each of names_
};

}  // namespace sim
