// NvmeUtil's firmware requests against the simulated NVMe drive: the slot it picks, the pieces a
// download sends and their flags, activation now or after a power cycle, the same through the
// RAID driver, and drives whose firmware information would break a naive download.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "NvmeDrives.h"
#include "cmn/NvmeUtil.h"

using nvmetest::LogCapture;
using nvmetest::NvmeDrive;
using nvmetest::printed;
using json = nlohmann::json;

namespace {

// A firmware image file the simulated drive accepts, in a temporary folder.
class ImageFile {
 public:
  // The members are initialised in the order they are declared, dir_, path_, image_, so the folder
  // exists before the path is built from it. The two steps in the initialiser list depend on that
  // order.
  explicit ImageFile(const std::string& revision, size_t size)
      : path_((dir_.path() / "firmware.bin").string()), image_(sim::makeFirmwareImage(revision, size)) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before anyone can ask for path().
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(image_.data()), image_.size());
  }
  // Opening the stream creates a file of zero bytes, and image_ stays empty. The braces matter:
  // with round brackets the statement would declare a new variable named path_ instead of opening
  // the file.
  ImageFile() : path_((dir_.path() / "empty.bin").string()) { std::ofstream{path_}; }
  // The pointer belongs to path_, so the ImageFile has to outlive each transfer that is given it.
  const char* path() const { return path_.c_str(); }
  const std::vector<uint8_t>& bytes() const { return image_; }

 private:
  // Declared first so that it is destroyed last and is ready when path_ is initialised; moving it
  // below path_ would read a folder object that is not constructed yet.
  testsupport::TempDir dir_;
  std::string path_;
  std::vector<uint8_t> image_;
};

// The drive's answer to the firmware information request.
_STORAGE_HW_FIRMWARE_INFO infoOf(NvmeDrive& d, uint8_t* slot = nullptr) {
  _STORAGE_HW_FIRMWARE_INFO info{};
  // The slot goes through a local because callers such as FilesItCannotSendAreRefused pass no slot
  // pointer, while the request is still given a valid one.
  uint8_t s = 0;
  // printed() takes the slot line off the test's output, and its returned text is dropped here. A
  // failed query is reported with EXPECT because ASSERT would leave just the lambda, and the
  // caller would go on anyway.
  printed([&] { EXPECT_EQ(NvmeUtil::GetfwdlInfoQuery(d.handle(), &info, true, &s), 1); });
  if (slot) *slot = s;
  return info;
}

// A drive whose driver reports this alignment and largest payload; its controller takes pieces at
// any dword offset (update granularity FFh), so that the driver's numbers are what counts.
json payload(int64_t alignment, int64_t maxSize) {
  // The parameters are 64 bits wide so that the 0xFFFFFFFF case below reaches the JSON as a
  // positive number and not as -1.
  return json{{"fwug", 0xFF},
              {"firmwareInfo", {{"imagePayloadAlignment", alignment}, {"imagePayloadMaxSize", maxSize}}}};
}

TEST(NvmeUtilFirmware, SlotIsTheFirstOneNotReadOnly) {
  struct Case {
    const char* what;
    json nvme;
    int result;
    uint8_t slot;
    std::string out;
  } cases[] = {
      {"slot 1 read-only", json::object(), 1, 2, "[INFO] Slot to do firmware update is 2\n"},
      {"slot 1 writable", {{"slot1ReadOnly", false}}, 1, 1, "[INFO] Slot to do firmware update is 1\n"},
      {"only the read-only slot",
       {{"slots", {"VN7R2B11"}}, {"activeSlot", 1}},
       0,
       0xEE,
       "[WARNING] Novalid slot to do firmware update\n"},
      {"more slots than the answer holds",
       {{"firmwareInfo", {{"slotCount", 9}}}},
       0,
       0xEE,
       "[ERROR] Firmware information reports 9 slots; at most 8 can be read\n"},
  };
  for (const auto& c : cases) {
    NvmeDrive d(c.nvme);
    _STORAGE_HW_FIRMWARE_INFO info{};
    // 0xEE is a marker no drive here would choose. The refusing cases expect to find it again,
    // which shows that a failed query leaves the caller's slot as it was.
    uint8_t slot = 0xEE;
    int result = -1;
    EXPECT_EQ(printed([&] { result = NvmeUtil::GetfwdlInfoQuery(d.handle(), &info, true, &slot); }), c.out) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(slot, c.slot) << c.what;
    // The structure is compared just for successful queries; after a refusal the result, the slot
    // and the printed line are what counts.
    if (result) {
      EXPECT_EQ(info.Version, 56u) << c.what;
      EXPECT_EQ(info.ImagePayloadMaxSize, 131072u) << c.what;
      // Entry 0 describes slot 1. If slot 1 was chosen, its entry must be writable (0); if the
      // choice moved on to slot 2, entry 0 must have been read-only (1).
      EXPECT_EQ(info.Slot[0].ReadOnly, c.slot == 1 ? 0 : 1) << c.what;
    }
  }
}

