// Test fixtures: a temporary folder, and a small simulated machine built in one and installed as
// the machine the stand-in layer serves for the test's life.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedMachine {
 public:
  // `setup` adds the drives; the machine is built, opened and made current.
  explicit ScopedMachine(const std::function<void(sim::MachineBuilder&)>& setup);
  // The same machine case after case: `setup` builds it once per process under `name` (as it
  // stands before anything runs on it), and each object gets its own copy of that machine's state
  // folder, the disk images copied sparse (or sharing their blocks where the file system can), at
  // a fraction of what building it again costs.
  ScopedMachine(const std::string& name, const std::function<void(sim::MachineBuilder&)>& setup);
  ~ScopedMachine();

  sim::Machine& operator*() { return *machine_; }
  sim::Machine* operator->() { return machine_.get(); }
  std::shared_ptr<sim::Machine> ptr() { return machine_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Drops this process's view of the machine and opens it again from its state folder.
  void reopen();

 private:
  TempDir dir_;
  std::shared_ptr<sim::Machine> machine_;
};

// Points QSTEN2_MACHINE at a temporary folder for the object's life (unless it is set already), so
// that nothing a test runs creates or changes the user's default machine.
class DefaultMachineIsolation {
 public:
  DefaultMachineIsolation();
  ~DefaultMachineIsolation();
  DefaultMachineIsolation(const DefaultMachineIsolation&) = delete;
  DefaultMachineIsolation& operator=(const DefaultMachineIsolation&) = delete;

 private:
  std::filesystem::path dir_;
};

// A drive of the given preset made small (64 MiB), so that tests stay light.
sim::DriveSpec small(sim::DriveSpec spec, uint64_t bytes = 64ull << 20);

// A machine setup: one small SATA SSD whose single partition is an unformatted volume at E:.
void dataVolumeAtE(sim::MachineBuilder& b);
// A machine setup: one small SATA SSD with a 16 MiB partition per letter, each an unformatted
// volume at that letter ("CD": C: and D:).
void ssdWithVolumesAt(sim::MachineBuilder& b, const std::string& letters);

// Today's local date followed by `time` ("01:00:00"), as a task's start boundary is written.
std::string todayAt(const char* time);

}  // namespace testsupport
