// Helpers of the password suites: the drive's password as its model keeps it, scripted answers,
// volume locks that fail or can be taken, and the file system a flow left on a LUN.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "MakerMachines.h"
#include "StepSweep.h"
#include "device/DeviceSession.h"
#include "api/LibraryState.h"
#include "sim/Clock.h"
#include "sim/Fault.h"

namespace sdktest {

inline std::string padded(const std::string& text, size_t n) {
  std::vector<uint8_t> b(n, 0);
  std::memcpy(b.data(), text.data(), std::min(n, text.size()));
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 0x0F];
  }
  return s;
}

inline void setAnswers(sim::Machine& m, const nlohmann::json& answers) {
  for (auto* d : m.drives()) {
    d->spec().sections["sdk"]["answers"] = answers;
    m.save(*d);
  }
}

inline nlohmann::json failing(const char* cdb, uint32_t after = 0, uint32_t count = 0) {
  nlohmann::json a = {{"cdb", cdb}, {"status", 2}, {"sense", "70 00 05"}};
  if (after) a["after"] = after;
  if (count) a["count"] = count;
  return a;
}

inline bool lockable(char letter) {
  HANDLE h = INVALID_HANDLE_VALUE;
  int r;
  try {
    r = LockAndDismountVolume(static_cast<uint8_t>(letter), &h);
  } catch (int raised) {
    r = raised;
  }
  if (r == 0) UnlockVolume(h);
  return r == 0;
}

inline void failLocks(sim::Machine& m, uint32_t drive, int times, int after = 0) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  f.ioctl = FSCTL_LOCK_VOLUME;
  f.win32Error = ERROR_ACCESS_DENIED;
  f.remaining = times;
  f.after = after;
  m.drive(drive)->faults().add(f);
}

inline std::vector<uint8_t> sectorsOf(sim::Machine& m, uint32_t drive, uint64_t lba, uint32_t count) {
  std::vector<uint8_t> b(size_t(count) * 512);
  EXPECT_TRUE(m.drive(drive)->image().read(lba * 512, b.data(), b.size()));
  return b;
}

// fsck of the FAT volume behind the partition table, or of the exFAT volume at sector 0.
inline void checkFileSystem(testsupport::ScopedMachine& m, uint32_t drive, uint32_t fileSystem, uint64_t lunSectors) {
  const auto mbr = sectorsOf(*m, drive, 0, 1);
  uint64_t first = 0, sectors = lunSectors;
  std::string tool = "fsck.exfat -n";
  if (fileSystem == 1) {
    first = formattest::le32(&mbr[454]);
    sectors = formattest::le32(&mbr[458]);
    tool = "fsck.fat -n";
  } else {
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&mbr[3]), 8), "EXFAT   ");
  }
  const auto volume = m.dir() / "volume.img";
  ASSERT_TRUE(formattest::extractVolume(m->drive(drive)->image().path(), first, sectors, volume));
  std::string out;
  const int code = formattest::run(tool + " '" + volume.string() + "'", &out);
  if (fileSystem == 1 && code == 1) {
    // The writer keeps the kind's name in the boot sector's label field and the label in the root
    // directory alone, and leaves FAT32's free count unknown: fsck.fat's only allowed reports.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      const bool allowed = line.rfind("fsck.fat ", 0) == 0 || line.empty() || line == "Leaving filesystem unchanged." ||
                           line == "Checking for unused clusters." || line.find(volume.string() + ": ") == 0 ||
                           line.rfind("Label in boot sector is '", 0) == 0 ||
                           line.find("stored in boot sector") != std::string::npos ||
                           line.find("Auto-copying volume label") != std::string::npos ||
                           line.find("Auto-removing label from boot sector") != std::string::npos ||
                           line.rfind("Free cluster summary uninitialized", 0) == 0;
      EXPECT_TRUE(allowed) << out;
    }
    return;
  }
  EXPECT_EQ(code, 0) << out;
}

// Every LUN of the machine's device with blocks of `bytes` (a controller presents one block size).
inline void largeSectors(sim::Machine& m, uint32_t bytes = 4096) {
  for (auto* d : m.drives()) {
    d->spec().sections["sdk"]["blockBytes"] = bytes;
    m.save(*d);
  }
}

// Whether the old data of an area can be read by someone who does not know the owner's password,
// judged on the drive after its power cycle: the area's first sectors still hold `old` (read from
// the medium itself), and the drive holds no password, or one the library carries opens it through
// the library's own login at `letter`. Leaves the library initialised and listed.
inline bool oldDataReadable(sim::Machine& m, uint32_t areaDrive, const std::vector<uint8_t>& old, char letter = 'E') {
  UDV_CloseAPI();
  sim::Drive& controller = *m.drives()[0];
  controller.setPresent(false);
  controller.setPresent(true);
  std::vector<uint8_t> now(old.size());
  EXPECT_TRUE(m.drive(areaDrive)->image().read(0, now.data(), now.size()));
  EXPECT_EQ(initAndList(), 1u);
  if (now != old) return false;
  const unsigned state = controller.spec().sections["sdk"].value("passwordState", 0xA0u);
  if (state != 0xA1 && state != 0xA2) return true;
  return aLibraryPasswordOpens(letter);
}

// A suite on the layer's virtual clock that lists one device per test and closes the library
// after it.
class PasswordSuite : public testing::Test {
 protected:
  ~PasswordSuite() override {
    UDV_CloseAPI();
    sdk::state().listA.Clear();
    sdk::state().listB.Clear();
  }
  void list() { ASSERT_EQ(initAndList(), 1u); }
  LibraryReset reset_;
  sim::VirtualTimeScope virtualTime_;
};

// Passwords every flow refuses before it touches the drive.
struct BadPassword {
  const char* what;
  const uint8_t* password;
  uint32_t length;
};
inline std::vector<BadPassword> badPasswords() {
  static const uint8_t blank[] = "Sec ret";
  static const uint8_t tooLong[] = "ABCDEFGHIJKLMNOPQ";
  return {{"17 bytes", tooLong, 17}, {"empty", blank, 0}, {"null", nullptr, 4}, {"blank inside", blank, 7}};
}

}  // namespace sdktest