// A reply cut before its slot entries would read as slot 0, which NVMe has not.
TEST(NvmeUtilFirmware, ShortFirmwareInformationChoosesNoSlot) {
  // A fresh drive for each length keeps one fault from acting on the next case. The lengths go
  // from no reply at all to one that stops short of a usable slot entry.
  for (uint64_t bytes : {0ull, 16ull, 40ull, 60ull}) {
    NvmeDrive d;
    sim::Fault f;
    f.kind = sim::Fault::Kind::ShortReply;
    f.ioctl = IOCTL_STORAGE_FIRMWARE_GET_INFO;
    f.length = bytes;
    f.exactLength = true;
    d.drive().faults().add(f);
    _STORAGE_HW_FIRMWARE_INFO info{};
    // The marker must not be 0: a cut reply taken at face value would give slot 0, and a variable
    // that began at 0 could not show the difference.
    uint8_t slot = 0xEE;
    int result = -1;
    printed([&] { result = NvmeUtil::GetfwdlInfoQuery(d.handle(), &info, true, &slot); });
    EXPECT_EQ(result, 0) << bytes;
    EXPECT_EQ(slot, 0xEE) << bytes;
  }
}

TEST(NvmeUtilFirmware, FileGoesInAlignedPiecesWithFirstAndLastFlags) {
  NvmeDrive d(payload(512, 4096));
  // With pieces of 4096 bytes the image needs three: 4096 + 4096 + 1808. The remainder is sent as
  // 2048, the next multiple of the 512-byte alignment.
  const ImageFile file("VN7R3C01", 10000);
  uint8_t slot = 0;
  _STORAGE_HW_FIRMWARE_INFO info = infoOf(d, &slot);
  StorageApi::sProgress progress;
  LogCapture log;
  ASSERT_EQ(NvmeUtil::FWTransferFile(d.handle(), &info, slot, file.path(), 4, &progress), 1);
  // The flags add up from bits: 1 is in every piece, 4 marks the first and 2 the last, which gives
  // 5, 1 and 3.
  const std::vector<std::string> pieces = {
      "NVMe Firmware Image Download offset 0 size 4096 flags 5",
      "NVMe Firmware Image Download offset 4096 size 4096 flags 1",
      "NVMe Firmware Image Download offset 8192 size 2048 flags 3",  // 1808 bytes, rounded up
  };
  EXPECT_EQ(d.notes(IOCTL_STORAGE_FIRMWARE_DOWNLOAD), pieces);
  // A successful transfer stops at 90 and leaves finished at 0, so a caller cannot take finished
  // as the sign that the download is through; the return value tells that.
  EXPECT_EQ(progress.current.load(), 90u);
  EXPECT_EQ(progress.finished.load(), 0);
  // The requested size is the 4096-byte piece plus the 32-byte download header in front of it:
  // 4128.
  EXPECT_TRUE(log.has("NvmeUtil::FWTransferFile requestedSize: 4128 / fileSize: 10000 / imageBufferLength: 4096"));

  // The third piece fails: progress never moved, the record says FAIL.
  NvmeDrive again(payload(512, 4096));
  sim::Fault third;
  third.ioctl = IOCTL_STORAGE_FIRMWARE_DOWNLOAD;
  third.opcode = 0x11;  // Firmware Image Download
  // Two downloads pass and the next one fails, which for this image is the last piece, after most
  // of the data has been taken.
  third.after = 2;
  again.drive().faults().add(third);
  // The information and the slot are read again because they must describe the drive that is about
  // to be written, not the first one.
  info = infoOf(again, &slot);
  StorageApi::sProgress failed;
  EXPECT_EQ(NvmeUtil::FWTransferFile(again.handle(), &info, slot, file.path(), 4, &failed), 0);
  EXPECT_EQ(failed.current.load(), 0u);
  EXPECT_EQ(failed.result.load(), StorageApi::FAIL);
  // Here failure does finish the record, unlike success above, so that somebody waiting on it is
  // released.
  EXPECT_EQ(failed.finished.load(), 1);
  // 1117 is ERROR_IO_DEVICE, the Windows code for the failed request.
  EXPECT_TRUE(log.has("NvmeUtil::FWTransferFile: download IOCTL failed. ERR_CODE:  1117"));
}

