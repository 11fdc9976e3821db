// The vendor command set's fixture: a maker's USB drive with one data volume (E:) in virtual
// time, a test class that opens the command object's members, and a sink that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "FlashTestSupport.h"
#include "MakerMachine.h"
#include "TestMachine.h"
#include "UFW_ST/USBSCSICmd_ST.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/VendorController.h"

namespace vendortest {

using Bytes = std::vector<uint8_t>;

// Opens the members for the tests.
class VendorCmd : public USBSCSICmd_ST {
 public:
  using USBSCSICmd_ST::_altFlashIdPath;
  using USBSCSICmd_ST::_bankBaseKB;
  using USBSCSICmd_ST::_bankCheckOn;
  using USBSCSICmd_ST::_bankImage;
  using USBSCSICmd_ST::_bankSizeKB;
  using USBSCSICmd_ST::_bankSwitchOn;
  using USBSCSICmd_ST::_bankTable;
  using USBSCSICmd_ST::_blockWindow;
  using USBSCSICmd_ST::_ceBlockList;
  using USBSCSICmd_ST::_ceOverride;
  using USBSCSICmd_ST::_cmdBlockMode;
  using USBSCSICmd_ST::_cmdBusy;
  using USBSCSICmd_ST::_curBank;
  using USBSCSICmd_ST::_fdResetOn;
  using USBSCSICmd_ST::_fhRef;
  using USBSCSICmd_ST::_flashResetOn;
  using USBSCSICmd_ST::_handleBorrowed;
  using USBSCSICmd_ST::_iniPath;
  using USBSCSICmd_ST::_longCmdAllowed;
  using USBSCSICmd_ST::_paramBlock;
  using USBSCSICmd_ST::_pauseRequest;
  using USBSCSICmd_ST::_refuseInvalidHandle;
  using USBSCSICmd_ST::_retryOn;
  using USBSCSICmd_ST::_rwVerifyCount;
  using USBSCSICmd_ST::_scanHandle;
  using USBSCSICmd_ST::_skipBankOnce;
  using USBSCSICmd_ST::_skipIoOnInvalidHandle;
  using USBSCSICmd_ST::_socket;
  using USBSCSICmd_ST::_stTimeout;
  using USBSCSICmd_ST::_traceIndex;
  using USBSCSICmd_ST::_useSQL;
  using USBSCSICmd_ST::USBSCSICmd_ST;
  // Fixtures hold the subclasses below through a pointer to this class.
  virtual ~VendorCmd() = default;

  FH_Paramater& fh() { return *_FH; }
  // The two-record sender as a command whose answer has a fixed length sends it.
  int wholeInOut(HANDLE handle, const uint8_t* cdb, uint32_t direction, uint32_t length, uint8_t* buffer) {
    const WholeAnswer whole(*this);
    return NT_CustomCmd_in_out_Phy(handle, cdb, 16, direction, length, buffer, 5);
  }
  const uint8_t* traceCdb(int slot) const { return _traceCdb[slot]; }
  const uint8_t* traceData(int slot) const { return _traceData[slot]; }
  std::string logText() {
    FlushLog();
    return GetLogPath()[0] ? flashtest::readFile(GetLogPath()) : std::string();
  }
};

// Keeps every call of the handle sender (the whole block when the long-block flag is set) and
// answers from a script (0 when it runs out).
class CaptureCmd : public VendorCmd {
 public:
  using VendorCmd::VendorCmd;
  struct Call {
    Bytes block;  // 512 bytes with the long-block flag, else the CDB length
    uint8_t cdbLength;
    uint32_t direction, length;
    uint8_t* buffer;
    uint32_t timeout, longBlock;
    uint64_t atMs;
  };
  int NT_CustomCmd_Phy(HANDLE, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                       uint8_t* buffer, uint32_t timeout, uint32_t longBlock) override {
    calls.push_back({Bytes(cdb, cdb + (longBlock ? 512 : cdbLength)), cdbLength, direction, length, buffer, timeout,
                     longBlock, sim::Clock::instance().nowMs()});
    if (answers.empty()) return 0;
    const int r = answers.front();
    answers.pop_front();
    return r;
  }
  std::vector<Call> calls;
  std::deque<int> answers;
};

class RecordingSink : public USBSCSICmdLogSink {
 public:
  void LogText(const char* format, ...) override {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines.emplace_back(text);
  }
  void ReportError(int code, int a, int b) override { errors.push_back({code, a, b}); }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> lines;
  std::vector<std::vector<int>> errors;
};

// A 16-byte command block beginning with `head`.
inline Bytes cdb16(std::initializer_list<uint8_t> head) {
  Bytes b(16, 0);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

// A command block of `length` bytes beginning with `head`.
inline Bytes cdbOf(size_t length, std::initializer_list<uint8_t> head) {
  Bytes b(length, 0);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

// An answer of `length` bytes beginning with `head`, the rest zero: a drive answers a read of a
// fixed length whole.
inline Bytes wholeAnswer(size_t length, Bytes head) {
  head.resize(length, 0);
  return head;
}

// One row of a table of golden commands: the call and what the drive's journal must show of it.
struct GoldenCommand {
  const char* name;
  std::function<int()> run;
  Bytes cdb;
  uint8_t dataIn;
  uint32_t length, timeout;
  uint64_t pauseMs = 0;  // virtual time the call takes
  std::string via = {};  // where the command came through ("E:", "disk 0"); not checked when empty
};

// Runs each row alone: it answers 0 and sends exactly its one command, which the drive answers
// GOOD (zeros for data in) as scripted here: most of these blocks are firmware's own that the
// drive's model does not know.
inline void expectGolden(sim::Drive& d, const std::vector<GoldenCommand>& rows) {
  for (const GoldenCommand& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::Answer answer = r.dataIn == SCSI_IOCTL_DATA_IN ? sim::vendor::Answer::withData(Bytes(r.length, 0))
                                                                : sim::vendor::Answer::good();
    answer.count = 1;
    sim::vendor::addAnswer(d, r.cdb, answer);
    sim::vendor::clearJournal(d);
    const uint64_t start = sim::Clock::instance().nowMs();
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(sim::Clock::instance().nowMs() - start, r.pauseMs);
    const auto j = sim::vendor::journal(d);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].cdb, r.cdb);
    EXPECT_EQ(j[0].dataIn, r.dataIn);
    EXPECT_EQ(j[0].transferLength, r.length);
    EXPECT_EQ(j[0].timeout, r.timeout);
    if (!r.via.empty()) {
      EXPECT_EQ(j[0].via, r.via);
    }
  }
}

// A call that must be refused with `answer`.
struct Refusal {
  const char* name;
  std::function<int()> run;
  int answer;
};

// Runs each row: it answers as the row says, and none of them sends anything.
inline void expectRefusals(sim::Drive& d, const std::vector<Refusal>& rows) {
  const size_t before = sim::vendor::journal(d).size();
  for (const Refusal& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(), r.answer);
  }
  EXPECT_EQ(sim::vendor::journal(d).size(), before);
}

