// The 7871 command class's tests share one fixture: an object on the simulated 7871 drive in a
// chosen running mode, the bridge commands it sent as the vendor journal holds them, and the
// helpers that write the expected blocks and CDBs out from their layout.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FlashTestSupport.h"
#include "MakerMachine.h"
#include "TestMachine.h"
#include "UFWCheck.h"
#include "UFW_ST/USBSCSI7871_ST.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Controller7871.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/UsbBridge.h"
#include "sim/VendorController.h"

namespace test7871 {

using testsupport::ScopedMachine;
using testsupport::small;
using Bytes = std::vector<uint8_t>;
using sim::c7871::Mode;

constexpr uint32_t kType7871 = 0x01017871;

class Cmd7871 : public USBSCSI7871_ST {
 public:
  using USBSCSI7871_ST::_bankSwitchOn;
  using USBSCSI7871_ST::_fhRef;
  using USBSCSI7871_ST::_skipBankOnce;
  using USBSCSI7871_ST::USBSCSI7871_ST;
  // Tests hold their commanders, and the ones derived from this, by this type.
  virtual ~Cmd7871() = default;
  FH_Paramater& fh() { return *GetFH(); }
  std::string logText() {
    FlushLog();
    return flashtest::readFile(GetLogPath());
  }
};

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline Bytes cdb16(std::initializer_list<uint8_t> head) {
  Bytes c(16, 0);
  std::copy(head.begin(), head.end(), c.begin());
  return c;
}

// The bridge command of one phase as the bridge expects it, written out from its layout.
inline Bytes bridge(uint8_t phase, std::initializer_list<uint8_t> lengthBytes) {
  Bytes c = cdb16({0x06, 0xFE, phase});
  std::copy(lengthBytes.begin(), lengthBytes.end(), c.begin() + 3);
  return c;
}

inline Bytes block(uint8_t opcode, uint32_t words, uint8_t sub, std::initializer_list<std::pair<size_t, uint8_t>> bytes = {}) {
  Bytes b(512, 0);
  b[0] = opcode;
  for (int i = 0; i < 4; ++i) b[40 + i] = uint8_t(words >> (8 * i));
  b[48] = sub;
  for (const auto& [at, v] : bytes) b[at] = v;
  return b;
}

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A 7871 drive ("KLU" behind the maker's bridge) with a data volume E:, starting in `mode`.
inline void machineIn(sim::MachineBuilder& b, Mode mode) {
  sim::DriveSpec d = small(sim::presets::makerNvmeBridge(0, "KLU"));
  d.sections["controller7871"] = {{"startMode", static_cast<unsigned>(mode)}};
  d.sections["flash"] = {{"id", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72}}, {"ces", 2}};
  testsupport::makerWithVolume(b, d);
}

class Class7871 : public ::testing::Test {
 protected:
  sim::VirtualTimeScope time;
  flashtest::ScopedCurrentFolder folder;
  std::unique_ptr<ScopedMachine> m;
  UFWDeviceDesc desc{};

  void SetUp() override {
    std::filesystem::create_directory("logs");
    UFWTakeCheckReports();
  }
  void TearDown() override { platform::clearLocalTime(); }
  void build(Mode mode) {
    m.reset();
    m = std::make_unique<ScopedMachine>([mode](sim::MachineBuilder& b) { machineIn(b, mode); });
  }
  sim::Drive& drive() { return *(*m)->drive(0); }
  // An object on a fresh drive in `mode`, opened by the creator's type and its mode read.
  std::unique_ptr<Cmd7871> open(Mode mode) {
    build(mode);
    auto c = std::make_unique<Cmd7871>(&desc, "logs");
    EXPECT_NE(c->SetDeviceType(kType7871), INVALID_HANDLE_VALUE);
    EXPECT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(mode));
    sim::vendor::clearJournal(drive());
    return c;
  }
  std::vector<sim::vendor::JournalEntry> journal() { return sim::vendor::journal(drive()); }
  // The bridge commands of the journal, by phase byte.
  std::vector<sim::vendor::JournalEntry> phases() {
    std::vector<sim::vendor::JournalEntry> p;
    for (auto& e : journal())
      if (e.cdb.size() >= 3 && e.cdb[0] == 0x06 && e.cdb[1] == 0xFE) p.push_back(e);
    return p;
  }
  static std::string phaseList(const std::vector<sim::vendor::JournalEntry>& p) {
    std::string s;
    char t[4];
    for (const auto& e : p) {
      std::snprintf(t, sizeof t, "%02X ", e.cdb[2]);
      s += t;
    }
    return s;
  }
  void failPhase(uint8_t phase, uint32_t error, int remaining = -1, int after = 0) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::FailRequest;
    f.opcode = 0x06FE00 | phase;
    f.win32Error = error;
    f.remaining = remaining;
    f.after = after;
    drive().faults().add(f);
  }
  static uint64_t now() { return sim::Clock::instance().nowMs(); }

  // ---- The burner loads' helpers ----
  // An object on a drive in its boot code, the key sent, the journal cleared.
  std::unique_ptr<Cmd7871> keyedBootCode() {
    auto c = open(Mode::BootCode);
    EXPECT_EQ(c->USB_SetAPKey(), 0);
    sim::vendor::clearJournal(drive());
    return c;
  }
  // The command blocks of sub-op `sub` fail in their completion (or are ignored) once `after`
  // of them passed.
  void failBlock(uint8_t sub, int after = 0, bool ignored = false) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::CommandBlock;
    f.opcode = 0x78710000 | sub;
    f.blockFailed = !ignored;
    f.blockIgnored = ignored;
    f.after = after;
    drive().faults().add(f);
  }
};

}  // namespace test7871
