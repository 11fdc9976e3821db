// Every request of a sound firmware update failed in turn, in each way a drive fails one, on each
// of its paths (NVMe, NVMe behind the RAID driver, ATA microcode over a SAT bridge): judged after a
// power cycle by the drive alone. The update answers success only when the drive runs the new
// firmware; whatever it answers, the drive runs a whole firmware, the old or the new, and neither
// its medium nor a bystander drive changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "StepFaultSweep.h"
#include "TestMachine.h"
#include "api/FirmwareUpdate.h"
#include "api/StorageApi.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/NvmeController.h"

using namespace StorageApi;
using testsupport::ScopedMachine;
using testsupport::small;
using testsupport::StepFault;

namespace {

// Each number serves twice: as the drive's index in the simulated machine and as the number in its
// PhysicalDrive path.
constexpr uint32_t kNvme = 0;
constexpr uint32_t kSata = 1;  // the bystander
constexpr uint32_t kSatBridge = 2;
constexpr uint32_t kRaidNvme = 3;

// Builds the same four drives for each run, so a digest or revision taken on a fresh machine is
// not affected by an earlier run.
void machine(sim::MachineBuilder& b) {
  b.addDrive(small(sim::presets::nvmeSsd(kNvme), 4 << 20));
  b.addDrive(small(sim::presets::sataSystemSsd(kSata), 4 << 20));
  b.addDrive(small(sim::presets::usbBridgedSsd(kSatBridge), 4 << 20));
  sim::DriveSpec raid = small(sim::presets::nvmeSsd(kRaidNvme), 4 << 20);
  raid.adapterBusType = 8;  // the RAID driver's adapter
  raid.sections["nvme"]["behindRaidDriver"] = true;
  b.addDrive(raid);
}

// Reads the image in pieces of 64 KiB and folds each byte in by XOR and multiplication, so the
// position of a byte counts as well as its value. The product wraps at 64 bits, which is defined
// for unsigned numbers.
uint64_t imageDigest(sim::Drive& d) {
  std::vector<uint8_t> buf(1 << 16);
  uint64_t hash = 1469598103934665603ull;
  for (uint64_t at = 0; at < d.image().size(); at += buf.size()) {
    // The last piece is cut to what remains: an image of 100000 bytes would be read as 65536 and
    // 34464.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), d.image().size() - at));
    EXPECT_TRUE(d.image().read(at, buf.data(), n));
    for (size_t i = 0; i < n; ++i) hash = (hash ^ buf[i]) * 1099511628211ull;
  }
  return hash;
}

// Gives the same bytes for the same size in each run: 3, 10, 17 and so on, wrapped to one byte, so
// index 37 gives 262 - 256 = 6.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// What firmware a drive runs after a power cycle: its revision, or the microcode last activated.
std::string running(sim::Machine& m, uint32_t drive) {
  sim::Drive& d = *m.drive(drive);
  if (d.nvme()) {
    // Asking an NVMe drive therefore changes its state: firmware that was committed but not yet
    // running starts here. The ATA branch reads the activated microcode without a power cycle.
    d.nvme()->powerCycle();
    return d.nvme()->firmwareRevision();
  }
  const auto& code = d.ata()->maintenance().activeMicrocode;
  return std::string(code.begin(), code.end());
}

const std::vector<StepFault> kWays = {StepFault::Refused, StepFault::Short, StepFault::Failed, StepFault::Gone};

}  // namespace

