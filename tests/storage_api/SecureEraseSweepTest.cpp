// Every request of a sound secure erase failed in turn, in each way a drive fails one, for the
// zero pass and the format method: judged after a power cycle by the media alone. The erase
// answers success only with every sector of its drive zero; a failure before its first write
// leaves the drive as it was; the bystander drive and the volumes' locks are never left changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StepFaultSweep.h"
#include "TestMachine.h"
#include "api/SecureErase.h"
#include "api/StorageApi.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Lanebridge.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"

using namespace StorageApi;
using testsupport::ScopedMachine;
using testsupport::small;
using testsupport::StepFault;

namespace {

const char* const kProgramFolder = "C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0";

constexpr size_t kChunk = 1 << 20;

// Every byte filled from its offset, so that what stays unerased shows.
void fillImage(sim::Drive& d) {
  std::vector<uint64_t> words(kChunk / 8);
  for (uint64_t at = 0; at < d.image().size(); at += kChunk) {
    for (size_t i = 0; i < words.size(); ++i) words[i] = (at / 8 + i) * 0x9E3779B97F4A7C15ull | 1;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, d.image().size() - at));
    ASSERT_TRUE(d.image().write(at, words.data(), n));
  }
}

// A digest of the image, and whether every byte of it is zero.
uint64_t imageDigest(sim::Drive& d, bool* zero = nullptr) {
  std::vector<uint64_t> words(kChunk / 8);
  uint64_t hash = 1469598103934665603ull, any = 0;
  for (uint64_t at = 0; at < d.image().size(); at += kChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, d.image().size() - at));
    EXPECT_TRUE(d.image().read(at, words.data(), n));
    for (size_t i = 0; i < n / 8; ++i) {
      hash = (hash ^ words[i]) * 1099511628211ull;
      any |= words[i];
    }
  }
  if (zero) *zero = any == 0;
  return hash;
}

bool allZero(sim::Drive& d) {
  bool zero = false;
  imageDigest(d, &zero);
  return zero;
}

// An unformatted volume over a drive's one partition, at `mount` or without a letter: the erase
// locks and dismounts it all the same, and the drive stays small.
void rawVolume(sim::MachineBuilder& b, uint32_t drive, const std::string& mount) {
  b.withLayout(drive, {{"", "0x06", 2048, 0}}, false);
  sim::VolumeSpec v;
  v.partitions = {{drive, 1}};
  if (!mount.empty()) v.mountPoints = {mount};
  b.withVolume(v);
}

// Every volume of the machine can be locked: no handle of the erase was left holding one.
bool everyVolumeLockable(sim::Machine& m) {
  for (const sim::Volume& v : sim::listVolumes(m)) {
    const std::string path = v.name().substr(0, v.name().size() - 1);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const bool locked = DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr) != FALSE;
    CloseHandle(h);
    if (!locked) return false;
  }
  return true;
}

struct EraseSweep {
  const char* name;
  std::function<void(sim::MachineBuilder&)> machine;
  uint32_t drive;      // the erased one
  uint32_t bystander;  // another drive of the machine
  bool library;        // the format method, through the controller maker's library
};

const std::vector<StepFault> kWays = {StepFault::Refused, StepFault::Short, StepFault::Failed, StepFault::Gone};

}  // namespace

