// The 7871 class's information and e-fuse commands on the simulated 7871 drive: which running
// modes each serves, what it sends there by access mode (the vendor journal), what it leaves of
// the caller's buffer, and the e-fuse read and trim in their CDB and block forms.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Class7871Support.h"

using namespace test7871;

namespace {

// Differs from the 0 that the commands clear with, so a cleared byte and one left alone can be
// told apart.
constexpr uint8_t kUntouched = 0xEE;
constexpr const char* kPath = "\\\\.\\PhysicalDrive0";

// What reached the drive: nothing, one plain CDB, or command blocks through the bridge.
struct Wire {
  // The default is None, so a row that gives {} demands that no request reached the drive.
  enum Kind { None, Plain, Blocks } kind = None;
  Bytes cdb = {};        // Plain: the CDB; Blocks: the first submitted block
  uint32_t length = 0;   // the data phase's length
  uint8_t dataIn = 0;    // Plain: the request's DataIn code
  std::string phases = {};
};

class Info7871 : public Class7871 {
 protected:
  // A failing ASSERT leaves this helper but not the test that called it. In the Blocks case phase
  // 1 is the data phase, C1 or C2, whose length is in bytes, whereas the block counts 32-bit
  // words: 6144 bytes are 1536 words.
  void expectWire(const Wire& w) {
    const auto j = journal();
    switch (w.kind) {
      case Wire::None:
        EXPECT_TRUE(j.empty());
        break;
      case Wire::Plain:
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].cdb, w.cdb);
        EXPECT_EQ(j[0].transferLength, w.length);
        EXPECT_EQ(j[0].dataIn, w.dataIn);
        EXPECT_EQ(j[0].timeout, 30u);
        break;
      case Wire::Blocks: {
        const auto p = phases();
        EXPECT_EQ(phaseList(p), w.phases);
        ASSERT_GE(p.size(), 2u);
        EXPECT_EQ(p[0].dataOut, w.cdb);
        EXPECT_EQ(p[1].transferLength, w.length);
        for (const auto& e : p) EXPECT_EQ(e.timeout, 20u);
        break;
      }
    }
  }
};

}  // namespace