// An image of whole pieces: its last piece ends exactly at the end of the file and still carries
// the last-segment flag, through the Windows request and through the RAID driver.
TEST(NvmeUtilFirmware, ImageOfWholePiecesMarksItsLastPieceLast) {
  // 8192 is exactly two pieces of 4096. No short read announces the end, so a sender that waited
  // for one would give the second piece flags 1 and the drive would not learn that the image is
  // complete.
  const ImageFile file("VN7R3C01", 8192);
  NvmeDrive d(payload(512, 4096));
  uint8_t slot = 0;
  _STORAGE_HW_FIRMWARE_INFO info = infoOf(d, &slot);
  ASSERT_EQ(NvmeUtil::FWTransferFile(d.handle(), &info, slot, file.path(), 4, nullptr), 1);
  EXPECT_EQ(d.notes(IOCTL_STORAGE_FIRMWARE_DOWNLOAD),
            (std::vector<std::string>{"NVMe Firmware Image Download offset 0 size 4096 flags 5",
                                      "NVMe Firmware Image Download offset 4096 size 4096 flags 3"}));

  NvmeDrive raid(json::object(), true);
  ASSERT_EQ(NvmeUtil::FWTransferFileRST(raid.handle(), nullptr, 255, file.path(), 4, nullptr), 1);
  std::vector<std::string> downloads;
  // Information, download and activation share this control code, so the notes are narrowed to
  // function 2, the download. rfind with position 0 is a starts-with test.
  for (const auto& n : raid.notes(IOCTL_SCSI_MINIPORT))
    if (n.rfind("IntelFw function 2", 0) == 0) downloads.push_back(n);
  EXPECT_EQ(downloads, (std::vector<std::string>{"IntelFw function 2 flags 5: NVMe Firmware Image Download",
                                                 "IntelFw function 2 flags 3: NVMe Firmware Image Download"}));
}

TEST(NvmeUtilFirmware, ActivationNowOrAfterAPowerCycle) {
  const ImageFile file("VN7R3C01", 10000);
  {
    // This drive can switch firmware while running, so the new revision is expected straight after
    // FWActivate, with no power cycle in between.
    NvmeDrive d(json{{"activationWithoutReset", true}});
    uint8_t slot = 0;
    _STORAGE_HW_FIRMWARE_INFO info = infoOf(d, &slot);
    ASSERT_EQ(NvmeUtil::FWTransferFile(d.handle(), &info, slot, file.path(), info.ImagePayloadMaxSize, nullptr), 1);
    EXPECT_EQ(NvmeUtil::FWActivate(d.handle(), &info, slot), 1);
    EXPECT_EQ(d.core().firmwareRevision(), "VN7R3C01");
  }
  NvmeDrive d;
  uint8_t slot = 0;
  _STORAGE_HW_FIRMWARE_INFO info = infoOf(d, &slot);
  ASSERT_EQ(NvmeUtil::FWTransferFile(d.handle(), &info, slot, file.path(), info.ImagePayloadMaxSize, nullptr), 1);
  LogCapture log;
  // The result is 1 here as well, although the old revision still runs. The return value means the
  // activation was accepted; the warning in the log is what tells that a power cycle is due.
  EXPECT_EQ(NvmeUtil::FWActivate(d.handle(), &info, slot), 1);
  EXPECT_TRUE(log.has("[WARNING] Firmware update completed. Need power cycle to finish"));
  // Checked before powerCycle() on purpose, since afterwards the two kinds of activation look the
  // same.
  EXPECT_EQ(d.core().firmwareRevision(), "VN7R2B11");
  d.core().powerCycle();
  EXPECT_EQ(d.core().firmwareRevision(), "VN7R3C01");

  // Nothing in slot 3 to activate; no information at all.
  EXPECT_EQ(NvmeUtil::FWActivate(d.handle(), &info, 3), 0);
  EXPECT_EQ(NvmeUtil::FWActivate(d.handle(), nullptr, 2), 0);
  EXPECT_TRUE(log.has("[ERROR] FWActivate: invalid input."));
}

