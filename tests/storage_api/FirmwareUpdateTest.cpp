// The firmware update of the storage layer on the simulated machine: NVMe drives through the
// Windows firmware requests and the RAID driver's, the maker's "KLU" USB drives through their
// package, the tar tool and the flash-tool library's entry, every other drive through DOWNLOAD
// MICROCODE over SAT; the refusals and failure codes of each entry point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "NvmeDrives.h"
#include "TestMachine.h"
#include "ZipArchive.h"
#include "api/DriveScan.h"
#include "api/FirmwareUpdate.h"
#include "api/StorageApi.h"
#include "cmn/ControllerSdk.h"
#include "cmn/SystemUtil.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/NvmeController.h"
#include "sim/StandIns.h"
#include "sim/UsbBridge.h"

// After the simulator's headers: Qt's keyword macros ("slots") would break them.
#include <QLoggingCategory>

using namespace StorageApi;
using nvmetest::LogCapture;
using testsupport::ScopedMachine;
using testsupport::small;
using testsupport::ZipEntry;
namespace fs = std::filesystem;

namespace {

// The numbers follow the order in which machine() adds the drives, and they serve both as index
// and as the number in the device path.
constexpr uint32_t kNvme = 0;
constexpr uint32_t kSata = 1;
constexpr uint32_t kSatBridge = 2;
constexpr uint32_t kKlu = 3;
constexpr uint32_t kKmu = 4;
constexpr uint32_t kRaidNvme = 5;
constexpr uint32_t kNotMakerKlu = 6;  // a plain SAT bridge whose descriptor says "KLU"
constexpr uint32_t kNvmeSteps = 7;    // an NVMe drive the separate steps may reach (not drive 0)

// Undoubling the escaped backslashes, drivePath(3) gives \\.\PhysicalDrive3.
std::string drivePath(uint32_t n) {
  return "\\\\.\\PhysicalDrive" + std::to_string(n);
}

// One drive for each way an update can take, plus drives that look like one kind and must be
// treated as another. Tests build a new machine from it, so faults and flashed firmware do not
// carry over between them.
void machine(sim::MachineBuilder& b) {
  b.addDrive(small(sim::presets::nvmeSsd(kNvme)));
  b.addDrive(small(sim::presets::sataSystemSsd(kSata)));
  b.addDrive(small(sim::presets::usbBridgedSsd(kSatBridge)));
  // The name has blanks around it; the package tests update this drive successfully, so the match
  // must tolerate them.
  sim::DriveSpec klu = small(sim::presets::makerNvmeBridge(kKlu, "  KLU "));
  testsupport::withFirmwareFlash(klu);
  b.addDrive(klu);
  // The drive gets one partition, and the volume mounted as F: lies on it, so the package update
  // runs on a drive that is in use by a volume.
  b.withLayout(kKlu, {{"", "0x07", 2048, 0}}, false);
  sim::VolumeSpec v;
  v.partitions = {{kKlu, 1}};
  v.mountPoints = {"F:\\"};
  b.withVolume(v);
  b.addDrive(small(sim::presets::makerNvmeBridge(kKmu, "KMU")));
  sim::DriveSpec raid = small(sim::presets::nvmeSsd(kRaidNvme));
  raid.adapterBusType = 8;  // the RAID driver's adapter
  raid.sections["nvme"]["behindRaidDriver"] = true;
  b.addDrive(raid);
  // This drive shares the product name with the KLU drive but not its controller. It takes the
  // package path by its name and is turned down later, when the library is asked to flash it.
  sim::DriveSpec notMaker = small(sim::presets::usbBridgedSsd(kNotMakerKlu));
  notMaker.product = "KLU";
  b.addDrive(notMaker);
  b.addDrive(small(sim::presets::nvmeSsd(kNvmeSteps)));
}

// The requests a drive saw, by control code.
std::vector<sim::CommandRecord> requestsOf(sim::Machine& m, uint32_t drive) {
  // Returns copies in the order of the log, so a test may go on using them while further requests
  // are logged.
  std::vector<sim::CommandRecord> out;
  for (const auto& r : m.log().all())
    if (r.drive == drive) out.push_back(r);
  return out;
}

// Narrows the log by control code first and by drive second; the order of the requests is kept,
// which lets a test compare a whole sequence of pieces.
std::vector<std::string> notesOf(sim::Machine& m, uint32_t drive, uint32_t ioctl) {
  std::vector<std::string> out;
  for (const auto& r : m.log().forIoctl(ioctl))
    if (r.drive == drive) out.push_back(r.note);
  return out;
}

// DOWNLOAD MICROCODE as it reached the drive through SAT ATA PASS-THROUGH (12): features, count,
// LBA low, mid and high. The bridge takes only data whose length the count announces, so the
// count also tells the bytes sent.
struct MicrocodeCommand {
  uint8_t features, count, lbaLow, lbaMid, lbaHigh;
  // Needed with the stream operator below so that whole vectors of commands can be compared by
  // EXPECT_EQ and printed when they differ.
  bool operator==(const MicrocodeCommand& o) const {
    return features == o.features && count == o.count && lbaLow == o.lbaLow && lbaMid == o.lbaMid &&
           lbaHigh == o.lbaHigh;
  }
};

std::ostream& operator<<(std::ostream& os, const MicrocodeCommand& c) {
  // The casts matter: a uint8_t written to a stream comes out as a character, not as a number.
  return os << "{features " << int(c.features) << " count " << int(c.count) << " lba " << int(c.lbaLow) << "/"
            << int(c.lbaMid) << "/" << int(c.lbaHigh) << "}";
}

std::vector<MicrocodeCommand> microcodeCommands(sim::Machine& m, uint32_t drive) {
  std::vector<MicrocodeCommand> out;
  for (const auto& r : requestsOf(m, drive)) {
    const auto& c = r.command;
    // In the 12-byte pass-through command, byte 0 is the SCSI opcode 0xA1 and byte 9 the ATA
    // command, 0x92 for DOWNLOAD MICROCODE. The length is tested first so that byte 9 exists.
    // Commands that the drive failed are listed too, which the failure test relies on when it
    // counts them.
    if (c.size() >= 12 && c[0] == 0xA1 && c[9] == 0x92) out.push_back({c[3], c[4], c[5], c[6], c[7]});
  }
  return out;
}

// Owns the temporary folder in which a test keeps its images and packages. The object must stay
// alive for as long as the paths it returned are used.
class FirmwareFiles {
 public:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / name;
    // The temporary stream closes the file at the end of the statement, so the bytes are on disk
    // when the path is returned. Writing the same name again replaces the old content.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
    return write(name, std::string(bytes.begin(), bytes.end()));
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

// Byte i is i * 7 + 3 cut to eight bits, so the content can be rebuilt for comparison and is not
// the zero that padding uses at the end of an image of 20000 bytes.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// ---- NVMe -------------------------------------------------------------------------------------

TEST(FirmwareUpdate, NvmeDownloadsIntoTheFirstWritableSlotAndActivates) {
  ScopedMachine m(machine);
  FirmwareFiles files;
  // 300000 bytes need three pieces: two of 131072 make 262144, and the remaining 37856 round up to
  // 40960, which is ten times 4096.
  const fs::path image = files.write("fw.bin", sim::makeFirmwareImage("VN7R3C01", 300000));
  sProgress progress;
  LogCapture log;
  EXPECT_EQ(UpdateFirmware(drivePath(kNvme), image.c_str(), &progress), OK);
  EXPECT_EQ(progress.result.load(), OK);
  EXPECT_EQ(progress.finished.load(), 1);
  EXPECT_EQ(progress.total.load(), 100u);
  EXPECT_EQ(progress.current.load(), 100u);
  // Slot 1 is read-only: slot 2; pieces of the drive's largest payload (128 KiB).
  const std::vector<std::string> pieces = {
      "NVMe Firmware Image Download offset 0 size 131072 flags 5",
      "NVMe Firmware Image Download offset 131072 size 131072 flags 1",
      "NVMe Firmware Image Download offset 262144 size 40960 flags 3",  // 37856 bytes, aligned up
  };
  // The flags show the place of a piece: 1 is set in each, 4 is added on the first and 2 on the
  // last, giving 5, 1 and 3.
  EXPECT_EQ(notesOf(*m, kNvme, IOCTL_STORAGE_FIRMWARE_DOWNLOAD), pieces);
  // One Firmware Commit of slot 2 (CDW10 bits 2:0).
  const auto commits = m->log().forIoctl(IOCTL_STORAGE_FIRMWARE_ACTIVATE);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].note.rfind("NVMe Firmware Commit", 0), 0u) << commits[0].note;
  // Command dword 10 occupies bytes 40 to 43, so the record must hold at least 44 bytes. The dword
  // is little-endian, which puts its lowest bits, the slot, in byte 40.
  ASSERT_GE(commits[0].command.size(), 44u);
  EXPECT_EQ(commits[0].command[40] & 7, 2);
  // The new firmware runs after the next power cycle, and a rescan shows it.
  EXPECT_EQ(m->drive(kNvme)->nvme()->firmwareRevision(), "VN7R2B11");
  // Takes the place of the power cycle here: before it the drive still reports the old revision,
  // after it the scan reads the new one.
  m.reopen();
  sDriveInfo info;
  info.index = kNvme;
  ASSERT_EQ(ScanDrive(drivePath(kNvme), info, false, false, nullptr), OK);
  EXPECT_EQ(info.identify.firmware, "VN7R3C01");
}