TEST_F(Info7871, InformationCommandsByRunningModeAndAccessMode) {
  using Call = std::function<int(Cmd7871&, uint8_t*)>;
  struct Row {
    const char* name;
    Mode mode;
    Call call;
    int result;
    Wire wire;
    uint32_t cleared;  // bytes of the buffer zeroed before the transfer, when the transfer fails
    uint32_t size;     // the buffer
  };
  const Call readAllInfo1 = [](Cmd7871& c, uint8_t* b) { return c.NT_ReadAllInfo(1, c.GetHandle(), 0, 0, b, nullptr); };
  // The first argument of most calls picks the route: 0 the drive letter, 1 the handle, 2 the
  // device path; 3 gives 255. The cleared column shows the order of the checks. All info in a mode
  // that does not serve it leaves the buffer alone, so that check precedes the clear, while access
  // mode 3 finds 512 zeroed bytes, so that one follows it. The version page in the boot code is
  // likewise refused after its clear. The PSID goes out from the caller's buffer, which must
  // therefore stay as it was.
  const Row rows[] = {
      {"all info in the boot code: not served", Mode::BootCode, readAllInfo1, ERROR_NOT_SUPPORTED, {}, 0, 6144},
      {"all info in the burner: not served", Mode::Burner, readAllInfo1, ERROR_NOT_SUPPORTED, {}, 0, 6144},
      {"all info in the RMA burner: one D2h 81h block", Mode::RmaBurner, readAllInfo1, 0,
       {Wire::Blocks, block(0xD2, 1536, 0x81, {{49, 1}}), 6144, 0, "C0 C2 C3 "}, 0, 6144},
      {"all info in firmware mode by handle", Mode::Firmware, readAllInfo1, 0,
       {Wire::Plain, cdb16({0x06, 0x00, 0xB1}), 6144, 1}, 512, 6144},
      {"all info in RDT mode by letter", Mode::Rdt,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadAllInfo(0, INVALID_HANDLE_VALUE, 'E', 0, b, nullptr); }, 0,
       {Wire::Plain, cdb16({0x06, 0x00, 0xB1}), 6144, 1}, 512, 6144},
      {"all info by the device path", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadAllInfo(2, INVALID_HANDLE_VALUE, 0, 0, b, kPath); }, 0,
       {Wire::Plain, cdb16({0x06, 0x00, 0xB1}), 6144, 1}, 0, 6144},
      {"all info by access mode 3", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadAllInfo(3, c.GetHandle(), 0, 0, b, kPath); }, 255, {}, 512, 6144},
      {"e-fuse in firmware mode by the device path: not offered", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadEfuse(2, c.GetHandle(), 0, 3, b); }, 255, {}, 512, 512},
      {"e-fuse in firmware mode by handle", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadEfuse(1, c.GetHandle(), 0, 3, b); }, 0,
       {Wire::Plain, cdb16({0x06, 0x00, 0xFD, 0x16, 3}), 512, 1}, 512, 512},
      {"e-fuse in the firmware burner: the 81h block with 90h and the bank", Mode::FirmwareBurner,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadEfuse(1, c.GetHandle(), 0, 3, b); }, 0,
       {Wire::Blocks, block(0xD2, 128, 0x81, {{49, 0x90}, {52, 3}}), 512, 0, "C0 C2 C3 "}, 0, 512},
      {"e-fuse in the burner: not served", Mode::Burner,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadEfuse(1, c.GetHandle(), 0, 3, b); }, ERROR_NOT_SUPPORTED, {}, 0,
       512},
      {"trim 70 in the firmware burner", Mode::FirmwareBurner,
       [](Cmd7871& c, uint8_t* b) { return c.NT_TrimEfuse(1, c.GetHandle(), 0, 70, b); }, 0,
       {Wire::Blocks, block(0xD0, 128, 0x03, {{53, 2}, {54, 6}}), 0, 0, "C0 C1 C3 "}, 0, 512},
      {"trim in the RMA burner: not served", Mode::RmaBurner,
       [](Cmd7871& c, uint8_t* b) { return c.NT_TrimEfuse(1, c.GetHandle(), 0, 70, b); }, ERROR_NOT_SUPPORTED, {}, 0,
       512},
      {"system information in firmware mode", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadSystemInfo(1, c.GetHandle(), 0, 0, b, nullptr); }, 0,
       {Wire::Plain, cdb16({0x06, 0x00, 0x80}), 4096, 1}, 512, 4096},
      {"system information in RDT mode: the block", Mode::Rdt,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadSystemInfo(1, c.GetHandle(), 0, 0, b, nullptr); }, 0,
       {Wire::Blocks, block(0xD2, 1024, 0x80), 4096, 0, "C0 C2 C3 "}, 0, 4096},
      {"system information in the boot code: not served", Mode::BootCode,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadSystemInfo(1, c.GetHandle(), 0, 0, b, nullptr); },
       ERROR_NOT_SUPPORTED, {}, 0, 4096},
      {"RMA information", Mode::RmaBurner,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadRMAInfo(1, c.GetHandle(), 0, 0, b); }, 0,
       {Wire::Blocks, block(0xD2, 1024, 0x8D), 4096, 0, "C0 C2 C3 "}, 0, 4096},
      {"RMA information in firmware mode: not served", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadRMAInfo(1, c.GetHandle(), 0, 0, b); }, ERROR_NOT_SUPPORTED, {},
       0, 4096},
      {"block status", Mode::RmaBurner,
       [](Cmd7871& c, uint8_t* b) { return c.NT_GetBlockStatus(1, c.GetHandle(), 0, 9, b); }, 0,
       {Wire::Blocks, block(0xD2, 128, 0x88, {{49, 9}}), 512, 0, "C0 C2 C3 "}, 0, 512},
      {"ID page", Mode::Firmware, [](Cmd7871& c, uint8_t* b) { return c.NT_ReadIDPage(1, c.GetHandle(), 0, b); }, 0,
       {Wire::Plain, cdb16({0x06, 0x00, 0xFD, 0x13}), 4096, 1}, 512, 4096},
      {"version page", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadVersionPage_All(1, c.GetHandle(), 0, 0, b, nullptr); }, 0,
       {Wire::Plain, cdb16({0x06, 0x05}), 528, 1}, 512, 528},
      {"version page in the boot code: the dispatcher refuses it", Mode::BootCode,
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadVersionPage_All(1, c.GetHandle(), 0, 0, b, nullptr); },
       ERROR_NOT_SUPPORTED, {}, 512, 528},
      {"a named page", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) {
         // The six bytes go unchanged to CDB bytes 2 to 7, the last two as raw numbers and not
         // text; 80h follows in byte 8.
         const uint8_t name[6] = {'I', 'N', 'F', 'O', 1, 2};
         return c.NT_ReadPage_All(1, c.GetHandle(), 0, name, b, nullptr);
       },
       0, {Wire::Plain, cdb16({0x06, 0x05, 'I', 'N', 'F', 'O', 1, 2, 0x80}), 528, 1}, 512, 528},
      {"vital-product-data page 0", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.NT_InquiryPageCode(1, c.GetHandle(), 0, 0, b, nullptr); }, 0,
       {Wire::Plain, cdb16({0x12, 0x01, 0x00, 0x00, 0xFF}), 255, 1}, 255, 255},
      {"lane check", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.USB_CheckLane(1, c.GetHandle(), 0, b, nullptr); }, 0,
       {Wire::Plain, cdb16({0x06, 0x00, 0xFD, 0x15, 0xF8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}), 1, 1}, 0, 1},
      {"PSID in firmware mode", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.USB_UpdatePSID(1, c.GetHandle(), 0, b, nullptr); }, 0,
       {Wire::Plain, cdb16({0x06, 0x00, 0xA6}), 32, 0}, 0, 32},
      {"PSID in the boot code: the dispatcher refuses it", Mode::BootCode,
       [](Cmd7871& c, uint8_t* b) { return c.USB_UpdatePSID(1, c.GetHandle(), 0, b, nullptr); }, ERROR_NOT_SUPPORTED,
       {}, 0, 32},
      {"PSID by access mode 3", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.USB_UpdatePSID(3, c.GetHandle(), 0, b, kPath); }, 255, {}, 0, 32},
      {"write protection", Mode::Firmware,
       [](Cmd7871& c, uint8_t* b) { return c.GetWriteProtectStatus(1, c.GetHandle(), 0, 16, b, nullptr); }, 0,
       {Wire::Plain, cdb16({0x06, 0x07, 0x00, 0x01}), 16, 1}, 0, 16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = open(r.mode);
    Bytes buffer(r.size, kUntouched);
    EXPECT_EQ(r.call(*c, buffer.data()), r.result);
    expectWire(r.wire);
    // The cleared column is judged where nothing was sent, because a completed read may overwrite
    // the cleared part.
    if (r.wire.kind == Wire::None) {
      // Nothing went out: the buffer holds what the caller left there, but for the stated clear.
      for (size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], i < r.cleared ? 0 : kUntouched) << "byte " << i;
      }
    }
    // The device path raises this mark for one command. Left standing, it would let a later
    // device-path command go out without its bank switch, so it must be down after refusals as
    // well as successes.
    EXPECT_EQ(c->_skipBankOnce, 0u) << "no skip left standing";
  }
}