TEST(SecureEraseSweep, EveryRequestFailedInTurnLeavesSuccessOnlyWithTheDriveZero) {
  sim::VirtualTimeScope virtualTime;
  const EraseSweep sweeps[] = {
      {"zero pass of a drive on USB with a lettered volume",
       [](sim::MachineBuilder& b) {
         b.addDrive(small(sim::presets::usbBridgedSsd(0), 4 << 20));
         rawVolume(b, 0, "E:\\");
         b.addDrive(small(sim::presets::sataDataSsd(1), 4 << 20));
         rawVolume(b, 1, "F:\\");
       },
       0, 1, false},
      {"format method of an NVMe drive with a volume without a letter",
       [](sim::MachineBuilder& b) {
         b.addDrive(small(sim::presets::sataSystemSsd(0), 4 << 20));
         b.addDrive(small(sim::presets::nvmeSsd(1), 4 << 20));
         rawVolume(b, 1, "");
       },
       1, 0, true},
  };
  // QSTEN2_SWEEP_EVERY=1 fails every request in every way; else each request in one of them.
  const bool sampled = std::getenv("QSTEN2_SWEEP_EVERY") == nullptr;
  for (const EraseSweep& s : sweeps) {
    SCOPED_TRACE(s.name);
    const auto started = std::chrono::steady_clock::now();
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(s.drive);
    // A machine as it stands before the erase; its log from the erase's start.
    auto prepare = [&](ScopedMachine& m) {
      fillImage(*m->drive(s.drive));
      fillImage(*m->drive(s.bystander));
      if (s.library) {
        platform::setProgramPath(std::string(kProgramFolder) + "\\Qsten2.exe");
        sim::resetLanebridge();
        ForgetVucFormatNvmFunction();
        ASSERT_TRUE(sim::installLanebridge(*m, kProgramFolder));
      }
      m->log().clear();
    };
    auto erase = [&] {
      sProgress progress;
      return SecureErase(7, path, &progress, 1);
    };

    std::vector<testsupport::SweptStep> sound;
    const std::vector<uint32_t> drives = {s.drive, s.bystander};
    size_t firstWrite = 0;
    {
      ScopedMachine m(s.name, s.machine);
      prepare(m);
      testsupport::StepRecorder recorder(*m, drives);
      ASSERT_EQ(erase(), OK);
      sound = recorder.steps();
      ASSERT_TRUE(allZero(*m->drive(s.drive)));
      // The library's format is no request of the log: its place is not known, and no step counts
      // as before it.
      while (!s.library && firstWrite < sound.size() && sound[firstWrite].kind != testsupport::StepKind::RawWrite)
        ++firstWrite;
    }
    ASSERT_FALSE(sound.empty());
    size_t runs = 0, successes = 0;
    // One faulted run: `arm` sets the fault up, the erase runs, the machine is powered off and on.
    auto faulted = [&](const std::string& what, bool beforeFirstWrite,
                       const std::function<std::unique_ptr<testsupport::StepArm>(ScopedMachine&)>& arm) {
      ScopedMachine m(s.name, s.machine);
      prepare(m);
      const uint64_t before = imageDigest(*m->drive(s.drive));
      const uint64_t bystander = imageDigest(*m->drive(s.bystander));
      eRetCode result;
      {
        const auto armed = arm(m);
        result = erase();
      }  // the power cycle
      sim::clearStandInFaults(m->stateDir());
      ++runs;
      successes += result == OK;
      const std::string where = what + ": result " + std::to_string(result);
      if (result == OK) {
        EXPECT_TRUE(allZero(*m->drive(s.drive))) << where << ": success with sectors left";
      } else if (beforeFirstWrite) {
        EXPECT_EQ(imageDigest(*m->drive(s.drive)), before) << where << ": a refusal changed the drive";
      }
      EXPECT_EQ(imageDigest(*m->drive(s.bystander)), bystander) << where << ": the bystander changed";
      EXPECT_TRUE(everyVolumeLockable(*m)) << where << ": a volume was left locked or open";
    };
    for (size_t k = 0; k < sound.size() && !HasFailure(); ++k)
      for (StepFault way : testsupport::stepWays(k, sound[k], kWays, sampled))
        faulted("request " + std::to_string(k) + " (" + sound[k].text() + ") " + testsupport::stepFaultName(way),
                k < firstWrite, [&](ScopedMachine& m) {
                  return std::make_unique<testsupport::StepArm>(*m, drives, sound, k, way);
                });
    // The format method's rescan by diskpart: a run that crashes, cannot start, exits 1, or does
    // its work and then exits 1.
    using Kind = sim::StandInFault::Kind;
    if (s.library)
      for (const Kind kind : {Kind::Crash, Kind::NoStart, Kind::ExitCode, Kind::FailAfterWork})
        faulted("diskpart fault " + std::to_string(static_cast<int>(kind)), false, [&](ScopedMachine& m) {
          sim::addStandInFault(m->stateDir(), sim::StandInFault{"diskpart", kind, 1, 2, -1, {}});
          return std::unique_ptr<testsupport::StepArm>();
        });
    if (s.library) platform::setProgramPath({});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ sweep    ] secure erase, %s: %zu requests, %zu faulted runs (%s), %zu answered success, %lld s\n",
                s.name, sound.size(), runs, sampled ? "each request in one way of four, in turn" : "every way",
                successes, static_cast<long long>(seconds));
  }
}
