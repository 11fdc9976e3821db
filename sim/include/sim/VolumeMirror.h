// One truth per volume. The folder that stands in for a drive letter ("host/X") is a mirror of
// the file system in the image of the volume that holds the letter: the image is the truth.
//
// - Reaching a letter (CreateFile, the CRT, a stand-in's host path, a working folder) goes through
//   `mirroredLetterFolder`, which first brings the folder up to what the image holds when the image
//   changed since the folder was last matched with it (a raw copy, a format, a cleaned disk).
// - What is written into the folder reaches the image when a file handle closes and when a
//   stand-in program ends (`pushLetter`, `pushLetters`): new and changed files, new folders,
//   deletions and renames.
// - Every process of the machine shares one lock per volume (`VolumeLock`): matching a folder
//   with its image takes it exclusively, so a reader that holds it shared never sees a volume
//   half written.
//
// A letter that no volume holds, or whose volume has no file system that can be mirrored
// (RAW, exFAT), keeps its folder as a plain folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace sim {

class Machine;

class VolumeLock {
 public:
  // The lock of the volume that holds `letter`; holds nothing when no volume holds it.
  VolumeLock(Machine& m, char letter, bool exclusive);
  ~VolumeLock();
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;
  bool held() const { return held_ != nullptr; }

  class Held;

 private:
  std::unique_ptr<Held> held_;
};

// The host folder of a drive letter, holding what the image of the letter's volume holds.
std::filesystem::path mirroredLetterFolder(Machine& m, char letter);

// Writes what changed in the letter's folder since it was last matched into the volume's image.
// False, with the reason, when the volume could not take it (exFAT, a full volume).
bool pushLetter(Machine& m, char letter, std::string* error = nullptr);
// pushLetter for every mirrored letter; failures are told on standard error.
void pushLetters(Machine& m);

// The letter left its volume (a removed letter, a deleted volume): its folder and mirror go.
// With `push`, what the folder held that the image lacks is written into the image first.
void dropLetter(Machine& m, char letter, bool push);

}  // namespace sim