TEST_F(Info7871, OnlyTheStatedPartOfTheBufferIsClearedBeforeTheRead) {
  auto c = open(Mode::Firmware);
  // The read fails after the clear: what the command cleared shows.
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  // The fault matches the first three CDB bytes, 06 00 B1. Without it the 6144 bytes read would
  // cover the clear.
  f.opcode = 0x0600B1;
  drive().faults().add(f);
  Bytes buffer(6144, kUntouched);
  EXPECT_NE(c->NT_ReadAllInfo(1, c->GetHandle(), 0, 0, buffer.data(), nullptr), 0);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 512), Bytes(512, 0));
  EXPECT_EQ(Bytes(buffer.begin() + 512, buffer.end()), Bytes(6144 - 512, kUntouched));
}

TEST_F(Info7871, TheDevicePathTakesTheInfoBlockWithoutItsBankSwitchOnce) {
  auto c = open(Mode::Firmware);
  // Bank switching on without a table of banks: a command the device path does not skip is refused.
  c->_bankSwitchOn = true;
  Bytes buffer(6144);
  // The command raises the skip for itself and the send consumes it: the request goes out although
  // bank switching is on, and the counter is 0 again afterwards.
  EXPECT_EQ(c->NT_ReadAllInfo(2, INVALID_HANDLE_VALUE, 0, 0, buffer.data(), kPath), 0);
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_EQ(c->_skipBankOnce, 0u);
  const Bytes cdb = cdb16({0x06, 0x00, 0xB1});
  // The same CDB sent directly raises no skip, so it is refused with 1 before it reaches the
  // drive, and the journal stays at one request.
  EXPECT_EQ(c->ST_CustomCmd(kPath, cdb.data(), 16, 1, 6144, buffer.data(), 30), 1) << "skipped once only";
  EXPECT_EQ(journal().size(), 1u);
  // By handle the skip is not raised, so it cannot reach the device path's next command.
  EXPECT_EQ(c->NT_ReadAllInfo(1, c->GetHandle(), 0, 0, buffer.data(), nullptr), 0);
  EXPECT_EQ(c->_skipBankOnce, 0u);
  c->_bankSwitchOn = false;
}