// Fails one step at a time and checks that the text names that step. The number at the end of each
// text is the Windows error of the failed request, 1117, an I/O device error.
TEST(FirmwareUpdate, NvmeFailuresSetTheirTexts) {
  FirmwareFiles files;
  const fs::path image = files.write("fw.bin", sim::makeFirmwareImage("VN7R3C01", 10000));
  struct Case {
    const char* what;
    uint32_t drive;
    sim::Fault fault;
    const char* text;
  };
  // The control code picks the request and the opcode narrows it down. In NVMe, 0x11 is Firmware
  // Image Download and 0x10 is Firmware Commit, which separates the RAID driver's steps although
  // they share one control code.
  auto fail = [](uint32_t ioctl, int opcode) {
    sim::Fault f;
    f.ioctl = ioctl;
    f.opcode = opcode;
    return f;
  };
  const Case cases[] = {
      {"download", kNvme, fail(IOCTL_STORAGE_FIRMWARE_DOWNLOAD, 0x11), "Failed to transfer file 1117"},
      {"activation", kNvme, fail(IOCTL_STORAGE_FIRMWARE_ACTIVATE, -1), "Failed to active firmware 1117"},
      {"both informations", kRaidNvme, fail(IOCTL_SCSI_MINIPORT, -1), "Failed to get firmware information 1117"},
      {"RAID download", kRaidNvme, fail(IOCTL_SCSI_MINIPORT, 0x11), "Failed to transfer file RST 1117"},
      {"RAID activation", kRaidNvme, fail(IOCTL_SCSI_MINIPORT, 0x10), "Failed to active firmware RST 1117"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A machine for each case, since a fault stays with the drive it was added to and would
    // otherwise disturb the next case.
    ScopedMachine m(machine);
    m->drive(c.drive)->faults().add(c.fault);
    sProgress progress;
    // Whichever step fails, the caller gets the same plain FAIL; only the failure text in the
    // record tells the steps apart.
    EXPECT_EQ(UpdateFirmware(drivePath(c.drive), image.c_str(), &progress), FAIL);
    EXPECT_EQ(progress.result.load(), FAIL);
    EXPECT_EQ(progress.finished.load(), 1);
    EXPECT_EQ(progress.failureText(), c.text);
  }
}

TEST(FirmwareUpdate, NvmeWithoutFirmwareInformationGoesThroughTheRaidDriver) {
  ScopedMachine m(machine);
  FirmwareFiles files;
  const fs::path image = files.write("fw.bin", sim::makeFirmwareImage("VN7R3C01", 10000));
  sProgress progress;
  LogCapture log;
  ASSERT_EQ(UpdateFirmware(drivePath(kRaidNvme), image.c_str(), &progress), OK);
  // The failed information query is what sends the update to the RAID driver, so its log line must
  // be there although the update succeeds.
  EXPECT_TRUE(log.has("GetfwdlInfoQuery failed:"));
  EXPECT_TRUE(log.has("FWTransferFileRST success"));
  EXPECT_TRUE(log.has("FWActivateRST success"));
  EXPECT_EQ(progress.current.load(), 100u);
  // The information requests use the same control code, so only the notes of function 2, the
  // download, and function 3, the activation, are kept.
  std::vector<std::string> firmware;
  for (const auto& n : notesOf(*m, kRaidNvme, IOCTL_SCSI_MINIPORT))
    if (n.rfind("IntelFw function 2", 0) == 0 || n.rfind("IntelFw function 3", 0) == 0) firmware.push_back(n);
  // Pieces of 32 KiB at most: the whole image in one, then the activation.
  ASSERT_EQ(firmware.size(), 2u);
  // 10000 bytes fit in one piece, which is first and last at once, so its flags are 1 + 2 + 4 = 7.
  EXPECT_EQ(firmware[0].rfind("IntelFw function 2 flags 7", 0), 0u) << firmware[0];
  EXPECT_EQ(firmware[1].rfind("IntelFw function 3", 0), 0u) << firmware[1];
  m->drive(kRaidNvme)->nvme()->powerCycle();
  EXPECT_EQ(m->drive(kRaidNvme)->nvme()->firmwareRevision(), "VN7R3C01");
}

TEST(FirmwareUpdate, TransferAndActivateAreSeparateSteps) {
  ScopedMachine m(machine);
  FirmwareFiles files;
  const auto bytes = sim::makeFirmwareImage("VN7R3C01", 10000);
  const fs::path image = files.write("fw.bin", bytes);
  sProgress progress;
  // The transfer reports the slot it wrote through this variable. It starts as 0 so that the 2
  // expected below can only come from the call, and it is then handed to the activation.
  uint8_t slot = 0;
  ASSERT_EQ(TransferFirmware(drivePath(kNvmeSteps), image.c_str(), slot, &progress), OK);
  EXPECT_EQ(slot, 2);
  // The file form counts the transfer as a single unit, unlike the buffer form further down, whose
  // total is the number of bytes.
  EXPECT_EQ(progress.total.load(), 1u);
  EXPECT_EQ(progress.finished.load(), 1);
  // A transfer alone must not activate anything; the commit appears in the log only after the
  // second call.
  EXPECT_EQ(notesOf(*m, kNvmeSteps, IOCTL_STORAGE_FIRMWARE_ACTIVATE).size(), 0u);
  ASSERT_EQ(ActiveFirmware(drivePath(kNvmeSteps), slot, &progress), OK);
  EXPECT_EQ(notesOf(*m, kNvmeSteps, IOCTL_STORAGE_FIRMWARE_ACTIVATE).size(), 1u);
  m->drive(kNvmeSteps)->nvme()->powerCycle();
  EXPECT_EQ(m->drive(kNvmeSteps)->nvme()->firmwareRevision(), "VN7R3C01");

  // The buffer forms: the transfer's total is the size, the update's size + 1.
  const auto second = sim::makeFirmwareImage("VN7R4D02", 9000);
  // Points into the vector, which has to stay alive and unchanged until the last call that takes
  // the buffer.
  const char* buffer = reinterpret_cast<const char*>(second.data());
  // This image is transferred but not activated. The update after it sends the image again and
  // does the activation itself, which is why its total is one more than the 9000 bytes.
  ASSERT_EQ(TransferFirmware(drivePath(kNvmeSteps), buffer, second.size(), slot, &progress), OK);
  EXPECT_EQ(progress.total.load(), 9000u);
  ASSERT_EQ(UpdateFirmware(drivePath(kNvmeSteps), buffer, second.size(), &progress), OK);
  EXPECT_EQ(progress.total.load(), 9001u);
  EXPECT_EQ(progress.result.load(), OK);
  m->drive(kNvmeSteps)->nvme()->powerCycle();
  EXPECT_EQ(m->drive(kNvmeSteps)->nvme()->firmwareRevision(), "VN7R4D02");

  // Other buses have no separate steps.
  for (uint32_t drive : {kSata, kSatBridge, kKlu}) {
    EXPECT_EQ(TransferFirmware(drivePath(drive), image.c_str(), slot, &progress), FAIL) << drive;
    EXPECT_EQ(progress.result.load(), FAIL);
    EXPECT_EQ(ActiveFirmware(drivePath(drive), slot, &progress), FAIL) << drive;
    // The buffer form of the update is refused here as well, although the file form works on the
    // SAT bridge and the KLU drive.
    EXPECT_EQ(UpdateFirmware(drivePath(drive), buffer, second.size(), &progress), FAIL) << drive;
  }
}

TEST(FirmwareUpdate, DriveZeroIsRefusedByTheStepsButNotByTheUpdate) {
  ScopedMachine m(machine);
  FirmwareFiles files;
  const auto bytes = sim::makeFirmwareImage("VN7R3C01", 10000);
  const fs::path image = files.write("fw.bin", bytes);
  const char* buffer = reinterpret_cast<const char*>(bytes.data());
  // A valid slot is passed in so that the refusal can only be due to the drive.
  uint8_t slot = 2;
  sProgress progress;
  LogCapture log;
  // The refusal still finishes the progress record, so a caller waiting on it does not hang.
  EXPECT_EQ(TransferFirmware("\\\\.\\PhysicalDrive0", image.c_str(), slot, &progress), FAIL);
  EXPECT_TRUE(log.has("StorageApi::TransferFirmware does NOT accept \\\\.\\PhysicalDrive0"));
  EXPECT_EQ(progress.finished.load(), 1);
  EXPECT_EQ(TransferFirmware("\\\\.\\PhysicalDrive0", buffer, bytes.size(), slot, &progress), FAIL);
  EXPECT_EQ(ActiveFirmware("\\\\.\\PhysicalDrive0", slot, &progress), FAIL);
  EXPECT_EQ(progress.result.load(), FAIL);
  EXPECT_TRUE(requestsOf(*m, kNvme).empty()) << "the drive was never asked anything";
  // The missing lines about opening the drive show that the path is checked before the device is
  // opened, not after.
  EXPECT_FALSE(log.has("StorageApi::TransferFirmware: Open physical drive"));
  EXPECT_FALSE(log.has("StorageApi::ActiveFirmware: Open physical drive"));

  // The same path is accepted by the full update, which transfers and activates in one call. That
  // is why the test of the separate steps uses drive 7.
  EXPECT_EQ(UpdateFirmware("\\\\.\\PhysicalDrive0", image.c_str(), &progress), OK);
  EXPECT_EQ(notesOf(*m, kNvme, IOCTL_STORAGE_FIRMWARE_ACTIVATE).size(), 1u);
}

// ---- Entry checks -------------------------------------------------------------------------------

TEST(FirmwareUpdate, EntryFailuresGiveTheirCodes) {
  ScopedMachine m(machine);
  FirmwareFiles files;
  const fs::path image = files.write("fw.bin", pattern(4096));
  // The returned code and the record can differ: a drive that cannot be opened returns 4 while the
  // record says FAIL. The SATA drive opens but is refused with no text. Drive 9 does not exist, as
  // the machine ends at 7.
  struct Case {
    const char* what;
    std::string path;
    eRetCode code;
    const char* text;
  } const cases[] = {
      {"SATA", drivePath(kSata), FAIL, ""},
      {"no such drive", drivePath(9), static_cast<eRetCode>(4), "Failed to open device"},
      {"not a physical drive", "\\\\.\\C:", static_cast<eRetCode>(4), "Failed to open device"},
  };
  for (const auto& c : cases) {
    sProgress progress;
    EXPECT_EQ(UpdateFirmware(c.path, image.c_str(), &progress), c.code) << c.what;
    EXPECT_EQ(progress.result.load(), FAIL) << c.what;
    EXPECT_EQ(progress.finished.load(), 1) << c.what;
    EXPECT_EQ(progress.failureText(), c.text) << c.what;
  }
  // The file is a plain 4096-byte image that could be sent as microcode, so the empty list shows
  // that the bus was refused and not the file.
  EXPECT_TRUE(microcodeCommands(*m, kSata).empty());

  // The adapter descriptor cannot be read.
  sim::Fault adapter;
  // The fault hits just the query for the adapter descriptor. Without it the kind of bus is
  // unknown, so the update must stop with code 30 before it picks a way to send the image.
  adapter.ioctl = IOCTL_STORAGE_QUERY_PROPERTY;
  adapter.opcode = 1;  // StorageAdapterProperty
  m->drive(kSatBridge)->faults().add(adapter);
  sProgress progress;
  EXPECT_EQ(UpdateFirmware(drivePath(kSatBridge), image.c_str(), &progress), static_cast<eRetCode>(30));
  EXPECT_EQ(progress.result.load(), FAIL);
  EXPECT_EQ(progress.failureText(), "Failed to get device information");
  EXPECT_TRUE(microcodeCommands(*m, kSatBridge).empty());
}

// With no record there is nowhere to report a result, so the return code is the only answer. The
// overloads taking a file and those taking a buffer are each called, because each is an entry
// point of its own.
TEST(FirmwareUpdate, EveryOperationRefusesANullRecord) {
  ScopedMachine m(machine);
  FirmwareFiles files;
  const fs::path image = files.write("fw.bin", pattern(4096));
  const std::string bytes = pattern(4096);
  uint8_t slot = 2;
  EXPECT_EQ(UpdateFirmware(drivePath(kNvme), image.c_str(), nullptr), INVALID_ARG);
  EXPECT_EQ(UpdateFirmware(drivePath(kNvme), bytes.data(), bytes.size(), nullptr), INVALID_ARG);
  EXPECT_EQ(TransferFirmware(drivePath(kNvme), image.c_str(), slot, nullptr), INVALID_ARG);
  EXPECT_EQ(TransferFirmware(drivePath(kNvme), bytes.data(), bytes.size(), slot, nullptr), INVALID_ARG);
  EXPECT_EQ(ActiveFirmware(drivePath(kNvme), slot, nullptr), INVALID_ARG);
  EXPECT_EQ(UpdateFirmware(drivePath(kSatBridge), image.c_str(), nullptr), INVALID_ARG);
  // The log of the whole machine is checked, not that of one drive, so a request to a bystander
  // would count as well.
  EXPECT_EQ(m->log().size(), 0u) << "nothing was opened";
  // A missing file name is refused too, with the record finished.
  sProgress progress;
  EXPECT_EQ(UpdateFirmware(drivePath(kSatBridge), static_cast<const char*>(nullptr), &progress), INVALID_ARG);
  EXPECT_EQ(progress.result.load(), FAIL);
  EXPECT_EQ(progress.finished.load(), 1);
}

// ---- Microcode ----------------------------------------------------------------------------------

TEST(FirmwareUpdate, MicrocodeGoesInPaddedSegmentsAndIsActivated) {
  ScopedMachine m(machine);
  FirmwareFiles files;
  const std::string code = pattern(20000);
  const fs::path file = files.write("microcode.bin", code);
  sProgress progress;
  // The microcode path reports its steps on standard output, so the text is captured around the
  // call and searched afterwards.
  testing::internal::CaptureStdout();
  EXPECT_EQ(UpdateFirmware(drivePath(kSatBridge), file.c_str(), &progress), OK);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Transfer well"), std::string::npos);
  EXPECT_NE(out.find("Activate well"), std::string::npos);
  // 8192, 8192 and 3616 bytes at block offsets 0, 16 and 32; the last padded to 8 whole blocks.
  const std::vector<MicrocodeCommand> expected = {
      {0x0E, 16, 0, 0, 0},
      {0x0E, 16, 0, 16, 0},
      {0x0E, 8, 0, 32, 0},
      {0x0F, 0, 0, 0, 0},
  };
  // Counts and offsets are in blocks of 512 bytes: 8192 bytes are 16 blocks, and 3616 bytes need
  // 7.06, so 8. The block offset sits in LBA mid, with its upper byte in LBA high. Features 0x0E
  // downloads a segment for later activation, and 0x0F activates what was downloaded and carries
  // no data.
  EXPECT_EQ(microcodeCommands(*m, kSatBridge), expected);
  auto& maint = m->drive(kSatBridge)->ata()->maintenance();
  EXPECT_EQ(maint.activations, 1u);
  // The fill is 480 zero bytes, so the drive ends up with 20480 bytes, 480 more than the file
  // holds.
  std::string padded = code + std::string(4096 - 3616, '\0');
  EXPECT_EQ(std::string(maint.activeMicrocode.begin(), maint.activeMicrocode.end()), padded);
  EXPECT_EQ(progress.result.load(), OK);
  EXPECT_EQ(progress.current.load(), 100u);
  EXPECT_EQ(progress.total.load(), 100u);
}

TEST(FirmwareUpdate, MicrocodeThatCannotBePlacedWholeIsNeverSent) {
  ScopedMachine m(machine);
  FirmwareFiles files;
  const fs::path over = files.write("over.bin", "");
  // Extending an empty file sets its size without writing its content, which keeps the large test
  // files cheap to make.
  ASSERT_EQ(::truncate(over.c_str(), static_cast<off_t>(SystemUtil::kMaxMicrocodeBytes + 1)), 0);
  // The length is given explicitly: two letters, two control bytes and four more characters. This
  // file has the start of a zip archive but no zip extension; the case after it has the extension,
  // in mixed case, and ordinary content.
  const std::string zipHead("PK\x03\x04rest", 8);
  ASSERT_TRUE(testsupport::writeZip(files.dir() / "package.zip", {{"firmware.bin", "x"}}));
  const struct {
    const char* what;
    uint32_t drive;
    fs::path file;
  } cases[] = {
      {"larger than 65535 blocks", kSatBridge, over},
      {"empty", kSatBridge, files.write("empty.bin", "")},
      {"missing", kSatBridge, files.dir() / "none.bin"},
      {"zip signature", kSatBridge, files.write("looks.bin", zipHead)},
      {"zip extension", kSatBridge, files.write("fw.Zip", pattern(4096))},
      {"zip for a KMU drive", kKmu, files.dir() / "package.zip"},
  };
  // The cases share one machine. As each expects an empty list of microcode commands, a command
  // sent by an earlier case would still be found by a later one on the same drive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sProgress progress;
    EXPECT_EQ(UpdateFirmware(drivePath(c.drive), c.file.c_str(), &progress), FAIL);
    EXPECT_EQ(progress.result.load(), FAIL);
    EXPECT_TRUE(microcodeCommands(*m, c.drive).empty());
  }
  // The largest image that fits is sent whole.
  const fs::path largest = files.write("largest.bin", "");
  ASSERT_EQ(::truncate(largest.c_str(), static_cast<off_t>(SystemUtil::kMaxMicrocodeBytes)), 0);
  sProgress progress;
  // Debug messages are switched off for this one update, which sends more than four thousand
  // commands, and the default rules are put back right after it.
  QLoggingCategory::setFilterRules("*.debug=false");
  EXPECT_EQ(UpdateFirmware(drivePath(kSatBridge), largest.c_str(), &progress), OK);
  QLoggingCategory::setFilterRules("");
  const auto sent = microcodeCommands(*m, kSatBridge);
  // 65535 blocks in segments of 16 give 4095 full segments and one of 15, so 4096 downloads and
  // one activation. The ASSERT also guards the index used next.
  ASSERT_EQ(sent.size(), 4096u + 1);
  // The last segment starts at block 4095 * 16 = 65520, which is 0xFFF0: 0xF0 goes to LBA mid and
  // 0xFF to LBA high. It is the highest range that the 16-bit block offset can hold.
  EXPECT_EQ(sent[4095], (MicrocodeCommand{0x0E, 15, 0, 0xF0, 0xFF}));
  // The size is a whole number of blocks, so nothing is added to it.
  EXPECT_EQ(m->drive(kSatBridge)->ata()->maintenance().activeMicrocode.size(), SystemUtil::kMaxMicrocodeBytes);
}

