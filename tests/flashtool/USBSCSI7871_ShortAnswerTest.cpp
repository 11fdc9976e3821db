// The 7871 class's answers of a fixed length: every bridge phase tells the drive its length, and
// the firmware's vendor pages have theirs; an answer that comes back shorter, GOOD as it may be,
// is a failure, whatever the bytes it left in the buffer say.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Class7871Support.h"
#include "ShortAnswer.h"

using namespace test7871;
using testsupport::cutTo;

namespace {

// A command block of sub-op `sub` that the drive completes as failed.
sim::Fault blockFails(uint8_t sub) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::CommandBlock;
  f.opcode = 0x78710000 | sub;
  f.blockFailed = true;
  return f;
}

}  // namespace

TEST_F(Class7871, ShortAnswersOfItsSendersFail) {
  constexpr uint32_t kBuffer = 8192;
  struct Row {
    const char* name;
    Mode mode;
    std::vector<sim::Fault> faults;
    std::function<int(Cmd7871&, uint8_t*)> run;
    int result;  // with the answer cut
  };
  const Bytes failedBlock = block(0xD1, 128, 0x11);
  const auto blockOut = [failedBlock](Cmd7871& c, uint8_t* b) {
    return c.Nvme3PassVenderCmd(failedBlock.data(), b, 512, USBSCSI7871_ST::kDataOut, 20);
  };
  const Row rows[] = {
      // The completion of a block the drive failed: its byte 15 never arrives.
      {"a failed block's completion cut to nothing",
       Mode::Burner,
       {blockFails(0x11), cutTo(0x06FEC3, 0)},
       blockOut,
       ERROR_INVALID_DATA},
      {"a failed block's completion cut to 8 bytes",
       Mode::Burner,
       {blockFails(0x11), cutTo(0x06FEC3, 8)},
       blockOut,
       ERROR_INVALID_DATA},
      {"a completion cut to 15 bytes", Mode::Burner, {cutTo(0x06FEC3, 15)}, blockOut, ERROR_INVALID_DATA},
      // A tunnelled read whose data phase comes short.
      {"a tunnelled 06 F6 47 read cut to 100 bytes",
       Mode::Burner,
       {cutTo(0x06FEC2, 100)},
       [](Cmd7871& c, uint8_t* b) { return c.ST_F6Cmd47(b); },
       -2},
      {"a data-in block cut to 511 bytes",
       Mode::FirmwareBurner,
       {cutTo(0x06FEC2, 511)},
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadEfuse(1, c.GetHandle(), 0, 3, b); },
       ERROR_INVALID_DATA},
      // The firmware's and the RDT code's vendor pages.
      {"the info block cut to 4096 bytes",
       Mode::Firmware,
       {cutTo(0x0600B1, 4096)},
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadAllInfo(1, c.GetHandle(), 0, 0, b, nullptr); },
       ERROR_INVALID_DATA},
      {"the info block by letter cut to 6143 bytes",
       Mode::Firmware,
       {cutTo(0x0600B1, 6143)},
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadAllInfo(0, INVALID_HANDLE_VALUE, 'E', 0, b, nullptr); },
       ERROR_INVALID_DATA},
      {"the info block in RDT mode cut to nothing",
       Mode::Rdt,
       {cutTo(0x0600B1, 0)},
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadAllInfo(1, c.GetHandle(), 0, 0, b, nullptr); },
       ERROR_INVALID_DATA},
      {"the version page cut to 247 bytes",
       Mode::Firmware,
       {cutTo(0x0605, 247)},
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadVersionPage_All(1, c.GetHandle(), 0, 0, b, nullptr); },
       ERROR_INVALID_DATA},
      {"the system information cut to 410 bytes",
       Mode::Firmware,
       {cutTo(0x060080, 410)},
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadSystemInfo(1, c.GetHandle(), 0, 0, b, nullptr); },
       ERROR_INVALID_DATA},
      {"an e-fuse bank cut to 100 bytes",
       Mode::Firmware,
       {cutTo(0x0600FD, 100, {0x06, 0x00, 0xFD, 0x16})},
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadEfuse(1, c.GetHandle(), 0, 3, b); },
       ERROR_INVALID_DATA},
      {"the ID page cut to 100 bytes",
       Mode::Firmware,
       {cutTo(0x0600FD, 100, {0x06, 0x00, 0xFD, 0x13})},
       [](Cmd7871& c, uint8_t* b) { return c.NT_ReadIDPage(1, c.GetHandle(), 0, b); },
       ERROR_INVALID_DATA},
      {"the firmware's flash IDs cut to 100 bytes",
       Mode::Firmware,
       {cutTo(0x0656, 100)},
       [](Cmd7871& c, uint8_t* b) { return c.NT_GetFlashExtendID(true, c.GetHandle(), 0, b, 0, 0, 0); },
       ERROR_INVALID_DATA},
      // An answer of an allocation length may be shorter: the page list says its own length.
      {"the page list cut to 8 bytes",
       Mode::Firmware,
       {cutTo(0x12, 8)},
       [](Cmd7871& c, uint8_t* b) { return c.NT_InquiryPageCode(1, c.GetHandle(), 0, 0, b, nullptr); },
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = open(r.mode);
    std::vector<uint8_t> buffer(kBuffer, 0);
    for (const sim::Fault& f : r.faults) drive().faults().add(f);
    EXPECT_EQ(r.run(*c, buffer.data()), r.result);
    drive().faults().clear();
  }
}