// The refused cases are those where piece arithmetic has no answer: a payload of 0 or one below
// the alignment (2048 / 4096 = 0 whole units) gives an empty piece that would not advance through
// the file, and an alignment of 0 cannot be divided by.
TEST(NvmeUtilFirmware, DrivesWhoseInformationWouldBreakADownloadFailClearly) {
  const ImageFile file("VN7R3C01", 10000);
  struct Case {
    const char* what;
    json nvme;
    int result;
    std::string line;
  } cases[] = {
      {"no largest payload", payload(4096, 0), 0, "the drive reports no image payload size"},
      {"no alignment", payload(0, 131072), 0, "the drive reports no image payload alignment"},
      {"largest payload below the alignment", payload(4096, 2048), 0, "image payload size is below its alignment"},
      // Pieces are whole multiples of the alignment, so none outgrows its buffer or shifts the
      // image: the drive checks the assembled image and takes it.
      {"largest payload not aligned", payload(512, 5000), 1, "imageBufferLength: 4608"},
      {"absurd largest payload", payload(512, 0xFFFFFFFF), 1, "imageBufferLength: 16777216"},
  };
  for (const auto& c : cases) {
    NvmeDrive d(c.nvme);
    uint8_t slot = 0;
    _STORAGE_HW_FIRMWARE_INFO info = infoOf(d, &slot);
    StorageApi::sProgress progress;
    LogCapture log;
    // The caller's size is set as high as it goes, so the piece length comes from the drive's
    // numbers. 5000 rounds down to 9 x 512 = 4608, and 0xFFFFFFFF is held to 16777216 bytes, 16
    // MiB.
    EXPECT_EQ(NvmeUtil::FWTransferFile(d.handle(), &info, slot, file.path(), 0xFFFFFFFF, &progress), c.result)
        << c.what;
    EXPECT_TRUE(log.has(c.line)) << c.what;
    // A refused transfer left no image to commit, so just the accepted cases go on to prove that
    // the drive runs the new revision.
    if (c.result) {
      EXPECT_EQ(NvmeUtil::FWActivate(d.handle(), &info, slot), 1) << c.what;
      d.core().powerCycle();
      EXPECT_EQ(d.core().firmwareRevision(), "VN7R3C01") << c.what;
    }
  }
}

TEST(NvmeUtilFirmware, FilesItCannotSendAreRefused) {
  NvmeDrive d;
  _STORAGE_HW_FIRMWARE_INFO info = infoOf(d);
  testsupport::TempDir dir;
  const std::string huge = (dir.path() / "huge.bin").string();
  { std::ofstream out(huge, std::ios::binary); }
  // The size is 4294967297 bytes, which cut to 32 bits would be 1 and pass for a tiny image. The
  // ll suffix is needed because 4 << 30 does not fit an int.
  ASSERT_EQ(::truncate(huge.c_str(), (4ll << 30) + 1), 0);  // sparse: takes no room
  const ImageFile empty;
  struct Case {
    const char* what;
    std::string path;
    std::string line;
    // Of the three refusals, the empty file alone marks the record finished. For the other two the
    // return value is the sole signal, and a caller that waits on progress would wait on.
    bool failsProgress;
  } cases[] = {
      {"4 GiB and more", huge, "NvmeUtil::FWTransferFile: firmware image file of 4 GiB or more refused", false},
      {"empty", empty.path(), "NvmeUtil::FWTransferFile: file reading return length value 0.", true},
      {"missing", (dir.path() / "none.bin").string(), "NvmeUtil::FWTransferFile: Unable to open file handler.", false},
  };
  for (const auto& c : cases) {
    StorageApi::sProgress progress;
    LogCapture log;
    EXPECT_EQ(NvmeUtil::FWTransferFile(d.handle(), &info, 2, c.path.c_str(), 128, &progress), 0) << c.what;
    EXPECT_TRUE(log.has(c.line)) << c.what;
    EXPECT_EQ(progress.finished.load(), c.failsProgress ? 1 : 0) << c.what;
  }
  // All cases share one drive, so this single count shows that none of them sent a piece.
  EXPECT_EQ(d.count(IOCTL_STORAGE_FIRMWARE_DOWNLOAD), 0u);
}