TEST(FirmwareUpdate, FailedSegmentOrActivationFailsTheUpdate) {
  FirmwareFiles files;
  const fs::path file = files.write("microcode.bin", pattern(20000));
  // 20000 bytes make three segments and an activation. Letting one command pass fails the second
  // segment; letting three pass fails the activation.
  for (int failing : {1, 3}) {
    SCOPED_TRACE(failing);
    ScopedMachine m(machine);
    sim::Fault f{sim::Fault::Kind::AtaError};
    f.opcode = 0x92;
    f.after = failing;  // the second segment, or the activation
    m->drive(kSatBridge)->faults().add(f);
    sProgress progress;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UpdateFirmware(drivePath(kSatBridge), file.c_str(), &progress), FAIL);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(failing == 1 ? "Transfer()failed" : "Activate()failed"), std::string::npos) << out;
    EXPECT_EQ(progress.result.load(), FAIL);
    // The failed command is logged as well, so the expected number is the commands let through
    // plus one: 2 or 4.
    EXPECT_EQ(microcodeCommands(*m, kSatBridge).size(), size_t(failing + 1)) << "nothing after the failure";
    // Even when all three segments have arrived, a failed activation must leave the activation
    // count at zero.
    EXPECT_EQ(m->drive(kSatBridge)->ata()->maintenance().activations, 0u);
  }
}