// The op becomes byte 2 of the CDB and also sets the direction: op 0 reads into the buffer, op 3
// sends it. The length is taken as given, 64 and 16 bytes here.
TEST_F(Info7871, SecureCommandsMoveTheCallersLengthOnEveryPath) {
  auto c = open(Mode::Firmware);
  // Handle, letter and path are passed each time, so the access code alone decides which one is
  // used.
  for (const uint8_t access : {0, 1, 2}) {
    SCOPED_TRACE(int(access));
    sim::vendor::clearJournal(drive());
    Bytes buffer(64, kUntouched);
    EXPECT_EQ(c->NT_Secure_Op(access, c->GetHandle(), 'E', 0, 64, buffer.data(), kPath), 0);
    const auto j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].cdb, cdb16({0x06, 0x07, 0x00}));
    EXPECT_EQ(j[0].transferLength, 64u);
    EXPECT_EQ(j[0].dataIn, 1);
  }
  // Another op writes the caller's bytes.
  sim::vendor::clearJournal(drive());
  Bytes data(16, 0x5A);
  c->NT_Secure_Op(1, c->GetHandle(), 0, 3, 16, data.data(), nullptr);
  const auto j = journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j[0].cdb, cdb16({0x06, 0x07, 0x03}));
  EXPECT_EQ(j[0].dataOut, data);
}

// The null check comes ahead of others: USB_UpdatePSID gets access mode 3, which yields 255 with a
// real buffer, and Trim_Efuse runs in firmware mode, where a real buffer yields -2, yet both
// return 1 here.
TEST_F(Info7871, ANullBufferIsRefusedBeforeAnything) {
  auto c = open(Mode::Firmware);
  const std::vector<std::function<int()>> calls = {
      [&] { return c->NT_ReadAllInfo(1, c->GetHandle(), 0, 0, nullptr, nullptr); },
      [&] { return c->NT_ReadEfuse(1, c->GetHandle(), 0, 0, nullptr); },
      [&] { return c->NT_TrimEfuse(1, c->GetHandle(), 0, 0, nullptr); },
      [&] { return c->NT_Secure_Op(1, c->GetHandle(), 0, 0, 64, nullptr, nullptr); },
      [&] { return c->USB_UpdatePSID(3, c->GetHandle(), 0, nullptr, nullptr); },
      [&] { return c->Trim_Efuse(true, nullptr, 5); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i](), 1) << i;
  }
  EXPECT_TRUE(journal().empty());
}