TEST(NvmeUtilFirmware, BufferFormSendsTheSamePiecesAndLeavesProgressAlone) {
  NvmeDrive d(payload(512, 4096));
  const auto image = sim::makeFirmwareImage("VN7R3C01", 10000);
  uint8_t slot = 0;
  _STORAGE_HW_FIRMWARE_INFO info = infoOf(d, &slot);
  StorageApi::sProgress progress;
  LogCapture log;
  // An empty buffer counts as success with nothing sent, even with a null pointer, whereas an
  // empty file is refused with 0.
  EXPECT_EQ(NvmeUtil::FWTransferFile(d.handle(), &info, slot, nullptr, 0, 4, &progress), 1) << "empty image";
  EXPECT_EQ(d.count(IOCTL_STORAGE_FIRMWARE_DOWNLOAD), 0u);
  ASSERT_EQ(NvmeUtil::FWTransferFile(d.handle(), &info, slot, reinterpret_cast<const char*>(image.data()), image.size(),
                                     4, &progress),
            1);
  const std::vector<std::string> pieces = {
      "NVMe Firmware Image Download offset 0 size 4096 flags 5",
      "NVMe Firmware Image Download offset 4096 size 4096 flags 1",
      "NVMe Firmware Image Download offset 8192 size 2048 flags 3",
  };
  EXPECT_EQ(d.notes(IOCTL_STORAGE_FIRMWARE_DOWNLOAD), pieces);
  // The file form sets 90 after the same pieces; this overload takes the record but leaves its
  // counter where it was.
  EXPECT_EQ(progress.current.load(), 0u);
  EXPECT_TRUE(log.has("NvmeUtil::FWTransferFile DONE"));
  // Changing the caller's copy is enough: the transfer takes the payload size from the structure
  // it is handed, so 0 is refused here too.
  info.ImagePayloadMaxSize = 0;
  EXPECT_EQ(NvmeUtil::FWTransferFile(d.handle(), &info, slot, reinterpret_cast<const char*>(image.data()), image.size(),
                                     4, &progress),
            0);
}

TEST(NvmeUtilFirmware, RaidDriverTakesTheFileAndActivatesAfterAPowerCycle) {
  NvmeDrive d(json::object(), true);
  // Eight bytes receive the start of the driver's answer, two 32-bit fields. Read as one
  // little-endian number, the first field is the low half and the second the high half.
  uint64_t head = 0;
  uint8_t slot = 0;
  // Slot 1 is read-only and slot 2 runs (the driver's ActiveSlot holds its number): slot 3.
  EXPECT_EQ(printed([&] { EXPECT_EQ(NvmeUtil::GetfwdlInfoQueryRST(d.handle(), &head, &slot), 1); }),
            "[INFO] Slot to do firmware update is 3\n");
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(head, 2ull | 24ull << 32);  // Version 2, Size 24

  const ImageFile file("VN7R3C01", 10000);
  StorageApi::sProgress progress;
  // No information and no real slot are passed. Three pieces from 10000 bytes, and two from 8192
  // in the test above, fit a piece of 4096 bytes for the argument 4.
  ASSERT_EQ(NvmeUtil::FWTransferFileRST(d.handle(), nullptr, 255, file.path(), 4, &progress), 1);
  const std::vector<std::string> pieces = {
      "IntelFw function 2 flags 5: NVMe Firmware Image Download",
      "IntelFw function 2 flags 1: NVMe Firmware Image Download",
      "IntelFw function 2 flags 3: NVMe Firmware Image Download",
  };
  std::vector<std::string> downloads;
  for (const auto& n : d.notes(IOCTL_SCSI_MINIPORT))
    if (n.rfind("IntelFw function 2", 0) == 0) downloads.push_back(n);
  EXPECT_EQ(downloads, pieces);
  EXPECT_EQ(progress.current.load(), 90u);

  LogCapture log;
  EXPECT_EQ(NvmeUtil::FWActivateRST(d.handle(), nullptr, 0), 1);
  // The driver's code is 32, not 0, and the call still returns 1: the activation is accepted but
  // takes effect after the power cycle below.
  EXPECT_TRUE(log.has("NvmeUtil::intel_RAID_FW_Request: Header.ReturnCode  32"));
  d.core().powerCycle();
  EXPECT_EQ(d.core().firmwareRevision(), "VN7R3C01");
}

