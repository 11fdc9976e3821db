#include "VendorReplyFuzzEntry.h"

#include <memory>
#include <vector>

#include "MakerMachine.h"
#include "TestMachine.h"
#include "UFW_ST/USBSCSICmd_ST.h"
#include "sim/Clock.h"
#include "sim/DescriptionHold.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/VendorController.h"

namespace {

constexpr uint8_t kReaders = 34;
constexpr char kLetter = 'E';
constexpr const char* kPath = "\\\\.\\PhysicalDrive0";

// The drive, built once; the readers pause on the layer's clock, which runs in virtual time.
sim::Drive& drive() {
  static sim::VirtualTimeScope time;
  static testsupport::ScopedMachine machine([](sim::MachineBuilder& b) {
    testsupport::makerWithVolume(b, testsupport::makerDrive());
  });
  // The answers of every input stay in memory: the description is written once, at the end.
  static const bool held = (sim::holdDescription(*machine, true), true);
  (void)held;
  return *machine->drive(0);
}

class ReplyCmd : public USBSCSICmd_ST {
 public:
  using USBSCSICmd_ST::_altFlashIdPath;
};

// The answers cut from the input, each for one vendor command, in order.
void scriptAnswers(sim::Drive& d, const uint8_t* p, size_t left) {
  using sim::vendor::Answer;
  while (left >= 6) {
    const uint8_t kind = p[0] % 5;
    const uint8_t a = p[1], b = p[2], c = p[3];
    const size_t length = std::min<size_t>(size_t(p[4]) | size_t(p[5]) << 8, left - 6);
    const std::vector<uint8_t> bytes(p + 6, p + 6 + length);
    p += 6 + length;
    left -= 6 + length;
    Answer answer;
    switch (kind) {
      case 0:
        answer = Answer::withData(bytes, 1);
        break;
      case 1:
        answer = Answer::checkCondition(a, b, c, 1);
        break;
      case 2:
        // A status other than CHECK CONDITION (that one comes with sense, above).
        answer = Answer::withStatus(a == 0x02 ? 0x08 : a, 1);
        break;
      case 3:
        answer = Answer::failure(1u + a, 1);
        break;
      default:
        answer = Answer::good();
        answer.count = 1;
        break;
    }
    // The vendor commands take them in turn, and so do the standard reads some readers send
    // (INQUIRY, READ CAPACITY, MODE SENSE), each in its own turn.
    for (const uint8_t opcode : {0x06, 0x12, 0x25, 0x5A}) sim::vendor::addAnswer(d, {opcode}, answer);
  }
}

void runReader(ReplyCmd& cmd, uint8_t which, uint8_t way) {
  const bool byHandle = way % 2 == 1;
  // Access modes: 0 the letter, 1 the handle, 2 the device path (for the readers that take one).
  const uint8_t mode = way % 3;
  HANDLE h = cmd.GetHandle();
  // Each buffer is as long as the reader's documented reply, so a write past it shows.
  std::vector<uint8_t> buffer(16384, 0);
  uint8_t* b = buffer.data();
  uint32_t word = 0;
  uint8_t byte = 0;
  switch (which) {
    case 0: {
      std::vector<uint8_t> id(512);
      cmd.NT_GetFlashExtendID(byHandle, h, kLetter, id.data(), way & 4, 0, 0);
      break;
    }
    case 1: {
      std::vector<uint8_t> id(512);
      cmd.ST_FlashGetID(byHandle, h, kLetter, way & 4, id.data());
      break;
    }
    case 2: {
      std::vector<uint8_t> id(512);
      cmd._altFlashIdPath = true;
      cmd.ST_FlashGetID(byHandle, h, kLetter, 0, id.data());
      cmd._altFlashIdPath = false;
      break;
    }
    case 3: {
      std::vector<uint8_t> id(512);
      cmd.ST_FlashGetID_GWK(byHandle, h, kLetter, id.data(), 512);
      break;
    }
    case 4: {
      std::vector<uint8_t> id(512);
      cmd.ST_GetFlashExtendID(mode == 2 ? 1 : mode, h, kLetter, id.data(), way & 4, 0, 0);
      cmd.ST_GetE2NANDFlashExtendID(mode == 2 ? 1 : mode, h, kLetter, id.data(), 0, 0, 0);
      break;
    }
    case 5: {
      std::vector<uint8_t> id(1040);
      cmd.NT_GetFlashExtendID_1040(byHandle, h, kLetter, 1040, id.data());
      break;
    }
    case 6: {
      std::vector<uint8_t> id(512);
      cmd.NT_GetFlashUniqueID(mode == 2 ? 1 : mode, h, kLetter, id.data(), 0, 1, 2);
      break;
    }
    case 7:
      cmd.CheckFlashID(h);
      break;
    case 8:
      cmd.NT_ScanFlashID30(byHandle, h, kLetter, b, 4096);
      break;
    case 9: {
      std::vector<uint8_t> id(1024);
      cmd.ST_GetUnitID(byHandle, h, kLetter, id.data(), 0, 1);
      break;
    }
    case 10: {
      std::vector<uint8_t> id(512);
      cmd.ST_GetTSBIdentificationTable(byHandle, h, kLetter, id.data(), 0);
      break;
    }
    case 11:
      cmd.NT_GetISPStatus(byHandle, h, kLetter, &word);
      break;
    case 12: {
      std::vector<uint8_t> status(64);
      cmd.NT_GetISPStatus30(byHandle, h, kLetter, status.data());
      break;
    }
    case 13: {
      std::vector<uint8_t> status(64);
      cmd.NT_ISPGetStatus(byHandle, h, kLetter, status.data(), 64);
      break;
    }
    case 14: {
      std::vector<uint8_t> flash(1088);
      cmd.NT_ISPGetFlash(byHandle, h, kLetter, flash.data(), 1088);
      break;
    }
    case 15: {
      std::vector<uint8_t> type(64);
      cmd.NT_ISPGetConnectType(byHandle, h, kLetter, type.data(), 64);
      cmd.NT_ISPTestConnect(byHandle, h, kLetter, type.data(), 64);
      break;
    }
    case 16: {
      std::vector<uint8_t> count(528);
      cmd.NT_ISP_Read_UpdateFWCount(byHandle, h, kLetter, count.data());
      break;
    }
    case 17:
      cmd.NT_GetCommandSequence(byHandle, h, kLetter, &word);
      break;
    case 18: {
      std::vector<uint8_t> page(538);
      cmd.NT_ISPIssueReadPage(byHandle, h, kLetter, page.data(), 0, 0, way & 1, 0, 0, 0, 0);
      break;
    }
    case 19: {
      std::vector<uint8_t> sram(528);
      cmd.ST_DumpSRAM(byHandle, h, kLetter, way, sram.data());
      break;
    }
    case 20: {
      std::vector<uint8_t> sram(512);
      cmd.ST_GetSRAM_GWK(byHandle, h, kLetter, sram.data());
      break;
    }
    case 21: {
      std::vector<uint8_t> sram(256);
      cmd.ST_9436TranSRam(byHandle, h, kLetter, sram.data(), 0x100, 256, 1);
      break;
    }
    case 22: {
      std::vector<uint8_t> area(528);
      cmd.NT_GetEfuseData(mode == 2 ? 1 : mode, h, kLetter, area.data());
      cmd.NT_GetEfuseData70(mode == 2 ? 1 : mode, h, kLetter, area.data());
      break;
    }
    case 23: {
      std::vector<uint8_t> fuses(528);  // 528 cleared, the record in the first 8
      cmd.NT_GetNowEfuseData(mode == 2 ? 1 : mode, h, kLetter, fuses.data());
      break;
    }
    case 24: {
      std::vector<uint8_t> info(512);
      cmd.ST_GetInfoBlock(byHandle, h, kLetter, 0, 0, 0, info.data());
      break;
    }
    case 25: {
      std::vector<uint8_t> challenge(512);
      cmd.NT_GetWriteInfoBlockRand(mode == 2 ? 1 : mode, h, kLetter, challenge.data());
      break;
    }
    case 26:
      // The challenge read, summed and written back with the sums.
      cmd.PreWriteInfoBlock(mode == 2 ? 1 : mode, h, kLetter);
      break;
    case 27: {
      std::vector<uint8_t> page(528);
      const uint8_t name[6] = {'I', 'N', 'F', 'O', 0, 0};
      cmd.NT_ReadPage_All(mode, h, kLetter, name, page.data(), kPath);
      break;
    }
    case 28:
      cmd.NT_ReadGroupInfo(mode == 2 ? 1 : mode, h, kLetter, b);
      break;
    case 29: {
      std::vector<uint8_t> die(512);
      cmd.ST_ReadDieInfo(die.data(), 512);
      cmd.NT_GetDieInfo(byHandle, h, kLetter, b);
      break;
    }
    case 30:
      cmd.ST_QueryByte(1, 2, 3, &byte);
      cmd.ST_QueryFlag(&byte);
      break;
    case 31:
      cmd.NT_GetWriteProtect(byHandle, h, kLetter, &byte);
      break;
    case 32: {
      std::vector<uint8_t> inquiry(44);
      cmd.NT_Inquiry_All(mode, h, kLetter, inquiry.data(), kPath);
      break;
    }
    default: {
      std::vector<uint8_t> version(32);
      cmd.ST_GetBootcodeVersion(byHandle, h, kLetter, version.data());
      cmd.ST_GetCodeVersionDate(byHandle, h, kLetter, version.data());
      break;
    }
  }
}

}  // namespace