// The burner and the boot code take the 06 F6 4A CDB inside a 66h tunnel block, while the firmware
// burner has a read block and a trim block of its own.
TEST_F(Info7871, TrimEfuseByRunningMode) {
  struct Row {
    const char* name;
    Mode mode;
    bool read;
    Bytes first;  // the first block submitted
    std::string phases;
  };
  // Bytes 52-53 of the tunnel block give the length, low byte first: a read sends the 512-byte CDB
  // area alone (0x0200, 128 words), a trim adds 512 bytes of data (0x0400, 256 words). The
  // firmware burner's trim block splits the number by 32 into bytes 53 and 54: 5 gives 0 and 5,
  // and the 70 used in the table further up gives 2 and 6, as 70 = 2 * 32 + 6.
  const Row rows[] = {
      {"read in the burner: tunnelled 06 F6 4A 03", Mode::Burner, true, block(0xD1, 128, 0x66, {{53, 0x02}}),
       "C0 C1 C3 C0 C2 C3 "},
      {"trim in the boot code: tunnelled 06 F6 4A 02 with the data", Mode::BootCode, false,
       block(0xD1, 256, 0x66, {{53, 0x04}}), "C0 C1 C3 "},
      {"read in the firmware burner: the e-fuse block", Mode::FirmwareBurner, true,
       block(0xD2, 128, 0x81, {{49, 0x90}, {52, 5}}), "C0 C2 C3 "},
      {"trim in the firmware burner: the trim block", Mode::FirmwareBurner, false,
       block(0xD0, 128, 0x03, {{53, 0}, {54, 5}}), "C0 C1 C3 "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = open(r.mode);
    // The boot code is given the key before the trim. The journal is emptied only after that, or
    // the key's three phases would head the list compared below.
    if (r.mode == Mode::BootCode) {
      ASSERT_EQ(c->USB_SetAPKey(), 0);
    }
    sim::vendor::clearJournal(drive());
    Bytes buffer(512, 0x3C);
    EXPECT_EQ(c->Trim_Efuse(r.read, buffer.data(), 5), 0);
    const auto p = phases();
    EXPECT_EQ(phaseList(p), r.phases);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0].dataOut, r.first);
    if (r.first[48] == 0x66) {
      // The payload of the tunnel's C1 opens with the CDB: byte 3 is 3 for a read and 2 for a
      // trim, and byte 4 carries the caller's number.
      EXPECT_EQ(Bytes(p[1].dataOut.begin(), p[1].dataOut.begin() + 16),
                cdb16({0x06, 0xF6, 0x4A, uint8_t(r.read ? 3 : 2), 5}));
      for (const auto& e : p) EXPECT_EQ(e.timeout, 15u);
      // A read needs a second block to fetch its answer, so the data is phase 4, the C2 of that
      // block. A trim's data travels with the CDB, from byte 512 of phase 1.
      if (r.read) {
        EXPECT_EQ(p[4].transferLength, 512u);
        EXPECT_EQ(p[4].dataIn, 1);
      } else {
        EXPECT_EQ(Bytes(p[1].dataOut.begin() + 512, p[1].dataOut.end()), buffer);
      }
    }
  }
}

TEST_F(Info7871, TheEfuseBankReadsBackInEachForm) {
  for (const Mode mode : {Mode::Firmware, Mode::FirmwareBurner, Mode::Burner}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = open(mode);
    sim::c7871::setEfuseBit(drive(), 2, 717, true);
    Bytes buffer(512, 0xFF);
    // Firmware mode does not serve this call and gives -2; there the bank is read with
    // NT_ReadEfuse, as after the loop.
    EXPECT_EQ(c->Trim_Efuse(true, buffer.data(), 2), mode == Mode::Firmware ? -2 : 0);
    if (mode != Mode::Firmware) {
      EXPECT_EQ(buffer, sim::c7871::efuseBank(drive(), 2));
      // Bit 717 is bit 5 of byte 89, as 89 * 8 + 5 = 717, so that byte must be exactly 20h.
      EXPECT_EQ(buffer[717 / 8], 1 << (717 % 8));
    }
  }
  auto c = open(Mode::Firmware);
  // Bit 939 is bit 3 of byte 117. The bank differs from the loop's, and the read goes by drive
  // letter without a handle.
  sim::c7871::setEfuseBit(drive(), 1, 939, true);
  Bytes buffer(512, 0xFF);
  EXPECT_EQ(c->NT_ReadEfuse(0, INVALID_HANDLE_VALUE, 'E', 1, buffer.data()), 0);
  EXPECT_EQ(buffer, sim::c7871::efuseBank(drive(), 1));
}

TEST_F(Info7871, TheBurnerResetIsTunnelledAndItsAnswerNotJudged) {
  auto c = open(Mode::Burner);
  // One tunnel block goes out, and no second block follows to fetch data, as it would for a
  // tunnelled read.
  c->ResetBurner();
  auto p = phases();
  ASSERT_EQ(phaseList(p), "C0 C1 C3 ");
  EXPECT_EQ(Bytes(p[1].dataOut.begin(), p[1].dataOut.begin() + 16), cdb16({0x06, 0xF6, 0x41}));
  EXPECT_EQ(p[1].timeout, 15u);
  sim::vendor::clearJournal(drive());
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  // This is the bridge's C1 phase, so the step that carries the tunnelled CDB is the one that
  // fails, and the call must still return.
  f.opcode = 0x06FEC1;
  drive().faults().add(f);
  c->ResetBurner();  // nothing to answer, nothing to check but that it went out and came back
  EXPECT_FALSE(phases().empty());
}
