// The command classes on a simulated SDK device: every command's block, direction, length and
// time-out as the machine's command log shows them, the target kinds each accepts, the argument
// checks and what reaches the caller's buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SdkTestSupport.h"
#include "TestMachine.h"
#include "sim/Clock.h"
#include "sim/Fault.h"
#include "sim/HidFunction.h"
#include "sim/SdkDevice.h"
#include "transport/ScsiCommander.h"

namespace {

// Declared here because commanderDrive calls it, while the definition stands further down beside
// answerWith. All unnamed namespaces of one source file are the same namespace, so that definition
// is the one this line promises.
nlohmann::json sectorAnswers();

// Builds the one drive that the tests of this file talk to. The hid object goes into the drive's
// sdk section as it is given, so a test can change how the HID side behaves, as the time-out test
// does with its silentPhase entry.
sim::DriveSpec commanderDrive(const nlohmann::json& hid) {
  sim::DriveSpec maker = testsupport::small(sim::presets::makerUsbDrive(1));
  // The sector commands of the vendor set succeed whatever the controller's model makes of them.
  maker.sections["sdk"] = {{"family", "older"}, {"hid", hid}, {"answers", sectorAnswers()}};
  // LargestCountsAreSent moves 65535 sectors of 512 bytes in one command, 33,553,920 bytes. The
  // limit of 67,108,864 lies above that.
  maker.maxTransferBytes = 64u << 20;  // room for the largest READ(10)
  return maker;
}

// Puts the drive, its single partition and the volume together so that the letter F: and disk 1
// lead to the same device. The tests depend on both names: most aim at 'F', others at disk number
// 1, and the helpers reach the drive through machine->drive(1).
void driveAtF(sim::MachineBuilder& b, const nlohmann::json& hid) {
  b.addDrive(commanderDrive(hid));
  b.withLayout(1, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
  sim::VolumeSpec data;
  data.partitions = {{1, 1}};
  data.fileSystem = "FAT32";
  data.mountPoints = {"F:\\"};
  b.withVolume(data);
}

// A simulated machine with the drive at F:, plus two views of its command log, one for each road a
// command can take. Each test builds its own, so scripted answers, faults and changed sectors do
// not pass from one test to the next.
struct CommanderMachine {
  // The lambda holds hid by reference, and the default argument is a temporary that ends with the
  // full expression creating the object. The builder therefore has to run inside this constructor
  // and must not be kept for later.
  explicit CommanderMachine(const nlohmann::json& hid = nlohmann::json{{"mode", 2}})
      : machine([&](sim::MachineBuilder& b) { driveAtF(b, hid); }),
        hidPath(sim::hid::interfacePath(*machine->drive(1))) {}
  // Returns the records by value, so a list fetched before log().clear() stays usable. Requests
  // with other control codes are left out; tests that want to prove nothing at all was sent look
  // at log().all() instead.
  std::vector<sim::CommandRecord> passThrough() { return machine->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT); }
  // HID traffic has no control code to select by here, so it is recognised by how the record's
  // note begins: rfind with position 0 matches only at the start of the text.
  std::vector<sim::CommandRecord> hidExchanges() {
    std::vector<sim::CommandRecord> out;
    for (const auto& r : machine->log().all())
      if (r.note.rfind("HID exchange", 0) == 0) out.push_back(r);
    return out;
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller would
  // carry on with a commander that has no HID target.
  void setHid(CSCSICommander& c) { ASSERT_EQ(c.SetHidTarget(hidPath.c_str(), 2048, 2), 0); }
  // Has to stay declared before hidPath. Members are initialised in the order of declaration, and
  // the initialiser of hidPath already asks this machine for drive 1.
  testsupport::ScopedMachine machine;
  std::string hidPath;
};

// Turns a text such as "06 05 52 44" into bytes, stepping three characters at a time: two digits
// and one separator. The result is then brought to size, so this example gives four bytes and
// twelve zeros, and a longer text would be cut. A pair that is not hexadecimal makes std::stoul
// throw.
std::vector<uint8_t> hex(const std::string& text, size_t size = 16) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  out.resize(size, 0);
  return out;
}

using sdktest::hexOf;

using Call = std::function<int(CSCSICommander&, uint8_t*)>;

// One call and what the command log must show for it. The last two members have defaults, so a row
// names them only when a method sends more than one command or answers a refused target with
// something other than 1.
struct Row {
  // More than a label: HidTimeOutPassesThroughEveryCommand picks its rows by this text, and
  // ADataInAnswerShorterThanTheCommandNeedsFails leaves rows out by it. Renaming a row can change
  // what those tests cover without either of them failing.
  const char* name;
  // Gets the commander and a 64 KiB buffer shared by the rows. Calls that need no buffer ignore
  // the second argument, and those with several outputs point them at neighbouring bytes of it.
  Call call;
  const char* cdb;  // the 16 bytes as sent (shorter: zeros after)
  // The pass-through direction: 0 for data out, 1 for data in, 2 for no data. Several commands
  // that move nothing are sent as 1 or 0 with a length of 0, so the direction alone does not tell
  // whether data moves.
  uint32_t direction;
  // Bytes the transfer is set up for, which can exceed what the command block asks of the device:
  // Inquiry asks for 0x2C, 44 bytes, in a transfer of 256. The short-answer test also builds its
  // scripted replies from this number.
  uint32_t length;
  uint32_t timeout;
  bool hidRefused;        // by the mask or the HID rule
  // ReadExtendedHealth has 2 because the drive has no answer for it in this table and the method
  // tries once more. VendorReadCdromBlocks has 4 because one block of 2048 bytes is read as four
  // sectors of 512.
  uint32_t commands = 1;  // commands sent
  // The two VendorA0Flag rows use -1. That method returns a flag of 0 or 1 and reports failure as
  // 2, so their calls turn 2 into -1 and either flag value into 0, which lets the tests treat them
  // like the other rows.
  int refusedResult = 1;  // what a refused target gets
};

// Nine different values, so that a swapped or dropped byte shows: VendorF2A3 carries them inside
// the command block, where the row expects 01 to 09 right after the first three bytes.
const uint8_t kNine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
// Data for the commands that send a block of the caller's. The table compares command blocks and
// lengths only, so these values do not appear in the expectations.
const uint8_t kSixteen[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                              0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
// Four characters without a terminating zero, so each call has to pass the length 4 with it.
const uint8_t kPassword[4] = {'a', 'b', 'c', 'd'};

// Every command of the classes. Data-out rows send the caller's buffer (zeros).
std::vector<Row> everyCommand() {
  // The arguments are picked so that byte order and units can be read off the block.
  // Read10(0x00020406, 8) puts the address in as 00 02 04 06 and the count as 00 08, and moves 8 x
  // 512 = 4096 bytes. The last argument of Write10 multiplies the length but not the count in the
  // block: 2 x 8 x 512 = 8192 with a count of 2. ReadHiddenSector sends the same address as 04 03
  // 02 01 in its vendor form and as 01 02 03 04 otherwise.
  return {
      // Standard commands.
      {"TestUnitReady", [](CSCSICommander& c, uint8_t* b) { return c.TestUnitReady(b); }, "00", 2, 0, 10, true},
      {"Inquiry", [](CSCSICommander& c, uint8_t* b) { return c.Inquiry(b); }, "12 00 00 00 2C", 1, 256, 10, true},
      {"InquirySerialNumber", [](CSCSICommander& c, uint8_t* b) { return c.InquirySerialNumber(b, 255); },
       "12 01 80 00 FF", 1, 255, 10, true},
      {"ReadCapacity10", [](CSCSICommander& c, uint8_t* b) { return c.ReadCapacity10(b); }, "25", 1, 8, 20, false},
      {"QueryCapacity16", [](CSCSICommander& c, uint8_t* b) { return c.QueryCapacity16(b); },
       "9E 10 00 00 00 00 00 00 00 00 00 00 00 0C", 1, 32, 20, false},
      {"ReadCapacity16", [](CSCSICommander& c, uint8_t* b) { return c.ReadCapacity16(b); },
       "9E 10 00 00 00 00 00 00 00 00 00 00 00 0C", 1, 512, 10, false},
      {"Read10", [](CSCSICommander& c, uint8_t* b) { return c.Read10(0x00020406, 8, b); },
       "28 00 00 02 04 06 4F 00 08 56", 1, 4096, 10, true},
      {"Write10", [](CSCSICommander& c, uint8_t* b) { return c.Write10(0x10, 2, b, 8); },
       "2A 00 00 00 00 10 4F 00 02 56", 0, 8192, 120, true},
      {"Read16", [](CSCSICommander& c, uint8_t* b) { return c.Read16(0x0102030405060708ull, 3, b); },
       "88 00 01 02 03 04 05 06 07 08 00 00 00 03", 1, 1536, 10, true},
      {"Write16", [](CSCSICommander& c, uint8_t* b) { return c.Write16(5, 2, b, 4); },
       "8A 00 00 00 00 00 00 00 00 05 00 00 00 02", 0, 4096, 120, true},
      {"Read10Sectors", [](CSCSICommander& c, uint8_t* b) { return c.Read10Sectors(7, 2, b); },
       "28 00 00 00 00 07 00 00 02 00", 1, 1024, 10, false},
      {"Write10Sectors", [](CSCSICommander& c, uint8_t* b) { return c.Write10Sectors(7, 2, b); },
       "2A 00 00 00 00 07 00 00 02 00", 0, 1024, 10, false},
      {"ReadCdromBlocks", [](CSCSICommander& c, uint8_t* b) { return c.ReadCdromBlocks(3, 9, 2, b); },
       "28 00 00 00 00 09 4F 00 02 56", 1, 4096, 20, true},
      {"ModeSense10", [](CSCSICommander& c, uint8_t* b) { return c.ModeSense10(b, 8, 1); },
       "5A 00 00 00 00 00 00 00 08", 1, 8, 10, false},
      {"RequestSense", [](CSCSICommander& c, uint8_t* b) { return c.RequestSense(b, 18, 1); }, "03 00 01 00 12", 1, 18,
       10, false},
      {"SynchronizeCache", [](CSCSICommander& c, uint8_t*) { return c.SynchronizeCache(); }, "35", 1, 0, 10, false},
      {"Base SynchronizeCache",
       [](CSCSICommander& c, uint8_t*) { return static_cast<CSCSICommander_Base&>(c).SynchronizeCache(); }, "35", 1, 0,
       10, false},
      {"RezeroUnit", [](CSCSICommander& c, uint8_t*) { return c.RezeroUnit(); }, "01", 1, 0, 10, false},
      {"SendRawCdb", [](CSCSICommander& c, uint8_t* b) { return c.SendRawCdb(512, 0x55, b); }, "55", 0, 512, 10, false},
      {"SendCdb",
       [](CSCSICommander& c, uint8_t* b) {
         // Values at the first two bytes and at the very last show that all sixteen bytes go out
         // as given. Direction 1, length 64 and time-out 33 are likewise arguments of the call,
         // and the row expects them back from the log.
         const uint8_t cdb[16] = {0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
         return c.SendCdb(cdb, 1, b, 64, 33);
       },
       "AB CD 00 00 00 00 00 00 00 00 00 00 00 00 00 99", 1, 64, 33, false},
      // Pages, identity tables and detail pages.
      {"ReadInfoPage INFO", [](CSCSICommander& c, uint8_t* b) { return c.ReadInfoPage("INFO", b); },
       "06 05 49 4E 46 4F", 1, 528, 10, false},
      {"ReadInfoPage RD", [](CSCSICommander& c, uint8_t* b) { return c.ReadInfoPage("RD", b); }, "06 05 52 44", 1, 528,
       10, false},
      {"ReadInfoPage default", [](CSCSICommander& c, uint8_t* b) { return c.ReadInfoPage(nullptr, b); }, "06 05", 1,
       528, 10, false},
      {"ReadDiPage", [](CSCSICommander& c, uint8_t* b) { return c.ReadDiPage(b); }, "06 05 44 49", 1, 528, 10, false},
      {"ReadWePage", [](CSCSICommander& c, uint8_t* b) { return c.ReadWePage(3, b, 8192); }, "06 05 57 45 03", 1, 8192,
       10, true},
      {"WriteInfoPage", [](CSCSICommander& c, uint8_t* b) { return c.WriteInfoPage(b); }, "06 06 01", 0, 512, 10,
       false},
      {"WriteStringPage", [](CSCSICommander& c, uint8_t* b) { return c.WriteStringPage(b); }, "06 06 01", 0, 6144, 10,
       false},
      {"WriteLoginCounter", [](CSCSICommander& c, uint8_t*) { return c.WriteLoginCounter(5); }, "06 06 00", 0, 512, 10,
       false},
      {"ReadStringTable", [](CSCSICommander& c, uint8_t* b) { return c.ReadStringTable(b); }, "06 00 B1", 1, 6144, 10,
       false},
      {"ReadStringTableLong", [](CSCSICommander& c, uint8_t* b) { return c.ReadStringTableLong(b); }, "06 00 B1", 1,
       8192, 10, false},
      {"ReadFlashInfo90", [](CSCSICommander& c, uint8_t* b) { return c.ReadFlashInfo90(b); }, "06 00 90 00", 1, 512, 10,
       true},
      {"ReadHealthPage", [](CSCSICommander& c, uint8_t* b) { return c.ReadHealthPage(b); }, "06 00 89 02", 1, 4096, 10,
       true},
      {"ReadAdvancedInfo", [](CSCSICommander& c, uint8_t* b) { return c.ReadAdvancedInfo(b); }, "C6 00 80 00", 1, 4096,
       10, true},
      {"ReadVendor0080", [](CSCSICommander& c, uint8_t* b) { return c.ReadVendor0080(b); }, "06 00 80", 1, 4096, 10,
       false},
      {"ReadVendor0600", [](CSCSICommander& c, uint8_t* b) { return c.ReadVendor0600(b, 8); }, "06 00", 1, 8, 10, true},
      {"ReadVendorE602", [](CSCSICommander& c, uint8_t* b) { return c.ReadVendorE602(b); }, "E6 02", 1, 512, 10, true},
      // Flash, health and tables.
      {"ReadFlashPage high first",
       [](CSCSICommander& c, uint8_t* b) { return c.ReadFlashPage(2, 0x0304, 0x0A0B, b, 1); },
       "06 03 00 00 02 03 04 0A 0B 81", 1, 528, 10, false},
      {"ReadFlashPage low first",
       [](CSCSICommander& c, uint8_t* b) { return c.ReadFlashPage(2, 0x0304, 0x0A0B, b, 0); },
       "06 03 00 00 02 03 04 0B 0A 81", 1, 528, 10, false},
      {"ReadFlashId", [](CSCSICommander& c, uint8_t* b) { return c.ReadFlashId(1, b); }, "06 56 00 00 5A", 1, 512, 10,
       true},
      {"ReadFlashId untagged", [](CSCSICommander& c, uint8_t* b) { return c.ReadFlashId(0, b); }, "06 56", 1, 512, 10,
       true},
      {"ReadParameterA0", [](CSCSICommander& c, uint8_t* b) { return c.ReadParameterA0(b, 8); }, "06 A0 00 00 00 01", 1,
       8, 10, true},
      {"ReadExtendedHealth", [](CSCSICommander& c, uint8_t* b) { return c.ReadExtendedHealth(b, 512); }, "06 A5", 1,
       512, 10, true, 2},
      {"ReadEraseCount FFFF", [](CSCSICommander& c, uint8_t* b) { return c.ReadEraseCount(b, 0xFFFF, 7); },
       "06 85 FF FF 07", 1, 512, 10, false},
      {"ReadEraseCount 0123", [](CSCSICommander& c, uint8_t* b) { return c.ReadEraseCount(b, 0x0123, 7); },
       "06 85 23 01 07", 1, 512, 10, false},
      {"ReadEraseCountRange", [](CSCSICommander& c, uint8_t* b) { return c.ReadEraseCountRange(1, 2, 3, 4, b); },
       "06 85 01 02 03 04", 1, 14336, 60, false},
      {"ReadBadBlockTable", [](CSCSICommander& c, uint8_t* b) { return c.ReadBadBlockTable(b, 16384, 3); },
       "06 95 02 03 FA", 1, 16384, 10, false},
      {"ReadBadBlockTable 0", [](CSCSICommander& c, uint8_t* b) { return c.ReadBadBlockTable(b, 16384, 0); },
       "06 95 02 00", 1, 16384, 10, false},
      {"ReadTable95", [](CSCSICommander& c, uint8_t* b) { return c.ReadTable95(b); }, "06 95", 1, 5120, 60, false},
      {"ReadTable95Block", [](CSCSICommander& c, uint8_t* b) { return c.ReadTable95Block(b); }, "06 95", 1, 16384, 60,
       false},
      {"ReadTable95Long", [](CSCSICommander& c, uint8_t* b) { return c.ReadTable95Long(b); }, "06 95 02 01", 1, 32768,
       9999, false},
      {"ReadTable94", [](CSCSICommander& c, uint8_t* b) { return c.ReadTable94(b, 16384, 1); }, "06 94 02", 1, 16384,
       10, false},
      {"ReadTable94 first", [](CSCSICommander& c, uint8_t* b) { return c.ReadTable94(b, 16384, 0); }, "06 94 01", 1,
       16384, 10, false},
      {"ReadVendorB5", [](CSCSICommander& c, uint8_t* b) { return c.ReadVendorB5(b, 1088); }, "06 B5", 1, 1088, 10,
       true},
      {"ReadVendor03", [](CSCSICommander& c, uint8_t* b) { return c.ReadVendor03(b); }, "06 03", 1, 512, 10, true},
      {"ReadVendor55", [](CSCSICommander& c, uint8_t* b) { return c.ReadVendor55(b, 1, 4, 0x0102); },
       "06 55 04 01 02 A3", 1, 2048, 10, false},
      // Hidden area and vendor sector transfers.
      {"GetHiddenAreaSize", [](CSCSICommander& c, uint8_t* b) { return c.GetHiddenAreaSize(b); }, "06 0C", 1, 4, 10,
       false},
      {"ReadHiddenSectors", [](CSCSICommander& c, uint8_t* b) { return c.ReadHiddenSectors(b, 0x01020304, 3); },
       "06 0A 01 02 03 04 00 00 03 56 52", 1, 1536, 10, true},
      {"WriteHiddenSectors", [](CSCSICommander& c, uint8_t* b) { return c.WriteHiddenSectors(b, 0x01020304, 3); },
       "06 0B 01 02 03 04 00 00 03 56 57", 0, 1536, 10, true},
      {"ReadHiddenSector vendor", [](CSCSICommander& c, uint8_t* b) { return c.ReadHiddenSector(1, b, 0x01020304); },
       "FF 06 01 FF 04 03 02 01", 1, 512, 10, false},
      {"ReadHiddenSector", [](CSCSICommander& c, uint8_t* b) { return c.ReadHiddenSector(0, b, 0x01020304); },
       "06 0A 01 02 03 04 00 00 01 56 52", 1, 512, 10, false},
      {"WriteHiddenSector vendor", [](CSCSICommander& c, uint8_t* b) { return c.WriteHiddenSector(1, b, 0x01020304); },
       "FF 05 01 FF 04 03 02 01", 0, 512, 10, false},
      {"WriteHiddenSector", [](CSCSICommander& c, uint8_t* b) { return c.WriteHiddenSector(0, b, 0x01020304); },
       "06 0B 01 02 03 04 00 00 01 56 52", 0, 512, 10, false},
      {"VendorReadSectors", [](CSCSICommander& c, uint8_t* b) { return c.VendorReadSectors(0x10, 1, b, 2); },
       "FF 06 01 02 10", 1, 512, 10, false},
      {"VendorWriteSectors", [](CSCSICommander& c, uint8_t* b) { return c.VendorWriteSectors(0x10, 1, b, 2, 1); },
       "FF 05 01 02 10", 0, 512, 10, false},
      {"VendorReadCdromBlocks", [](CSCSICommander& c, uint8_t* b) { return c.VendorReadCdromBlocks(2, 0x10, 1, b); },
       "FF 06 01 02 13", 1, 512, 20, false, 4},
      {"VendorWrite02", [](CSCSICommander& c, uint8_t* b) { return c.VendorWrite02(b, 0x01020304, 2, 1, 9); },
       "06 02 01 02 03 04 00 00 02 53 57 09", 0, 1024, 10, false},
      // Passwords and partitions of the older family.
      {"Login", [](CSCSICommander& c, uint8_t*) { return c.Login(kPassword, 4, 0); }, "0E 00 00 55 AA", 0, 512, 10,
       false},
      {"Login untagged", [](CSCSICommander& c, uint8_t*) { return c.Login(kPassword, 4, 1); }, "0E 00 00", 0, 512, 10,
       false},
      {"SetPasswordBlock",
       [](CSCSICommander& c, uint8_t*) { return c.SetPasswordBlock(kPassword, 4, kPassword, 4, kPassword, 4, 0); },
       "0E 00 01 55 AA", 0, 512, 60, false},
      {"GetPasswordStatus", [](CSCSICommander& c, uint8_t* b) { return c.GetPasswordStatus(b, b + 1); },
       "0D 00 00 00 08 00", 1, 8, 60, false},
      {"GetPasswordStatusA5", [](CSCSICommander& c, uint8_t* b) { return c.GetPasswordStatusA5(b, b + 1, 1, 7); },
       "0D 00 00 00 00 01 00 00 00 00 A5 07", 1, 8, 60, false},
      {"ResizePartition", [](CSCSICommander& c, uint8_t* b) { return c.ResizePartition(0x00100000, b, b + 1, 0, 0); },
       "0D 00 00 00 00 02 00 00 10 00 00 00", 1, 8, 180, false},
      // Write protection and media.
      {"SetLunWriteProtect", [](CSCSICommander& c, uint8_t*) { return c.SetLunWriteProtect(2, 1); }, "06 31 02 01", 2,
       0, 10, false},
      {"SetLunWriteProtectTemporarily",
       [](CSCSICommander& c, uint8_t*) { return c.SetLunWriteProtectTemporarily(2, 1); }, "06 31 02 01 01", 2, 0, 10,
       false},
      {"ClearLunWriteProtect", [](CSCSICommander& c, uint8_t*) { return c.ClearLunWriteProtect(2); }, "06 3F 02", 2, 0,
       10, false},
      {"SetWriteProtectW35", [](CSCSICommander& c, uint8_t*) { return c.SetWriteProtectW35(1); }, "06 31 00 01", 2, 0,
       10, false},
      {"SignalMediaChange", [](CSCSICommander& c, uint8_t*) { return c.SignalMediaChange(3); }, "06 30", 2, 0, 10,
       false},
      {"SetWriteProtectWP", [](CSCSICommander& c, uint8_t*) { return c.SetWriteProtectWP(5); },
       "06 30 01 00 00 00 00 00 57 50", 2, 0, 10, false},
      // The W35 family.
      {"GetStatusW35",
       [](CSCSICommander& c, uint8_t* b) { return c.GetStatusW35(b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7); },
       "06 07 00", 1, 8, 60, false},
      {"LoginW35", [](CSCSICommander& c, uint8_t*) { return c.LoginW35(kPassword, 4, 1); }, "06 07 01", 0, 16, 10,
       false},
      {"DisablePasswordW35", [](CSCSICommander& c, uint8_t*) { return c.DisablePasswordW35(); }, "06 07 02", 1, 0, 60,
       false},
      {"SetPasswordW35", [](CSCSICommander& c, uint8_t*) { return c.SetPasswordW35(kPassword, 4, kPassword, 4); },
       "06 07 03", 0, 48, 60, false},
      {"W35Command0704 0x800000", [](CSCSICommander& c, uint8_t*) { return c.W35Command0704(0x800000); },
       "06 07 04 00 01", 1, 0, 60, false},
      {"W35Command0704 0x1000000", [](CSCSICommander& c, uint8_t*) { return c.W35Command0704(0x1000000); },
       "06 07 04 00 02", 1, 0, 60, false},
      {"W35Command0705", [](CSCSICommander& c, uint8_t*) { return c.W35Command0705(); }, "06 07 05 00", 1, 0, 60,
       false},
      {"W35Command070501", [](CSCSICommander& c, uint8_t*) { return c.W35Command070501(); }, "06 07 05 01", 1, 0, 10,
       false},
      {"ReadPasswordHintW35", [](CSCSICommander& c, uint8_t* b) { return c.ReadPasswordHintW35(b, 32); }, "06 07 06", 1,
       32, 60, false},
      {"W35Command0708", [](CSCSICommander& c, uint8_t*) { return c.W35Command0708(); }, "06 07 08 00", 1, 0, 60,
       false},
      {"W35Command070801", [](CSCSICommander& c, uint8_t*) { return c.W35Command070801(); }, "06 07 08 01", 1, 0, 60,
       false},
      {"AttachMediaW35", [](CSCSICommander& c, uint8_t*) { return c.AttachMediaW35(); }, "06 B3 06 01", 0, 0, 10,
       false},
      {"DetachMediaW35", [](CSCSICommander& c, uint8_t*) { return c.DetachMediaW35(); }, "06 B3 06 00", 0, 0, 10,
       false},
      // Parameters and controls.
      {"VendorCommand (slot 1)",
       [](CSCSICommander& c, uint8_t*) {
         // The cast selects the function as the base class declares it. The block shows the
         // numbers low byte first, and the third argument after the fourth: 04 03 02 01, then 06
         // 05, then 08 07, then 03.
         return static_cast<CSCSICommander_Base&>(c).VendorCommand(0x01020304, 0x0506, 3, 0x0708);
       },
       "06 86 04 03 02 01 06 05 08 07 03", 2, 0, 50, false},
      {"SendVendor1D", [](CSCSICommander& c, uint8_t*) { return c.SendVendor1D(); }, "06 1D 00 00 41 57", 2, 0, 10,
       true},
      {"SendVendorB3", [](CSCSICommander& c, uint8_t*) { return c.SendVendorB3(4); }, "06 B3 04 FF", 1, 0, 10, true},
      {"SendVendorB7 1", [](CSCSICommander& c, uint8_t*) { return c.SendVendorB7(1); }, "06 B7 00 00 00 00 00 00 00 0B",
       2, 0, 60, true},
      {"SendVendorB7 2", [](CSCSICommander& c, uint8_t*) { return c.SendVendorB7(2); }, "06 B7 00 00 00 00 00 00 00 0D",
       2, 0, 60, true},
      {"SendVendorB7 0", [](CSCSICommander& c, uint8_t*) { return c.SendVendorB7(3); }, "06 B7", 2, 0, 60, true},
      {"SetLunParameterVL", [](CSCSICommander& c, uint8_t*) { return c.SetLunParameterVL(3, 2); },
       "06 01 02 03 00 00 00 00 00 56 4C", 1, 0, 30, false},
      {"ReadLunParameterVL", [](CSCSICommander& c, uint8_t* b) { return c.ReadLunParameterVL(b, 3); },
       "06 01 05 00 00 00 00 00 00 56 4C", 1, 512, 10, false},
      {"SetParameter35 p marked r",
       [](CSCSICommander& c, uint8_t*) { return c.SetParameter35(1, 0x1234, 1, 0, 0x5678, 0); },
       "06 35 01 56 4C 4D C6 12 34 C6 AD C6 56 78", 2, 0, 60, true},
      {"SetParameter35 q wins",
       [](CSCSICommander& c, uint8_t*) { return c.SetParameter35(1, 0x1234, 0, 0x0506, 0, 0); },
       "06 35 01 56 4C 4D C6 05 06", 2, 0, 60, true},
      {"SetParameter35 word", [](CSCSICommander& c, uint8_t*) { return c.SetParameter35(1, 0, 0, 0, 0, 0); },
       "06 35 01 56 4C 4D 51 4B 53", 2, 0, 60, true},
      {"SetParameter35 short", [](CSCSICommander& c, uint8_t*) { return c.SetParameter35(1, 0, 0, 0, 0, 1); },
       "06 35 01 56 4C 4D", 2, 0, 60, true},
      {"WriteParameter09", [](CSCSICommander& c, uint8_t* b) { return c.WriteParameter09(b, 4, 0); },
       "06 09 04 56 4C 4D 48 56 00", 0, 512, 1200, false},
      // The second set.
      {"VendorF2A1 FF",
       [](CSCSICommander& c, uint8_t*) {
         // A local pair, because VendorF2A1 can write to it. Here the second argument is not zero,
         // so 7 and 8 travel in the block as its bytes 5 and 6.
         uint8_t pair[2] = {7, 8};
         return c.VendorF2A1(1, 5, 1, pair);
       },
       "FF 03 02 00 A1 07 08", 2, 0, 10, false},
      {"VendorF2A1 06",
       [](CSCSICommander& c, uint8_t*) {
         // With a second argument of 0 the pair is not part of the block, which ends after 06 F2
         // A1 01. The method changes the pair instead, as A0FlagAndF2A1Pair checks.
         uint8_t pair[2] = {7, 8};
         return c.VendorF2A1(0, 0, 0, pair);
       },
       "06 F2 A1 01", 2, 0, 10, false},
      {"VendorF2A2 06 one", [](CSCSICommander& c, uint8_t* b) { return c.VendorF2A2(0, b, 1); }, "06 F2 A2 01 00 00 01",
       1, 1124, 3, false},
      {"VendorF2A2 FF two", [](CSCSICommander& c, uint8_t* b) { return c.VendorF2A2(1, b, 2); }, "FF 01 FF 00 00 00 02",
       1, 2560, 3, false},
      {"VendorA0Flag FF", [](CSCSICommander& c, uint8_t*) { return c.VendorA0Flag(1) == 2 ? -1 : 0; }, "FF A0 00 00", 1,
       32, 10, false, 1, -1},
      {"VendorA0Flag 06", [](CSCSICommander& c, uint8_t*) { return c.VendorA0Flag(0) == 2 ? -1 : 0; }, "06 A0", 1, 32,
       10, false, 1, -1},
      {"VendorF2A3", [](CSCSICommander& c, uint8_t*) { return c.VendorF2A3(1, kNine); },
       "FF 04 02 01 02 03 04 05 06 07 08 09", 2, 0, 2, false},
      {"VendorF2A4", [](CSCSICommander& c, uint8_t*) { return c.VendorF2A4(0); }, "06 F2 A4", 2, 0, 2, false},
      {"VendorF2A5", [](CSCSICommander& c, uint8_t*) { return c.VendorF2A5(1, 7, kSixteen); }, "FF 06 02 07", 0, 16, 2,
       false},
      {"VendorF2A6", [](CSCSICommander& c, uint8_t* b) { return c.VendorF2A6(0, b); }, "06 F2 A6", 1, 16, 10, false},
      {"VendorF2A7", [](CSCSICommander& c, uint8_t* b) { return c.VendorF2A7(1, b); }, "FF 08 02", 1, 16, 10, false},
      {"VendorF2A8", [](CSCSICommander& c, uint8_t*) { return c.VendorF2A8(0, kSixteen); }, "06 F2 A8", 0, 512, 10,
       false},
      {"VendorF2A9", [](CSCSICommander& c, uint8_t* b) { return c.VendorF2A9(1, b); }, "FF 0A 02", 1, 8, 10, false},
      {"VendorF2AA", [](CSCSICommander& c, uint8_t*) { return c.VendorF2AA(0, 5, 1); }, "06 F2 AA 05 02", 2, 0, 2,
       false},
      {"Vendor31Block FF", [](CSCSICommander& c, uint8_t*) { return c.Vendor31Block(1, kSixteen, 3, 4); },
       "FF 0C 02 03 04", 0, 512, 10, false},
      {"Vendor31Block 06", [](CSCSICommander& c, uint8_t*) { return c.Vendor31Block(0, kSixteen, 3, 4); },
       "06 31 03 04", 0, 512, 10, false},
      {"VendorF200", [](CSCSICommander& c, uint8_t*) { return c.VendorF200(1); }, "FF 0D 02", 2, 0, 2, false},
      // Last: it clears sector 0, and the volume with it.
      {"WriteSectorsW35", [](CSCSICommander& c, uint8_t*) { return c.WriteSectorsW35(); }, "2A 00 00 00 00 00 00 00 08",
       0, 4096, 10, false},
  };
}

}  // namespace

// Sends each row through the letter F: and compares the log record field by field. All rows run on
// one machine, so what a command changes on the drive remains for the rows after it; this is why
// the row that clears sector 0 has to come last.
TEST(CSCSICommander, EveryCommandAsTheCommandLogShowsIt) {
  CommanderMachine m;
  // Large enough for the longest transfer in the table, the 32768 bytes of ReadTable95Long.
  std::vector<uint8_t> buffer(64 * 1024, 0);
  for (const Row& row : everyCommand()) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so that the number of records and the last record below belong to this
    // row alone.
    m.machine->log().clear();
    CSCSICommander c;
    ASSERT_EQ(c.SetTarget('F', nullptr, 0), 0);
    // The rows share the buffer. Without this, what a data-in row brought back would go out as the
    // data of the next data-out row, and some of those write to the volume.
    std::fill(buffer.begin(), buffer.end(), 0);
    // The result is printed on trouble but not checked. The drive's model may fail a command, and
    // the row describes only what was sent.
    const int result = row.call(c, buffer.data());
    const auto log = m.passThrough();
    // Prints the entire log, other requests included, together with the result before the ASSERT
    // below ends the test. ADD_FAILURE does not stop the test, so all the records appear.
    if (log.size() != row.commands) {
      for (const auto& r : m.machine->log().all()) ADD_FAILURE() << r.note << " " << r.error << " " << hexOf(r.command);
      ADD_FAILURE() << result;
    }
    ASSERT_EQ(log.size(), row.commands);
    // For a row with several commands only the last one is compared. VendorReadCdromBlocks starts
    // at sector 0x10 and ends with 0x13, which is the address its row gives.
    const auto& r = log.back();
    // hex fills the expected block with zeros up to 16 bytes, so the bytes a row leaves out are
    // checked to be zero as well. Comparing texts makes a mismatch readable.
    EXPECT_EQ(hexOf(r.command), hexOf(hex(row.cdb)));
    // The length is 16 for each command, including those whose operation code belongs to a 6-byte
    // or 10-byte command.
    EXPECT_EQ(r.cdbLength, 16u);
    EXPECT_EQ(r.flags, row.direction);
    EXPECT_EQ(r.transferLength, row.length);
    EXPECT_EQ(r.timeout, row.timeout);
    EXPECT_EQ(r.via, "F:");
  }
}

// Runs each row against three kinds of target: none, a disk number and a HID path. A refusal must
// come before anything is sent, so an empty log is checked along with the result.
TEST(CSCSICommander, TargetKindsEachCommandAccepts) {
  // On the layer's virtual clock: the longest answers over HID are hundreds of input reports, more
  // than the input buffers hold, and a reader held up on a loaded machine would lose some.
  sim::VirtualTimeScope virtualTime;
  // Built after the clock scope and therefore destroyed before it, so the machine is still on
  // virtual time while it shuts down.
  CommanderMachine m;
  std::vector<uint8_t> buffer(64 * 1024, 0);
  for (const Row& row : everyCommand()) {
    SCOPED_TRACE(row.name);
    // Never set, and a disk number (the transport has no road for it): 1 and nothing sent.
    for (int target = 0; target < 2; ++target) {
      m.machine->log().clear();
      CSCSICommander c;
      // Only the second pass sets a target; the first uses the commander just as it was
      // constructed.
      if (target == 1) c.SetDiskNumberTarget(1);
      EXPECT_EQ(row.call(c, buffer.data()), row.refusedResult);
      // Looks at the whole log and not only at the pass-through records, so a command that slipped
      // out by any road would be noticed.
      EXPECT_TRUE(m.machine->log().all().empty());
    }
    // A HID target: refused where the mask or the HID rule says, else the command goes as HID
    // reports.
    m.machine->log().clear();
    CSCSICommander c;
    m.setHid(c);
    const int result = row.call(c, buffer.data());
    if (row.hidRefused) {
      EXPECT_EQ(result, row.refusedResult);
      EXPECT_TRUE(m.machine->log().all().empty());
    } else {
      // Only the presence of an exchange is checked. The block can differ from the row's over HID:
      // ReadInfoPage, for one, sends twelve zeros there.
      EXPECT_FALSE(m.hidExchanges().empty());
      // A command meant for a HID target must not reach the drive through the SCSI pass-through as
      // well.
      EXPECT_TRUE(m.passThrough().empty());
    }
  }
}

// Works without a simulated machine, since setting and copying a target needs no device. The kinds
// seen here are 0 for none, 1 for a letter, 2 for a handle, 3 for a HID path, 4 for a disk number
// and 5 for a number given to SetTarget with a last argument of 1. A refused setter leaves the
// earlier target in place.
TEST(CSCSICommander, TargetSettersAndCopy) {
  CSCSICommander c;
  EXPECT_EQ(c.GetTargetKind(), 0);
  // All bits set means that no disk number has been given.
  EXPECT_EQ(c.GetDiskNumber(), 0xFFFFFFFFu);
  CSCSITransport t;
  EXPECT_EQ(c.CopyTargetTo(&t, kKindsAll), 1);
  // No target is set at this point either, yet the result is 2 and not 1: the null destination is
  // judged before the missing target.
  EXPECT_EQ(c.CopyTargetTo(nullptr, kKindsAll), 2);
  // The character '3' is not a drive letter. The number 3 is accepted a few lines below, because a
  // last argument of 1 makes it a drive number.
  EXPECT_EQ(c.SetTarget('3', nullptr, 0), 1);
  EXPECT_EQ(c.GetTargetKind(), 0);
  // Lower-case letters are accepted too.
  EXPECT_EQ(c.SetTarget('g', nullptr, 0), 0);
  EXPECT_EQ(c.GetTargetKind(), 1);
  EXPECT_EQ(c.SetTarget(3, nullptr, 1), 0);
  EXPECT_EQ(c.GetTargetKind(), 5);
  // The handle takes precedence: the last argument is 1, yet the kind becomes 2 and not 5. The
  // value 0x40 is made up and serves only as a handle that is not null, because nothing is sent
  // through it.
  EXPECT_EQ(c.SetTarget(0, reinterpret_cast<HANDLE>(0x40), 1), 0);
  EXPECT_EQ(c.GetTargetKind(), 2);
  // A null path and a size of 0 are both refused, and the handle target set above survives both
  // calls.
  EXPECT_EQ(c.SetHidTarget(nullptr, 10, 1), 1);
  EXPECT_EQ(c.SetHidTarget("x", 0, 1), 1);
  EXPECT_EQ(c.GetTargetKind(), 2);
  EXPECT_EQ(c.SetTargetKind(6), 1);
  EXPECT_EQ(c.SetTargetKind(0), 1);
  EXPECT_EQ(c.SetTargetKind(4), 0);
  // The masks: letters and numbers need bit 1, handles 2, HID paths 4, disk numbers 8.
  const struct {
    uint8_t kind;
    // Each kind is tried with its own bit alone and then with the other three bits of the low
    // four. A handle, for example, passes with 0x2 and is refused with 0xD, so an extra or a
    // missing bit in the check would show.
    uint32_t mask;
    int result;
  } cases[] = {{1, 0x1, 0}, {1, 0xE, 1}, {5, 0x1, 0}, {5, 0xE, 1}, {2, 0x2, 0},
               {2, 0xD, 1}, {3, 0x4, 0}, {3, 0xB, 1}, {4, 0x8, 0}, {4, 0x7, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << int(k.kind) << " " << k.mask);
    CSCSICommander d;
    // Exactly one of these five lines applies to a case. The path, the numbers and the handle need
    // not exist, as the target is only stored and copied.
    if (k.kind == 3) d.SetHidTarget("\\\\?\\hid#x", 10, 1);
    if (k.kind == 4) d.SetDiskNumberTarget(2);
    if (k.kind == 1) d.SetTarget('F', nullptr, 0);
    if (k.kind == 5) d.SetTarget(2, nullptr, 1);
    if (k.kind == 2) d.SetTarget(0, reinterpret_cast<HANDLE>(0x40), 0);
    CSCSITransport u;
    EXPECT_EQ(d.CopyTargetTo(&u, k.mask), k.result);
    // After a refusal the contents of the destination are not looked at; only the result counts.
    if (k.result == 0) {
      EXPECT_EQ(u.GetKind(), k.kind);
    }
  }
}

// A commander built with a number and a last argument of 1 has to reach the disk itself, so the
// log names "disk 1" where the letter gives "F:".
TEST(CSCSICommander, PhysicalDriveTargetGoesToTheDisk) {
  CommanderMachine m;
  // Inquiry writes 256 bytes although it asks the device for 44, so a smaller array would be
  // overrun.
  uint8_t inquiry[256];
  CSCSICommander c(1, nullptr, 1);
  ASSERT_EQ(c.Inquiry(inquiry), 0);
  ASSERT_EQ(m.passThrough().size(), 1u);
  EXPECT_EQ(m.passThrough()[0].via, "disk 1");
}

// Follows one volume handle through lock, dismount and unlock. These methods return nonzero for
// success and 0 for failure, the reverse of the command methods. At each stage a write through a
// second handle shows whether the lock is really held.
TEST(CSCSICommander, VolumeHandlesOfTheLetterWhateverTheTarget) {
  CommanderMachine m;
  auto openF = [] {
    return CreateFileA("\\\\.\\F:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  // Another handle's write to the volume: refused while the volume is locked.
  auto writeThroughOther = [&] {
    // Opened only for the length of this check. If it stayed open, the next LockVolume in the test
    // would fail, since the lock needs a sole handle.
    const HANDLE other = openF();
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    // A volume handle transfers whole sectors, hence 512 bytes.
    std::vector<uint8_t> sector(512, 0);
    DWORD got = 0;
    // Reads the sector first so that the write below puts back the same contents. The probe can
    // then run at any stage without harming the file system.
    const bool readable = ReadFile(other, sector.data(), 512, &got, nullptr);
    LARGE_INTEGER start{};
    // The read moved the position to 512. Without going back to the start, the contents of sector
    // 0 would be written over sector 1.
    SetFilePointerEx(other, start, nullptr, FILE_BEGIN);
    // If the read fails the write is not attempted, and the probe reports the volume as not
    // writable.
    const bool written = readable && WriteFile(other, sector.data(), 512, &got, nullptr);
    CloseHandle(other);
    return written;
  };
  // A commander aimed at the physical drive still opens the volume of the letter it is given:
  // Windows locks a volume only through its sole open handle.
  CSCSICommander c(1, nullptr, 1);
  const HANDLE h = c.OpenVolume('F');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // This second handle exists to make the first lock fail. Once it is closed, the same call on h
  // succeeds.
  const HANDLE second = openF();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(c.LockVolume(h), 0);
  CloseHandle(second);
  EXPECT_NE(c.LockVolume(h), 0);
  // Done while h still holds the lock, so no other handle can write in between.
  EXPECT_NE(c.DismountVolume(h), 0);
  EXPECT_FALSE(writeThroughOther());
  EXPECT_NE(c.UnlockVolume(h), 0);
  EXPECT_TRUE(writeThroughOther());
  // A failed open gives INVALID_HANDLE_VALUE and not null, so callers have to compare with that
  // value.
  EXPECT_EQ(c.OpenVolume('Q'), INVALID_HANDLE_VALUE);  // no such volume

  // The own-volume wrappers act only on a handle target; for any other they do nothing.
  EXPECT_EQ(c.LockOwnVolume(), 0);
  EXPECT_EQ(c.DismountOwnVolume(), 0);
  EXPECT_EQ(c.UnlockOwnVolume(), 0);
  // Shows that the three calls above did nothing: h is still open, and another handle can write as
  // before.
  EXPECT_TRUE(writeThroughOther());
  // Takes over the handle h as its target without opening another one, so h remains the sole
  // handle and can be locked through this commander. After c closes h below, own must not be used
  // any more.
  CSCSICommander own(0, h, 0);
  ASSERT_EQ(own.GetTargetKind(), 2);
  EXPECT_NE(own.LockOwnVolume(), 0);
  EXPECT_NE(own.DismountOwnVolume(), 0);
  EXPECT_FALSE(writeThroughOther());
  EXPECT_NE(own.UnlockOwnVolume(), 0);
  EXPECT_TRUE(writeThroughOther());
  c.CloseVolumeHandle(h);
  // Closed: the volume is free for the next sole handle.
  const HANDLE next = c.OpenVolume('F');
  ASSERT_NE(next, INVALID_HANDLE_VALUE);
  // Succeeds only if CloseVolumeHandle really closed h; a handle left open would make this lock
  // fail as the first attempt did.
  EXPECT_NE(c.LockVolume(next), 0);
  EXPECT_NE(c.UnlockVolume(next), 0);
  c.CloseVolumeHandle(next);
}

// Calls each method with an argument just outside its limits and expects a refusal before anything
// is sent. Sizes are one below the minimum, such as 7 for 8 or 511 for 512, so a check that is off
// by one shows.
TEST(CSCSICommander, ArgumentChecksSendNothing) {
  CommanderMachine m;
  // Far smaller than some of the refused transfers would be: 65536 sectors are 32 MiB. The checks
  // therefore have to come before the buffer is touched.
  std::vector<uint8_t> buffer(64 * 1024, 0);
  uint8_t* b = buffer.data();
  const struct {
    const char* name;
    std::function<int(CSCSICommander&)> call;
    // Usually 1; ReadWePage, ReadVendor0600 and ReadParameterA0 report a buffer that is too small
    // as 2. For the length limits, 2^23 sectors of 512 bytes are exactly 2^32, which wraps to 0 in
    // a 32-bit field, and 65535 x 255 x 512 is 8,556,249,600, also beyond it.
    int result;
  } cases[] = {
      {"Inquiry null", [](CSCSICommander& c) { return c.Inquiry(nullptr); }, 1},
      {"InquirySerialNumber 254", [&](CSCSICommander& c) { return c.InquirySerialNumber(b, 254); }, 1},
      {"ReadCapacity16 null", [](CSCSICommander& c) { return c.ReadCapacity16(nullptr); }, 1},
      {"ReadCapacity10 null (transport)", [](CSCSICommander& c) { return c.ReadCapacity10(nullptr); }, 1},
      {"Read10 null", [](CSCSICommander& c) { return c.Read10(0, 1, nullptr); }, 1},
      {"Write10 null", [](CSCSICommander& c) { return c.Write10(0, 1, nullptr, 1); }, 1},
      {"Write16 null", [](CSCSICommander& c) { return c.Write16(0, 1, nullptr, 1); }, 1},
      {"ReadCdromBlocks null", [](CSCSICommander& c) { return c.ReadCdromBlocks(0, 0, 1, nullptr); }, 1},
      {"ModeSense10 7", [&](CSCSICommander& c) { return c.ModeSense10(b, 7, 0); }, 1},
      {"RequestSense 17", [&](CSCSICommander& c) { return c.RequestSense(b, 17, 0); }, 1},
      {"SendRawCdb null", [](CSCSICommander& c) { return c.SendRawCdb(512, 0x55, nullptr); }, 1},
      {"ReadInfoPage null", [](CSCSICommander& c) { return c.ReadInfoPage("INFO", nullptr); }, 1},
      {"ReadDiPage null", [](CSCSICommander& c) { return c.ReadDiPage(nullptr); }, 1},
      {"ReadWePage null", [](CSCSICommander& c) { return c.ReadWePage(0, nullptr, 8192); }, 1},
      {"ReadWePage 8191", [&](CSCSICommander& c) { return c.ReadWePage(0, b, 8191); }, 2},
      {"WriteStringPage null", [](CSCSICommander& c) { return c.WriteStringPage(nullptr); }, 1},
      {"ReadStringTable null", [](CSCSICommander& c) { return c.ReadStringTable(nullptr); }, 1},
      {"ReadVendor0600 7", [&](CSCSICommander& c) { return c.ReadVendor0600(b, 7); }, 2},
      {"ReadParameterA0 7", [&](CSCSICommander& c) { return c.ReadParameterA0(b, 7); }, 2},
      {"ReadFlashPage null", [](CSCSICommander& c) { return c.ReadFlashPage(0, 0, 0, nullptr, 0); }, 1},
      {"ReadFlashId null", [](CSCSICommander& c) { return c.ReadFlashId(0, nullptr); }, 1},
      {"ReadExtendedHealth 511", [&](CSCSICommander& c) { return c.ReadExtendedHealth(b, 511); }, 1},
      {"ReadBadBlockTable 16383", [&](CSCSICommander& c) { return c.ReadBadBlockTable(b, 16383, 0); }, 1},
      {"ReadTable94 16383", [&](CSCSICommander& c) { return c.ReadTable94(b, 16383, 0); }, 1},
      {"ReadVendorB5 1087", [&](CSCSICommander& c) { return c.ReadVendorB5(b, 1087); }, 1},
      {"ReadHiddenSectors null", [](CSCSICommander& c) { return c.ReadHiddenSectors(nullptr, 0, 1); }, 1},
      {"WriteHiddenSectors null", [](CSCSICommander& c) { return c.WriteHiddenSectors(nullptr, 0, 1); }, 1},
      {"VendorReadSectors null", [](CSCSICommander& c) { return c.VendorReadSectors(0, 1, nullptr, 0); }, 1},
      {"VendorWriteSectors null", [](CSCSICommander& c) { return c.VendorWriteSectors(0, 1, nullptr, 0, 1); }, 1},
      {"VendorWrite02 null", [](CSCSICommander& c) { return c.VendorWrite02(nullptr, 0, 1, 0, 0); }, 1},
      {"Login null", [](CSCSICommander& c) { return c.Login(nullptr, 4, 0); }, 1},
      {"LoginW35 null", [](CSCSICommander& c) { return c.LoginW35(nullptr, 4, 0); }, 1},
      {"SetLunParameterVL a 4", [](CSCSICommander& c) { return c.SetLunParameterVL(4, 0); }, 1},
      {"SetLunParameterVL b 3", [](CSCSICommander& c) { return c.SetLunParameterVL(0, 3); }, 1},
      {"ReadLunParameterVL 2", [&](CSCSICommander& c) { return c.ReadLunParameterVL(b, 2); }, 1},
      // Counts the 16-bit field cannot carry, lengths the 32-bit field cannot.
      {"Read10 65536", [&](CSCSICommander& c) { return c.Read10(0, 65536, b); }, 1},
      {"Write10 65536", [&](CSCSICommander& c) { return c.Write10(0, 65536, b, 1); }, 1},
      {"Write10 65535 x 255", [&](CSCSICommander& c) { return c.Write10(0, 65535, b, 255); }, 1},
      {"Read10Sectors 65536", [&](CSCSICommander& c) { return c.Read10Sectors(0, 65536, b); }, 1},
      {"Write10Sectors 65536", [&](CSCSICommander& c) { return c.Write10Sectors(0, 65536, b); }, 1},
      {"ReadCdromBlocks 65536", [&](CSCSICommander& c) { return c.ReadCdromBlocks(0, 0, 65536, b); }, 1},
      {"ReadHiddenSectors 65536", [&](CSCSICommander& c) { return c.ReadHiddenSectors(b, 0, 65536); }, 1},
      {"WriteHiddenSectors 65536", [&](CSCSICommander& c) { return c.WriteHiddenSectors(b, 0, 65536); }, 1},
      {"VendorWrite02 65536", [&](CSCSICommander& c) { return c.VendorWrite02(b, 0, 65536, 0, 0); }, 1},
      {"Write16 2^23 sectors", [&](CSCSICommander& c) { return c.Write16(0, 1u << 23, b, 1); }, 1},
      {"Write16 2^22 x 2", [&](CSCSICommander& c) { return c.Write16(0, 1u << 22, b, 2); }, 1},
      {"Read16 2^23 sectors", [&](CSCSICommander& c) { return c.Read16(0, 1u << 23, b); }, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    m.machine->log().clear();
    // The target is one that works, so a refusal can only come from the argument. The commander is
    // made after the log was cleared, so constructing it must leave no record either.
    CSCSICommander c('F', nullptr, 0);
    EXPECT_EQ(k.call(c), k.result);
    EXPECT_TRUE(m.machine->log().all().empty());
  }
}

// The counterpart of the refused counts: 65535 is the highest number a 16-bit field holds and has
// to go out as FF FF in a single command, not split into several.
TEST(CSCSICommander, LargestCountsAreSent) {
  CommanderMachine m;
  std::vector<uint8_t> buffer(65535u * 512u, 0);
  CSCSICommander c('F', nullptr, 0);
  // The result is left aside; the record of the command is what this test is about.
  c.Read10(0, 65535, buffer.data());
  const auto log = m.passThrough();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(hexOf(log[0].command), hexOf(hex("28 00 00 00 00 00 4F FF FF 56")));
  EXPECT_EQ(log[0].transferLength, 65535u * 512u);
}

namespace {

// The next `count` commands beginning with `prefix` end in CHECK CONDITION.
void failCommands(sim::Machine& m, std::vector<uint8_t> prefix, int count = -1, int after = 0) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::CheckCondition;
  // Only commands whose block starts with these bytes are affected, so a longer prefix separates
  // commands that share an operation code.
  f.cdbPrefix = std::move(prefix);
  f.remaining = count;
  // Lets this many matching commands through first. With a count of 1 and after set to 4, the
  // fifth matching command fails, which VendorWriteSectorsStopsAtTheFirstFailure relies on.
  f.after = after;
  // Added to the faults already set, so several commands can be made to fail at once. A test that
  // wants a working device again clears them.
  m.drive(1)->faults().add(f);
}

// Scripted answers: the device fails the command but still moves `data`.
void answerFailingWithData(sim::Machine& m, const std::string& cdb, const std::string& data) {
  sim::Drive& d = *m.drive(1);
  // Appended after the answers the drive already has. Unlike failCommands this one also moves
  // data, which is needed to see whether bytes of a failed command reach the caller.
  d.spec().sections["sdk"]["answers"].push_back({{"cdb", cdb}, {"status", 2}, {"data", data}});
  m.save(d);
}

}  // namespace

// ReadInfoPage hands its data over only after success, while ReadDiPage lets the transfer fill the
// caller's buffer directly. The caller of the second can find new bytes in the buffer even though
// the call failed.
TEST(CSCSICommander, CopiedMethodsKeepTheBufferOnFailureStraightOnesDoNot) {
  CommanderMachine m;
  answerFailingWithData(*m.machine, "06 05 49 4E", "A1 A2 A3 A4");  // INFO: copied on success
  answerFailingWithData(*m.machine, "06 05 44 49", "B1 B2 B3 B4");  // DI: straight
  CSCSICommander c('F', nullptr, 0);
  // 0xEE occurs in neither scripted answer, so a byte that still holds it was not written.
  std::vector<uint8_t> info(528, 0xEE), di(528, 0xEE);
  // -2 is the transport's code for a command that the device ended with an error status; both
  // methods pass it on unchanged.
  EXPECT_EQ(c.ReadInfoPage("INFO", info.data()), -2);
  EXPECT_EQ(info, std::vector<uint8_t>(528, 0xEE));
  EXPECT_EQ(c.ReadDiPage(di.data()), -2);
  EXPECT_EQ(di[0], 0xB1);
  EXPECT_EQ(di[3], 0xB4);
}

// What the outputs hold after a failure depends on the method. GetPasswordStatusA5 and
// ReadPasswordHintW35 set them to zero, GetHiddenAreaSize and ResizePartition leave them alone,
// and GetHiddenAreaSize alone of these replaces the transport's code by its own.
TEST(CSCSICommander, FailuresThatStillWriteOrAreMapped) {
  CommanderMachine m;
  // The three prefixes belong, in order, to GetPasswordStatusA5, ReadPasswordHintW35 and
  // GetHiddenAreaSize. The first needs six bytes, because the sixth is what tells it from
  // ResizePartition, which has 02 there.
  failCommands(*m.machine, {0x0D, 0x00, 0x00, 0x00, 0x00, 0x01});
  failCommands(*m.machine, {0x06, 0x07, 0x06});
  failCommands(*m.machine, {0x06, 0x0C});
  CSCSICommander c('F', nullptr, 0);
  uint8_t a = 0xEE, b = 0xEE;
  EXPECT_EQ(c.GetPasswordStatusA5(&a, &b, 0, 0), -2);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  std::vector<uint8_t> hint(32, 0xEE);
  EXPECT_EQ(c.ReadPasswordHintW35(hint.data(), 32), -2);
  // All 32 bytes are cleared, so a caller that ignores the result sees an empty hint and not what
  // was in the buffer before.
  EXPECT_EQ(hint, std::vector<uint8_t>(32, 0));
  uint8_t size[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(c.GetHiddenAreaSize(size), 1);  // not the transport's -2
  EXPECT_EQ(size[0], 0xEE);
  // Others return the outputs only on success, and the transport's code.
  a = b = 0xEE;
  failCommands(*m.machine, {0x0D, 0x00, 0x00, 0x00, 0x00, 0x02});
  EXPECT_EQ(c.ResizePartition(0x100000, &a, &b, 0, 0), -2);
  EXPECT_EQ(a, 0xEE);
}

// Both methods repeat a failed command once and no more. One failure is therefore hidden from the
// caller and shows only as a second record in the log, while two failures in a row are reported.
TEST(CSCSICommander, SecondTryOfFlashIdAndExtendedHealth) {
  const struct {
    const char* name;
    std::vector<uint8_t> prefix;
    std::function<int(CSCSICommander&, uint8_t*)> call;
  } cases[] = {
      {"ReadFlashId", {0x06, 0x56}, [](CSCSICommander& c, uint8_t* b) { return c.ReadFlashId(0, b); }},
      {"ReadExtendedHealth", {0x06, 0xA5}, [](CSCSICommander& c, uint8_t* b) { return c.ReadExtendedHealth(b, 512); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new machine for each method, so the answers, faults and log of the first do not reach the
    // second.
    CommanderMachine m;
    CSCSICommander c('F', nullptr, 0);
    uint8_t out[512];
    const struct {
      // With 0 failures one command is enough; with 1 the second succeeds; with 2 the second fails
      // too and no third is sent.
      int failures;
      size_t commands;
      bool ok;
    } tries[] = {{0, 1, true}, {1, 2, true}, {2, 2, false}};
    for (const auto& t : tries) {
      SCOPED_TRACE(t.failures);
      // Removes the faults of the previous try, so that exactly t.failures commands fail in this
      // one.
      m.machine->drive(1)->faults().clear();
      // The healthy command of a model that does not know it is scripted as an answer.
      sim::Drive& d = *m.machine->drive(1);
      // Each answer is two bytes and 510 zeros, 512 in all. A shorter one would count as a failure
      // itself and upset the number of commands. The assignment replaces the drive's other
      // answers, which this test does not use.
      d.spec().sections["sdk"]["answers"] =
          nlohmann::json::array({{{"cdb", "06 56"}, {"data", "98 3A " + std::string(2 * 510, '0')}},
                                 {{"cdb", "06 A5"}, {"data", "01 02 " + std::string(2 * 510, '0')}}});
      m.machine->save(d);
      if (t.failures) failCommands(*m.machine, k.prefix, t.failures);
      m.machine->log().clear();
      const int result = k.call(c, out);
      // Only success or failure is compared, so the test does not tie the methods to a particular
      // error code.
      EXPECT_EQ(result == 0, t.ok);
      EXPECT_EQ(m.passThrough().size(), t.commands);
    }
  }
}

// The method sends one command per sector: a count of 2 with a factor of 8 makes sixteen. After a
// failure the remaining sectors must not be written, and the caller gets the transport's code.
TEST(CSCSICommander, VendorWriteSectorsStopsAtTheFirstFailure) {
  CommanderMachine m;
  // Four writes pass and the fifth fails, so the log must end with the fifth of sixteen.
  failCommands(*m.machine, {0xFF, 0x05}, 1, 4);
  std::vector<uint8_t> data(16 * 512, 0);
  CSCSICommander c('F', nullptr, 0);
  EXPECT_EQ(c.VendorWriteSectors(0x100, 2, data.data(), 0, 8), -2);
  const auto log = m.passThrough();
  ASSERT_EQ(log.size(), 5u);  // sectors lba to lba + 4
  // The address stands in the block low byte first: 0x100 + 3 is sent as 03 01. i stays below 10,
  // so a single decimal digit after the "0" forms the byte.
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(hexOf(log[i].command), hexOf(hex("FF 05 01 00 0" + std::to_string(i) + " 01")));
  // All sixteen when none fails.
  m.machine->drive(1)->faults().clear();
  // Cleared so that the count below starts from zero and does not include the five commands of the
  // failed run.
  m.machine->log().clear();
  c.VendorWriteSectors(0x100, 2, data.data(), 0, 8);
  ASSERT_EQ(m.passThrough().size(), 16u);
  // The sixteenth sector is 0x100 + 15 = 0x10F, sent as 0F 01.
  EXPECT_EQ(hexOf(m.passThrough()[15].command), hexOf(hex("FF 05 01 00 0F 01")));
}

TEST(CSCSICommander, InquiryAsksFor44BytesIntoA256ByteBuffer) {
  CommanderMachine m;
  std::vector<uint8_t> out(256, 0xEE);
  CSCSICommander c('F', nullptr, 0);
  ASSERT_EQ(c.Inquiry(out.data()), 0);
  // These characters lie at bytes 36 to 39, past the 36 bytes of a standard inquiry answer. They
  // arrive because the method asks for 44.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&out[36]), 4), "OVMP");
  // The bytes the device was not asked for come back as 0 and no longer as 0xEE. A caller must
  // expect all 256 bytes to be overwritten.
  for (size_t i = 44; i < 256; ++i) ASSERT_EQ(out[i], 0) << i;
}

// Over HID the page request takes another shape: a block of twelve zeros and 512 bytes, where a
// letter target gets 06 05 49 4E 46 4F and 528 bytes. The caller's last 16 bytes are then left as
// they were.
TEST(CSCSICommander, InfoPageOnAHidTargetIsAZeroBlockOf512Bytes) {
  CommanderMachine m;
  CSCSICommander c;
  m.setHid(c);
  std::vector<uint8_t> page(528, 0xEE);
  ASSERT_EQ(c.ReadInfoPage("INFO", page.data()), 0);
  const auto x = m.hidExchanges();
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].command, std::vector<uint8_t>(12, 0));
  EXPECT_EQ(x[0].transferLength, 512u);
  EXPECT_EQ(page[382], 0x93);  // the controller code
  EXPECT_EQ(page[512], 0xEE);  // nothing past the 512 bytes
}

// The code is thrown as an int, not returned, so whoever calls these methods on a HID target has
// to be ready to catch it.
TEST(CSCSICommander, HidTimeOutPassesThroughEveryCommand) {
  // The transport raises 258 when the status report of a command without data or with data out
  // does not come; no method catches it, whichever way it reaches the skeleton (straight, a
  // sector loop, the virtual slot, a method that maps other failures). One HID time-out costs
  // real time, so a command of each kind stands for the rest.
  sim::VirtualTimeScope virtualTime;
  CommanderMachine m(nlohmann::json{{"mode", 2}, {"silentPhase", "status"}});
  std::vector<uint8_t> buffer(64 * 1024, 0);
  for (const Row& row : everyCommand()) {
    // The rows are chosen by name, and a name that no longer matches is skipped without a message.
    // When one of these rows is renamed, this list has to follow.
    const std::string name = row.name;
    if (name != "SetLunWriteProtect" && name != "WriteInfoPage" && name != "VendorWriteSectors" &&
        name != "VendorCommand (slot 1)" && name != "VendorF2A5" && name != "Login")
      continue;
    SCOPED_TRACE(row.name);
    CSCSICommander c;
    m.setHid(c);
    // raised stays 0 if the method returns normally. The comparison below then fails and prints
    // the code that was returned in place of the exception.
    int raised = 0, result = 0;
    try {
      result = row.call(c, buffer.data());
    } catch (int code) {
      raised = code;
    }
    EXPECT_EQ(raised, 258) << result;
  }
}

// BuildParameterBlock collects values scattered over a source page into a compact block: the count
// at byte 1, then each value high byte first. Value 0, 0x0102, lies in the page as 02 01 at 31 and
// 32 and arrives as 01 02 at bytes 2 and 3.
TEST(CSCSICommander, ParameterBlockOf0609FromASourcePage) {
  std::vector<uint8_t> page(512, 0), block(512, 0xEE);
  // A tag the method accepts. 0xDD, tried further down, gives the same block, while 0x00 gives a
  // block of zeros.
  page[13] = 0xAD;
  // The number of values to take over; it reappears as byte 1 of the block.
  page[35] = 7;
  // The high and low bytes differ in each value but the zero one, so a wrong byte order cannot go
  // unnoticed.
  const uint16_t values[7] = {0x0102, 0x0304, 0x0506, 0, 0x0708, 0x090A, 0x0B0C};
  // Values 0 and 1 at 31 and 33; 2 to 4 at 2i + 50; 5 and up at 2i + 110; all little-endian.
  const uint32_t at[7] = {31, 33, 54, 56, 58, 120, 122};
  for (int i = 0; i < 7; ++i) {
    page[at[i]] = static_cast<uint8_t>(values[i]);
    page[at[i] + 1] = static_cast<uint8_t>(values[i] >> 8);
  }
  CSCSICommander::BuildParameterBlock(page.data(), block.data());
  std::vector<uint8_t> expected(512, 0);
  expected[1] = 7;
  for (int i = 0; i < 7; ++i) {
    expected[2 * i + 2] = static_cast<uint8_t>(values[i] >> 8);
    expected[2 * i + 3] = static_cast<uint8_t>(values[i]);
  }
  EXPECT_EQ(hexOf(block), hexOf(expected));
  page[13] = 0xDD;
  CSCSICommander::BuildParameterBlock(page.data(), block.data());
  EXPECT_EQ(hexOf(block), hexOf(expected));
  // With an unknown tag the block is cleared and not left as it was: it still held the values of
  // the previous call.
  page[13] = 0x00;
  CSCSICommander::BuildParameterBlock(page.data(), block.data());
  EXPECT_EQ(block, std::vector<uint8_t>(512, 0));
  // A count past the page's values reads nothing beyond it.
  page[13] = 0xAD;
  // By the rule above, the last of 255 values would lie at 2 x 254 + 110 = 618, beyond the 512
  // bytes of the page. The count itself is still passed on as 255.
  page[35] = 255;
  CSCSICommander::BuildParameterBlock(page.data(), block.data());
  EXPECT_EQ(block[1], 255);
  // The block travels with the command.
  CommanderMachine m;
  // Back to seven values, so that the block built inside WriteParameter09 is the expected one
  // again.
  page[35] = 7;
  CSCSICommander c('F', nullptr, 0);
  c.WriteParameter09(page.data(), 1, 1);
  const auto log = m.passThrough();
  ASSERT_EQ(log.size(), 1u);
  // Sixteen bytes cover everything that is filled in: two at the start and 7 x 2 for the values.
  EXPECT_EQ(std::vector<uint8_t>(log[0].dataOut.begin(), log[0].dataOut.begin() + 16),
            std::vector<uint8_t>(expected.begin(), expected.begin() + 16));
}

// Some replies arrive with all data sectors first and the 16-byte pieces behind them. VendorF2A2
// weaves these into groups of 528 bytes. The 06 form with a count of 1 is handed on as it came,
// although it has the same total as the FF form with a count of 1.
TEST(CSCSICommander, F2A2RegroupsTheReply) {
  const struct {
    const char* name;
    uint8_t form;
    uint8_t count;
    // Bytes moved by the command, which need not be what the caller receives. The caller gets 1124
    // for each count; the FF form rounds the transfer up to whole sectors, 1536 for one, and the
    // surplus is dropped.
    uint32_t length;
    bool unchanged;
  } cases[] = {
      {"06 form, one", 0, 1, 1124, true}, {"06 form, two", 0, 2, 2248, false}, {"FF form, one", 1, 1, 1536, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CommanderMachine m;
    std::string data;
    std::vector<uint8_t> reply(k.length);
    for (uint32_t i = 0; i < k.length; ++i) {
      // i * 7 alone repeats every 256 bytes. Adding i / 256 shifts each stretch, so a sector taken
      // from the wrong place gives different bytes.
      reply[i] = static_cast<uint8_t>(i * 7 + i / 256);
      // Two digits, a space and the terminating zero: exactly four characters.
      char b[4];
      std::snprintf(b, sizeof b, "%02X ", reply[i]);
      data += b;
    }
    sim::Drive& d = *m.machine->drive(1);
    d.spec().sections["sdk"]["answers"] =
        nlohmann::json::array({{{"cdb", k.form ? "FF 01 FF" : "06 F2 A2"}, {"data", data}}});
    m.machine->save(d);
    CSCSICommander c('F', nullptr, 0);
    const uint32_t total = k.count * 1124u;
    // Sized by what the caller is to receive, not by the transfer. For the FF form the device
    // moves 412 bytes more than fit here, so the method must not read straight into it.
    std::vector<uint8_t> out(total, 0xEE);
    ASSERT_EQ(c.VendorF2A2(k.form, out.data(), k.count), 0);
    EXPECT_EQ(m.passThrough().back().transferLength, k.length);
    std::vector<uint8_t> expected(total);
    if (k.unchanged) {
      expected.assign(reply.begin(), reply.begin() + total);
    } else {
      // 528-byte groups: 512 data bytes, then 16 bytes from the reply's tail; the rest as is.
      const uint32_t groups = total / 528;
      // A total of 1124 gives 2 groups with 68 bytes over; 2248 gives 4 groups with 136 over.
      for (uint32_t j = 0; j < groups; ++j) {
        std::copy_n(reply.begin() + 512 * j, 512, expected.begin() + 528 * j);
        // The pieces are the last 16 x groups bytes before total, counted from total and not from
        // the end of the transfer. For the FF form with a total of 1124 they start at 1092 and
        // 1108, although the reply goes on to 1536.
        std::copy_n(reply.begin() + total - 16 * (groups - j), 16, expected.begin() + 528 * j + 512);
      }
      // What remains lies between the data sectors and the 16-byte pieces: for 1124 these are the
      // 68 bytes from 1024 to 1091, which go behind the two groups at 1056.
      std::copy_n(reply.begin() + 512 * groups, total % 528, expected.begin() + 528 * groups);
    }
    EXPECT_EQ(out, expected);
  }
}

// VendorA0Flag reads a flag out of a 32-byte reply and has 2 as its failure value, so a caller
// must not treat it as a plain true or false. VendorF2A1 either sends the caller's pair or changes
// it in place, depending on its second argument.
TEST(CSCSICommander, A0FlagAndF2A1Pair) {
  CommanderMachine m;
  sim::Drive& d = *m.machine->drive(1);
  std::vector<uint8_t> ff(32, 0), six(32, 0);
  // The two forms keep the flag at different places: byte 30 of the FF reply, where 0x03 gives 1,
  // and byte 3 of the 06 reply, where 0x02 gives 0.
  ff[30] = 0x03;
  six[3] = 0x02;
  // The 06 command has two answers. The first is good for one use because of its count of 1, so
  // the second call meets the failing one and returns 2.
  d.spec().sections["sdk"]["answers"] = nlohmann::json::array({{{"cdb", "FF A0"}, {"data", hexOf(ff)}},
                                                               {{"cdb", "06 A0"}, {"data", hexOf(six)}, {"count", 1}},
                                                               {{"cdb", "06 A0"}, {"status", 2}}});
  m.machine->save(d);
  CSCSICommander c('F', nullptr, 0);
  EXPECT_EQ(c.VendorA0Flag(1), 1);
  EXPECT_EQ(c.VendorA0Flag(0), 0);
  EXPECT_EQ(c.VendorA0Flag(0), 2);
  const struct {
    uint32_t m;
    // The third argument decides what is added to the second byte: 25 when it is 1, giving 33, and
    // 0x75 when it is 0, giving 125. The first byte grows by 0x23 in both cases, from 7 to 42.
    uint8_t second;
  } pairs[] = {{1, 8 + 25}, {0, 8 + 0x75}};
  for (const auto& p : pairs) {
    // Set up anew in each pass, because the call changes it.
    uint8_t pair[2] = {7, 8};
    c.VendorF2A1(0, 0, p.m, pair);
    EXPECT_EQ(pair[0], 7 + 0x23);
    EXPECT_EQ(pair[1], p.second);
  }
  uint8_t pair[2] = {7, 8};
  c.VendorF2A1(0, 1, 0, pair);  // k set: the pair is sent, not changed
  EXPECT_EQ(pair[0], 7);
}

namespace {

// The machine's own answers of the sector commands, each a whole sector.
nlohmann::json sectorAnswers() {
  nlohmann::json a = nlohmann::json::array();
  // Has neither status nor data: the write simply succeeds.
  a.push_back(nlohmann::json{{"cdb", "FF 05 01"}});
  // 1024 digits are 512 zero bytes. The answer has to be a whole sector, as a shorter one would
  // make the read fail.
  a.push_back(nlohmann::json{{"cdb", "FF 06 01"}, {"data", std::string(2 * 512, '0')}});
  return a;
}

// A scripted answer of `bytes` bytes of 0x5A to the command whose block starts with `cdb`, before
// the machine's own.
void answerWith(sim::Machine& m, const std::string& cdb, size_t bytes) {
  sim::Drive& d = *m.drive(1);
  std::string data;
  // With bytes equal to 0 the text stays empty, which is how the case "INQUIRY of none" gets an
  // answer without data.
  for (size_t i = 0; i < bytes; ++i) data += "5A";
  nlohmann::json answers = nlohmann::json::array();
  answers.push_back(nlohmann::json{{"cdb", cdb}, {"data", data}});
  for (const auto& a : sectorAnswers()) answers.push_back(a);
  // Replaces the whole list, so repeated calls do not pile up answers and the newest one is in
  // force. This is also why the sector answers have to be added again each time.
  d.spec().sections["sdk"]["answers"] = answers;
  m.save(d);
}

}  // namespace

TEST(CSCSICommander, ADataInAnswerShorterThanTheCommandNeedsFails) {
  // A device that moves fewer bytes than a command needs leaves the rest of the caller's buffer
  // as it was: every data-in command fails on it, one byte short, and takes the whole answer.
  CommanderMachine m;
  std::vector<uint8_t> buffer(64 * 1024, 0);
  // Counts the rows that were really tried. The filter below works partly by name, so a change to
  // the table could leave the loop with little to do; the check at the end would then fail.
  size_t checked = 0;
  for (const Row& row : everyCommand()) {
    const std::string name = row.name;
    // The commands whose answer may be shorter are the next test's.
    if (row.direction != 1 || row.length == 0 || row.commands != 1 || name.rfind("Inquiry", 0) == 0 ||
        name.find("Capacity16") != std::string::npos)
      continue;
    SCOPED_TRACE(row.name);
    // hexOf gives three characters per byte, so this is the first six bytes of the block. The
    // zeros filled in by hex are included for rows with a shorter block.
    const std::string cdb = hexOf(hex(row.cdb)).substr(0, 3 * 6);
    CSCSICommander c;
    ASSERT_EQ(c.SetTarget('F', nullptr, 0), 0);
    // One byte less than the transfer length is the smallest shortfall there is, so a check that
    // is off by one shows.
    answerWith(*m.machine, cdb, row.length - 1);
    m.machine->log().clear();
    // Any nonzero result will do, because some methods replace the transport's code by their own.
    EXPECT_NE(row.call(c, buffer.data()), 0);
    answerWith(*m.machine, cdb, row.length);
    // With the full length only the short-answer code is ruled out. The method may still have
    // other reasons to dislike a reply made of 0x5A bytes.
    EXPECT_NE(row.call(c, buffer.data()), CSCSITransport::kDataInShort);
    ++checked;
  }
  EXPECT_GT(checked, 40u);
}

TEST(CSCSICommander, AnswersAsLongAsTheDeviceIsTold) {
  // INQUIRY answers as long as its data is; READ CAPACITY(16) is told 12 bytes; the serial
  // number page needs its header.
  const struct {
    const char* what;
    const char* cdb;
    // The values sit on both sides of each limit: 4 and 3 for the serial number page, 12 and 11
    // for the capacity. READ CAPACITY(10) needs all of its 8 bytes, so 7 are too few.
    size_t bytes;
    std::function<int(CSCSICommander&, uint8_t*)> call;
    int result;
  } cases[] = {
      {"INQUIRY of 36 bytes", "12 00", 36, [](CSCSICommander& c, uint8_t* b) { return c.Inquiry(b); }, 0},
      {"INQUIRY of none", "12 00", 0, [](CSCSICommander& c, uint8_t* b) { return c.Inquiry(b); }, 0},
      {"serial page header", "12 01 80", 4, [](CSCSICommander& c, uint8_t* b) { return c.InquirySerialNumber(b, 255); },
       0},
      {"serial page short of its header", "12 01 80", 3,
       [](CSCSICommander& c, uint8_t* b) { return c.InquirySerialNumber(b, 255); }, CSCSITransport::kDataInShort},
      {"capacity(16) told 12", "9E 10", 12, [](CSCSICommander& c, uint8_t* b) { return c.QueryCapacity16(b); }, 0},
      {"capacity(16) in 11", "9E 10", 11, [](CSCSICommander& c, uint8_t* b) { return c.QueryCapacity16(b); },
       CSCSITransport::kDataInShort},
      {"capacity(16) in 4", "9E 10", 4, [](CSCSICommander& c, uint8_t* b) { return c.ReadCapacity16(b); },
       CSCSITransport::kDataInShort},
      {"capacity(16) of 512 told 12", "9E 10", 12, [](CSCSICommander& c, uint8_t* b) { return c.ReadCapacity16(b); },
       0},
      {"capacity(10) in 7", "25", 7, [](CSCSICommander& c, uint8_t* b) { return c.ReadCapacity10(b); },
       CSCSITransport::kDataInShort},
  };
  CommanderMachine m;
  // The longest transfer among the cases is the 512 bytes of ReadCapacity16.
  std::vector<uint8_t> buffer(512, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the place of the previous case's answer, so one machine serves all the cases.
    answerWith(*m.machine, c.cdb, c.bytes);
    CSCSICommander cmd('F', nullptr, 0);
    EXPECT_EQ(c.call(cmd, buffer.data()), c.result);
  }
}