int FuzzVendorReplies(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  sim::Drive& d = drive();
  sim::vendor::clearAnswers(d);
  // The input scripts the answers; a command past them meets the drive's own model, which
  // refuses what it does not know, as the drive does.
  scriptAnswers(d, data + 2, size - 2);
  {
    ReplyCmd cmd;
    if (cmd.SetDeviceType(UFW_TYPE_USB_FW_UPDATE) != INVALID_HANDLE_VALUE)
      runReader(cmd, data[0] % kReaders, data[1]);
  }
  // The run's records go with it: a run that leaves them behind ends with more allocations than
  // frees, and the fuzzer then runs it again and sweeps the heap for a leak.
  sim::vendor::clearAnswers(d);
  sim::vendor::clearJournal(d);
  d.machine().log().clear();
  return 0;
}

// fuzz_stvendor runs below 1,000 inputs/s (about 120 measured): an input is the answers a vendor
// reader's commands get, and the reader runs whole through a command object of its own (which
// opens the drive and clears its buffers as it is made) against the simulated maker drive, built
// once and kept in memory. (Rate: CPU time past the seeds, leak detection on, 8-core host at load 25-36.)
#if defined(QSTEN2_FUZZ_ENTRY_stvendor)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzVendorReplies(data, size);
}
#endif