// ---- The maker's USB package drives ----------------------------------------------------------

// The process's temporary folder points into a folder of the test while it lives, so that the
// private unpacking folders can be watched.
class TemporaryFolder {
 public:
  // path_ is built from dir_, which works because dir_ is declared first and members are
  // initialised in the order of their declaration.
  TemporaryFolder() : path_(dir_.path() / "temp") {
    fs::create_directory(path_);
    const char* old = std::getenv("TMPDIR");
    // The value is copied before setenv runs, since changing the variable may invalidate the
    // pointer that getenv returned.
    if (old) old_ = old;
    // Kept apart from the text so that a variable set to an empty value is restored as empty and
    // an unset one is unset again.
    hadOld_ = old != nullptr;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  // Restores the variable first; the members, and with them the folder, are destroyed after this
  // body.
  ~TemporaryFolder() {
    if (hadOld_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  const fs::path& path() const { return path_; }

 private:
  testsupport::TempDir dir_;
  fs::path path_;
  std::string old_;
  bool hadOld_ = false;
};

// Lists files and folders below the root by relative path with forward slashes. The set is sorted,
// so two listings can be compared directly, whatever order the directory was read in.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(e.path().lexically_relative(root).generic_string());
  return out;
}

// The maker's package of firmware `version`: its burner, its flash-information file and the
// firmware package whose code image carries the version.
std::vector<ZipEntry> package(const std::string& version) {
  // The three names are part of the contract with the update: an archive lacking one of them, or
  // holding it empty or as a folder, is refused as incomplete.
  return {{"burner.bin", testsupport::text(testsupport::burnerImage(testsupport::kBurnerMode, 8192))},
          {"flashInfo.csv", testsupport::flashPartsCsv()},
          {"firmware.bin", testsupport::text(testsupport::updatePackage(version))}};
}

// The relinks the drive was asked for: the update's switch to bulk-only transport.
size_t relinks(sim::Machine& m, uint32_t drive) {
  size_t n = 0;
  // The length is tested before the first three command bytes are read, because records of other
  // requests may carry shorter commands or none.
  for (const auto& r : m.log().all())
    if (r.drive == drive && r.command.size() >= 3 && r.command[0] == 0x06 && r.command[1] == 0x00 &&
        r.command[2] == 0xCD)
      ++n;
  return n;
}

TEST(FirmwareUpdate, KluPackageIsUnpackedPrivatelyAndFlashedThroughTheLibrary) {
  sim::VirtualTimeScope time;
  ScopedMachine m(machine);
  // The drive starts on a known version, so the later versions can only come from the updates.
  testsupport::seedAndBoot(*m->drive(kKlu), "KLU1V1R0");
  FirmwareFiles files;
  TemporaryFolder temp;
  // The blank and the percent signs would be split or expanded by a command shell. The name has to
  // reach tar unchanged as one argument.
  const fs::path pkg = files.dir() / "fw 100%PATH%.zip";
  ASSERT_TRUE(testsupport::writeZip(pkg, package("KLU1V2R0")));
  sProgress progress;
  ASSERT_EQ(UpdateFirmware(drivePath(kKlu), pkg.c_str(), &progress), OK) << progress.failureText();
  EXPECT_EQ(progress.result.load(), OK);
  EXPECT_EQ(progress.current.load(), 100u);

  // tar ran once, directly, with the package as one argument and a new folder of our own.
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "tar");
  ASSERT_EQ(runs.size(), 1u);
  // Stops the test here if the number of arguments is wrong, since the four entries are indexed
  // below.
  ASSERT_EQ(runs[0].args.size(), 4u);
  EXPECT_EQ(runs[0].args[0], "-xvf");
  EXPECT_EQ(runs[0].args[1], pkg.string());
  EXPECT_EQ(runs[0].args[2], "-C");
  const fs::path folder = runs[0].args[3];
  // The folder must be a direct child of the temporary folder set up above, with the prefix
  // checked on the next line; that shows it was made for this update.
  EXPECT_EQ(folder.parent_path(), temp.path());
  EXPECT_EQ(folder.filename().string().rfind("qsten2-", 0), 0u);
  // No run of cmd is recorded, which confirms that tar was started without a shell in between.
  EXPECT_TRUE(sim::StandInJournal::runs(m->stateDir(), "cmd").empty());

  // The library's entry flashed the unpacked package: the drive switched to bulk-only transport
  // and booted the new image from its flash.
  EXPECT_EQ(relinks(*m, kKlu), 1u);
  EXPECT_EQ(m->drive(kKlu)->spec().revision, "KLU1V2R0");
  // The folder went with the update; the package's folder holds only the package.
  EXPECT_EQ(tree(temp.path()), std::set<std::string>{});
  // Only the archive itself may be there, so nothing was unpacked beside it.
  EXPECT_EQ(tree(files.dir()), (std::set<std::string>{pkg.filename().string()}));

  // A rescan shows the new version as the controller SDK reads it from the drive.
  sDriveInfo info;
  info.index = kKlu;
  ASSERT_EQ(ScanDrive(drivePath(kKlu), info, false, false, nullptr), OK);
  EXPECT_EQ(info.identify.firmware, "KLU1V2R0");

  // The extension in capitals is the same package.
  const fs::path capitals = files.dir() / "FW.ZIP";
  ASSERT_TRUE(testsupport::writeZip(capitals, package("KLU1V3R0")));
  // The same progress record is used again, so the update must be able to start from a record that
  // is already finished.
  ASSERT_EQ(UpdateFirmware(drivePath(kKlu), capitals.c_str(), &progress), OK);
  ASSERT_EQ(ScanDrive(drivePath(kKlu), info, false, false, nullptr), OK);
  EXPECT_EQ(info.identify.firmware, "KLU1V3R0");
  // Although the drive is a USB drive like the SAT bridge, neither package may have been sent as
  // microcode.
  EXPECT_TRUE(microcodeCommands(*m, kKlu).empty());
  UDV_CloseAPI();
}

TEST(FirmwareUpdate, KluPackageFailuresFlashNothing) {
  FirmwareFiles files;
  // Captures the files by reference and is called while the case table is being filled, so the
  // archives exist before the first case lists the folder.
  auto write = [&files](const std::string& name, const std::vector<ZipEntry>& entries) {
    const fs::path p = files.dir() / name;
    EXPECT_TRUE(testsupport::writeZip(p, entries));
    return p;
  };
  // Takes the list by value and returns the extended copy, so a complete package can be given one
  // extra entry without changing its source.
  auto with = [](std::vector<ZipEntry> entries, const ZipEntry& extra) {
    entries.push_back(extra);
    return entries;
  };
  const fs::path good = write("good.zip", package("1200"));
  const fs::path notZip = files.write("plain.zip", "not an archive");
  const struct {
    const char* what;
    uint32_t drive;
    fs::path file;
    bool tarFails;
    const char* text;
    // Cases that do not name an entry keep the null pointer, and the check of tar's message in the
    // log is skipped for them.
    const char* refusedEntry = nullptr;
  } cases[] = {
      {"the library refuses the drive", kNotMakerKlu, good, false, ""},
      {"a file missing", kKlu, write("missing.zip", {{"burner.bin", "B"}, {"firmware.bin", "1200"}}), false,
       "Firmware package is incomplete"},
      {"an empty file", kKlu, write("empty.zip", {{"burner.bin", ""}, {"flashInfo.csv", "a"}, {"firmware.bin", "1"}}),
       false, "Firmware package is incomplete"},
      {"a folder in place of a file", kKlu,
       write("folder.zip",
             with({{"burner.bin", "B"}, {"firmware.bin", "1"}}, {"flashInfo.csv/", "", ZipEntry::Kind::Folder})),
       false, "Firmware package is incomplete"},
      {"an entry leaving the folder", kKlu, write("dotdot.zip", with(package("1200"), {"..\\evil.bin", "x"})), false,
       "Failed to unpack firmware package", "..\\evil.bin"},
      {"a quote in a name", kKlu, write("quote.zip", with(package("1200"), {"fw\".bin", "x"})), false,
       "Failed to unpack firmware package", "fw\".bin"},
      {"not an archive", kKlu, notZip, false, "Failed to unpack firmware package"},
      {"tar ends with an error", kKlu, good, true, "Failed to unpack firmware package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedMachine m(machine);
    testsupport::seedAndBoot(*m->drive(kKlu), "KLU1V1R0");
    // Read from the drive of the case, which is not always the one that was seeded just above.
    const std::string revision = m->drive(c.drive)->spec().revision;
    TemporaryFolder temp;
    // Makes the simulated tar end with exit code 2 while the archive itself is good, so the
    // failure can only be noticed from the exit code.
    if (c.tarFails) {
      sim::StandInFault f;
      f.tool = "tar";
      f.exitCode = 2;
      sim::addStandInFault(m->stateDir(), f);
    }
    // Taken after the archives were written and before the update, so a leftover beside the
    // package would show as a difference.
    const auto before = tree(files.dir());
    sProgress progress;
    LogCapture log;
    EXPECT_EQ(UpdateFirmware(drivePath(c.drive), c.file.c_str(), &progress), FAIL);
    if (c.refusedEntry) {
      EXPECT_TRUE(log.has(std::string("tar.exe: ") + c.refusedEntry + ": ")) << "tar's refusal is in the log";
    }
    EXPECT_EQ(progress.result.load(), FAIL);
    EXPECT_EQ(progress.finished.load(), 1);
    EXPECT_EQ(progress.failureText(), c.text);
    // One run is expected even for the drive that the library refuses: its product name leads to
    // the package path, and the refusal comes after the unpacking.
    EXPECT_EQ(sim::StandInJournal::runs(m->stateDir(), "tar").size(), 1u);
    // Nothing was flashed, nothing was left or written beside the package or the private folder.
    EXPECT_EQ(m->drive(c.drive)->spec().revision, revision);
    EXPECT_EQ(relinks(*m, c.drive), 0u);
    // The private folder has to be removed on each of these failures too, whether tar failed or
    // the unpacked files were found incomplete.
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(tree(files.dir()), before);
    // A failed package must not fall back to the microcode path, which would send the archive to
    // the drive as if it were an image.
    EXPECT_TRUE(microcodeCommands(*m, c.drive).empty());
  }
}

}  // namespace