// One way of addressing the drive: the byHandle flag, the access mode, the handle and the
// letter, with the name the drive's journal gives it.
struct AccessWay {
  bool flag;
  uint8_t mode;
  HANDLE handle;
  char letter;
  std::string via;
};

using testsupport::makerDrive;
using testsupport::makerWithVolume;

class VendorCmdFixture : public ::testing::Test {
 protected:
  sim::VirtualTimeScope time;
  flashtest::ScopedCurrentFolder folder;
  testsupport::ScopedMachine m{[](sim::MachineBuilder& b) { makerWithVolume(b, makerDrive()); }};
  UFWDeviceDesc desc{};

  void SetUp() override { std::filesystem::create_directory("logs"); }
  sim::Drive& drive() { return *m->drive(0); }
  std::unique_ptr<VendorCmd> make() { return std::make_unique<VendorCmd>(&desc, "logs"); }
  // An object holding drive 0 open.
  std::unique_ptr<VendorCmd> opened() {
    auto c = make();
    EXPECT_NE(c->SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
    return c;
  }
  std::vector<sim::vendor::JournalEntry> journal() { return sim::vendor::journal(drive()); }
  static uint64_t now() { return sim::Clock::instance().nowMs(); }
};

// An object holding the drive open, a sink attached and an empty journal. The drive answers a
// vendor block it does not know with CHECK CONDITION, as a real one does: a test that needs
// another answer scripts it.
class VendorSenderFixture : public VendorCmdFixture {
 protected:
  void SetUp() override {
    VendorCmdFixture::SetUp();
    cmd = opened();
    cmd->SetLogSink(&sink);
    sim::vendor::clearJournal(drive());
  }
  HANDLE h() { return cmd->GetHandle(); }
  // By drive letter (flag clear, access mode 0) and by the object's handle (flag set, mode 1).
  std::vector<AccessWay> accessWays() {
    return {{false, 0, INVALID_HANDLE_VALUE, 'E', "E:"}, {true, 1, h(), 0, "disk 0"}};
  }
  std::unique_ptr<VendorCmd> cmd;
  RecordingSink sink;
};

// Notes the bank-skip flag as each call of the handle sender finds it, then sends through `Base`.
template <class Base>
class BankSkipWatch : public Base {
 public:
  using Base::Base;
  int NT_CustomCmd_Phy(HANDLE handle, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                       uint8_t* buffer, uint32_t timeout, uint32_t longBlock) override {
    skipFlags.push_back(this->_skipBankOnce);
    return Base::NT_CustomCmd_Phy(handle, cdb, cdbLength, direction, length, buffer, timeout, longBlock);
  }
  std::vector<uint32_t> skipFlags;
};

}  // namespace vendortest