// One sound update per path is recorded first and gives the list of requests. Each of them is then
// failed on a new machine, and the drive's firmware and both media are compared with what they
// were before.
TEST(FirmwareUpdateSweep, EveryRequestFailedInTurnLeavesSuccessOnlyWithTheNewFirmwareRunning) {
  sim::VirtualTimeScope virtualTime;
  testsupport::TempDir files;
  const std::filesystem::path nvmeImage = files.path() / "fw.bin";
  {
    const auto bytes = sim::makeFirmwareImage("VN7R3C01", 70000);
    std::ofstream(nvmeImage, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string microcode = pattern(20000);
  const std::filesystem::path microcodeFile = files.path() / "microcode.bin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before an
  // update opens the file.
  std::ofstream(microcodeFile, std::ios::binary).write(microcode.data(), static_cast<std::streamsize>(microcode.size()));
  // 20000 bytes are two segments of 8192 and a rest of 3616, which is sent filled up to 4096. The
  // drive therefore holds 480 zero bytes after the code, 20480 bytes in all.
  const std::string padded = microcode + std::string(4096 - 3616, '\0');

  const struct {
    const char* name;
    uint32_t drive;
    std::filesystem::path file;
    std::string newFirmware;
  } paths[] = {
      {"NVMe", kNvme, nvmeImage, "VN7R3C01"},
      {"NVMe behind the RAID driver", kRaidNvme, nvmeImage, "VN7R3C01"},
      {"ATA microcode over SAT", kSatBridge, microcodeFile, padded},
  };
  // Setting the variable to any value, even an empty one, turns the sampling off.
  const bool sampled = std::getenv("QSTEN2_SWEEP_EVERY") == nullptr;
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    const auto started = std::chrono::steady_clock::now();
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(p.drive);
    const std::vector<uint32_t> drives = {p.drive, kSata};
    // Each call starts with a fresh progress record. The standard output is captured and dropped
    // because the microcode path prints its own messages there.
    auto update = [&] {
      sProgress progress;
      testing::internal::CaptureStdout();
      const eRetCode result = UpdateFirmware(path, p.file.c_str(), &progress);
      testing::internal::GetCapturedStdout();
      return result;
    };
    std::vector<testsupport::SweptStep> sound;
    std::string oldFirmware;
    {
      ScopedMachine m("firmwareSweep", machine);
      // Taken before the recorder exists, since it power-cycles an NVMe drive; the recorded steps
      // then belong to the update alone.
      oldFirmware = running(*m, p.drive);
      testsupport::StepRecorder recorder(*m, drives);
      ASSERT_EQ(update(), OK);
      sound = recorder.steps();
      ASSERT_EQ(running(*m, p.drive), p.newFirmware);
    }
    // With no recorded request the loop below would not run at all and the test would pass without
    // checking anything.
    ASSERT_FALSE(sound.empty());
    size_t runs = 0, successes = 0;
    // HasFailure() is looked at between requests, so the remaining ways of a failing request still
    // run and are reported before the sweep stops.
    for (size_t k = 0; k < sound.size() && !HasFailure(); ++k)
      for (StepFault way : testsupport::stepWays(k, sound[k], kWays, sampled)) {
        ScopedMachine m("firmwareSweep", machine);
        // Both digests are taken before the fault is armed, so reading the images cannot meet it.
        const uint64_t medium = imageDigest(*m->drive(p.drive));
        const uint64_t bystander = imageDigest(*m->drive(kSata));
        m->log().clear();
        eRetCode result;
        {
          // The arm lives only for the update; the block ends before the drive is asked what it
          // runs.
          testsupport::StepArm arm(*m, drives, sound, k, way);
          result = update();
        }  // the power cycle
        ++runs;
        successes += result == OK;
        const std::string where = "request " + std::to_string(k) + " (" + sound[k].text() + ") " +
                                  testsupport::stepFaultName(way) + ": result " + std::to_string(result);
        const std::string firmware = running(*m, p.drive);
        if (result == OK) {
          EXPECT_EQ(firmware, p.newFirmware) << where << ": success without the new firmware";
        } else {
          // After a failure answer the new firmware is allowed too: the failed request may come
          // after the activation has taken effect.
          EXPECT_TRUE(firmware == oldFirmware || firmware == p.newFirmware)
              << where << ": the drive runs no whole firmware";
        }
        EXPECT_EQ(imageDigest(*m->drive(p.drive)), medium) << where << ": the medium changed";
        EXPECT_EQ(imageDigest(*m->drive(kSata)), bystander) << where << ": the bystander changed";
      }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ sweep    ] firmware update, %s: %zu requests, %zu faulted runs (%s), %zu answered success, %lld s\n",
                p.name, sound.size(), runs, sampled ? "each request in one way of four, in turn" : "every way",
                successes, static_cast<long long>(seconds));
  }
}