TEST(NvmeUtilFirmware, RaidRequestResultFollowsTheDriversReturnCode) {
  NvmeDrive d(json::object(), true);
  const auto image = sim::makeFirmwareImage("VN7R3C01", 8192);
  // Builds one download request of 4128 bytes: a 32-byte header, then 4096 bytes of the image. The
  // offset must be 0 or 4096, because a full 4096 bytes are copied from there and the image ends
  // at 8192.
  auto piece = [&image](uint64_t offset) {
    std::vector<uint8_t> p(32 + 4096, 0);
    const STORAGE_FIRMWARE_DOWNLOAD_V2 head{2, 32, offset, 4096, 2, {}, 4096, {}};
    std::memcpy(p.data(), &head, 32);
    std::memcpy(p.data() + 32, image.data() + offset, 4096);
    return p;
  };
  // The requests are kept in named vectors because the table below stores calls that use their
  // memory later, when the loop runs.
  auto first = piece(0), second = piece(4096);
  STORAGE_FIRMWARE_ACTIVATE activate{1, 12, 3, {}};
  _INTEL_STORAGE_FIRMWARE_INFO_V2 info{};
  // The caller fills in version and size before the request; the rest of the structure comes back
  // from the driver and is checked after the loop.
  info.Version = 2;
  info.Size = 24;
  // One drive, in this order: the driver's return code for each request and what it makes of it.
  struct Case {
    const char* what;
    // Calls are stored, not results, so each request goes out when the loop reaches it. They
    // capture by reference and therefore see changes made by earlier steps.
    std::function<int()> call;
    int result;
    const char* code;
  } cases[] = {
      {"information", [&] { return intel_RAID_FW_Request(d.handle(), &info, sizeof(info), 1, 1, true); }, 1, " 0"},
      {"activate an empty slot", [&] { return intel_RAID_FW_Request(d.handle(), &activate, 12, 3, 1, false); }, 0,
       " 7"},
      {"first piece", [&] { return intel_RAID_FW_Request(d.handle(), first.data(), 4128, 2, 5, false); }, 1, " 0"},
      {"second piece", [&] { return intel_RAID_FW_Request(d.handle(), second.data(), 4128, 2, 3, false); }, 1, " 0"},
      {"second piece again", [&] { return intel_RAID_FW_Request(d.handle(), second.data(), 4128, 2, 3, false); }, 0,
       " 1"},
      {"activation after a reset",
       [&] {
         // Slot 3 was still empty when the earlier activation was refused. The pieces in between
         // were written to slot 2, so the same structure is now pointed there.
         activate.SlotToActivate = 2;
         return intel_RAID_FW_Request(d.handle(), &activate, 12, 3, 1, false);
       },
       1, " 32"},
  };
  // The order carries state: the last activation works because the two pieces went in before it.
  // Codes 0 and 32 become result 1, codes 1 and 7 become result 0.
  for (const auto& c : cases) {
    // A new capture for each step keeps a return code logged by an earlier request from satisfying
    // the check.
    LogCapture log;
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_TRUE(log.has(std::string("NvmeUtil::intel_RAID_FW_Request: Header.ReturnCode ") + c.code)) << c.what;
  }
  EXPECT_EQ(info.SlotCount, 3) << "the information came back";
  EXPECT_EQ(info.ActiveSlot, 2);
  EXPECT_EQ(info.Slot[0].ReadOnly, 1);
  d.core().powerCycle();
  EXPECT_EQ(d.core().firmwareRevision(), "VN7R3C01");
}

}  // namespace
