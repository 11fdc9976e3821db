// The sequencer tests' fixture: a maker drive in its ISP stage whose simulated NAND flash a test
// class describes, a command object holding it open, and script helpers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "NewSQLCmd.h"
#include "UFWCheck.h"
#include "VendorCmdTestSupport.h"
#include "sim/NandSequencer.h"

namespace sequencertest {

using vendortest::Bytes;

// The script head (CA L flags, body, CE) with its tail: A0, the address, AE AF.
inline Bytes withTail(Bytes head, std::initializer_list<uint8_t> address = {0, 0, 0, 0, 0, 0}) {
  head.push_back(0xA0);
  head.insert(head.end(), address);
  head.push_back(0xAE);
  head.push_back(0xAF);
  return head;
}

// Status 70h on a CE, as every poll sends it.
inline const Bytes& statusScript() {
  static const Bytes s = withTail({0xCA, 0x05, 0x01, 0xC2, 0x70, 0xDB, 0x01, 0xCE});
  return s;
}

// `scripts` with the status read that checks an erase or a page program after each `group` of
// them (the planes of one page) and the polls that follow the group.
inline std::vector<Bytes> checkedEach(const std::vector<Bytes>& scripts, size_t group = 1) {
  std::vector<Bytes> out;
  size_t n = 0;
  for (size_t i = 0; i < scripts.size(); ++i) {
    out.push_back(scripts[i]);
    if (scripts[i] == statusScript() || ++n % group) continue;
    while (i + 1 < scripts.size() && scripts[i + 1] == statusScript()) out.push_back(scripts[++i]);
    out.push_back(statusScript());
  }
  return out;
}

class SequencerFixture : public ::testing::Test {
 protected:
  // `flash`: the drive's "flash" section.
  explicit SequencerFixture(nlohmann::json flash)
      : m([flash](sim::MachineBuilder& b) {
          sim::DriveSpec d = testsupport::makerDrive();
          d.sections["controller"]["startStage"] = "isp";
          d.sections["flash"] = flash;
          testsupport::makerWithVolume(b, d);
        }) {}

  void SetUp() override {
    std::filesystem::create_directory("logs");
    cmd = std::make_unique<vendortest::VendorCmd>(&desc, "logs");
    ASSERT_NE(cmd->SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
    sim::nand::clearScriptJournal(drive());
    UFWTakeCheckReports();
  }
  void TearDown() override { UFWTakeCheckReports(); }

  sim::Drive& drive() { return *m->drive(0); }
  std::vector<sim::nand::ScriptEntry> scripts() { return sim::nand::scriptJournal(drive()); }

  sim::VirtualTimeScope time;
  flashtest::ScopedCurrentFolder folder;
  testsupport::ScopedMachine m;
  UFWDeviceDesc desc{};
  std::unique_ptr<vendortest::VendorCmd> cmd;

 public:
  FH_Paramater& fh() { return cmd->fh(); }
};

// A sequencer class aimed at the test's command and flash, recording the mode of each script it
// sends; a maker class gets the leaves' own operations from the test's subclass, a leaf class
// its constructor's arguments after the two.
template <class Sequencer>
class ModeRecording : public Sequencer {
 public:
  template <class... Args>
  ModeRecording(UFWSCSICmd* command, const FH_Paramater* fh, Args&&... args) : Sequencer(std::forward<Args>(args)...) {
    this->_scsi = command;
    this->_fh = fh;
    this->_eccBufferAddr = 2;
  }
  uint32_t IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                    uint32_t dataLength) override {
    modes.push_back(mode);
    return Sequencer::IssueSQL(script, length, mode, ce, data, dataLength);
  }
  std::vector<uint32_t> modes;
};

// A page program a leaf asked of its maker.
struct ProgramCall {
  uint32_t block, page;
  uint8_t slc, type, last;
  const uint8_t* data;
  bool operator==(const ProgramCall& o) const {
    return block == o.block && page == o.page && slc == o.slc && type == o.type && last == o.last && data == o.data;
  }
};
// A read step: block, page, (array read, transfer, cache, first, last), data offset.
struct ReadCall {
  uint32_t block, page;
  std::array<uint8_t, 5> flags;
  ptrdiff_t offset;
  bool operator==(const ReadCall& o) const {
    return block == o.block && page == o.page && flags == o.flags && offset == o.offset;
  }
};

// A leaf that records every page program it asks of its maker, and can fail its n-th script.
template <class Leaf>
class LeafRecording : public ModeRecording<Leaf> {
 public:
  LeafRecording(UFWSCSICmd* command, const FH_Paramater* fh) : ModeRecording<Leaf>(command, fh, fh) {}
  using Call = ProgramCall;
  using ReadCall = sequencertest::ReadCall;
  uint32_t PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                       uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache, uint8_t cacheLast,
                       int8_t waitMode, uint8_t sixAddress) override {
    calls.push_back({block, page, slc, pageType, cacheLast, data});
    stamps.push_back(dataLength >= 4 ? uint32_t(data[2] | data[3] << 8) : 0xFFFFFFFF);
    return Leaf::PageProgram(ce, block, page, dataPhase, slc, data, dataLength, planes, pageType, cache, cacheLast,
                             waitMode, sixAddress);
  }
  uint32_t IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                    uint32_t dataLength) override {
    if (beforeIssue) beforeIssue();
    if (++issued == failAt) return 31;
    return ModeRecording<Leaf>::IssueSQL(script, length, mode, ce, data, dataLength);
  }
  uint32_t PageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                    int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput, uint8_t eccRead,
                    uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36, int8_t waitMode,
                    uint8_t sixAddress) override {
    reads.push_back({block, page, {arrayRead, dataOutput, cache, cacheStart, cacheEnd}, data - readBase});
    return Leaf::PageRead(ce, block, page, dataPhase, slc, data, dataLength, planes, arrayRead, dataOutput, eccRead,
                          cache, cacheStart, cacheEnd, prefix36, waitMode, sixAddress);
  }
  void SetSixAddress(uint8_t on) { this->_sixAddress = on; }
  std::vector<ReadCall> reads;
  const uint8_t* readBase = nullptr;
  std::vector<Call> calls;
  std::vector<uint32_t> stamps;
  int issued = 0, failAt = 0;
  std::function<void()> beforeIssue;  // before each script goes out
};

// A maker class with every block operation and SetReadOffset answering 9, for tests that need
// only the maker's own scripts.
template <class Base>
class StubBlockOps : public Base {
 public:
  using Base::Base;
  uint32_t SetReadOffset(uint8_t, uint8_t, uint32_t, const uint8_t*, uint32_t) override { return 9; }
  uint32_t PlaneEraseD1(uint8_t, uint32_t, uint8_t) override { return 9; }
  uint32_t PlaneErase(uint8_t, uint32_t, uint8_t) override { return 9; }
  uint32_t DumpWriteD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, int8_t) override {
    return 9;
  }
  uint32_t DumpWrite(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, int8_t) override { return 9; }
  uint32_t GroupWriteD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, uint8_t, uint8_t, int8_t) override {
    return 9;
  }
  uint32_t GroupWrite(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, uint8_t, uint8_t, int8_t) override {
    return 9;
  }
  uint32_t DumpReadD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return 9;
  }
  uint32_t DumpRead(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override { return 9; }
  uint32_t GroupReadDataD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return 9;
  }
  uint32_t GroupReadData(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return 9;
  }
  uint32_t GroupReadEccD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return 9;
  }
  uint32_t GroupReadEcc(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return 9;
  }
};

}  // namespace sequencertest
