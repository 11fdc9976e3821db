// The 7871 class's way into a burner and back (USBSCSI7871_ST.h): the access key, program RAM in
// 64 KiB chunks, the code jumps, the burner load from a file, the flash-ID page in every running
// mode, and the small commands beside them.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "USBSCSI7871_ST.h"
#include "VendorGuardValues.h"

namespace {

constexpr uint8_t kSubKey = 0x00;
// The unnamed namespace in USBSCSI7871_ST_BurnerMemory.cpp holds its own copies of this code and
// of kLastChunk; change both places together, or chunks sent with an extra mode byte stop matching
// those sent from here.
constexpr uint8_t kSubProgramRam = 0x12;
constexpr uint8_t kSubSpare = 0x58;  // 'X'
constexpr uint8_t kSubSystemInfo = 0x80;
constexpr uint8_t kSubFlashIds = 0x90;
// This and kMemoryChunk are separate bits of block byte 49, so they can be combined: the last
// chunk of a memory load carries 2 | 4 = 6.
constexpr uint8_t kLastChunk = 4;
constexpr uint8_t kMemoryChunk = 2;
constexpr uint32_t kParameterBytes = 512;
constexpr size_t kBootIdAt = 384;  // CE 0's ID in the boot code's flash-ID page
constexpr size_t kBootIdBytes = 6;
constexpr size_t kPackedIds = 32;
constexpr size_t kPackedIdBytes = 8;
constexpr size_t kIdRecordBytes = 16;
// A relative name, so the file is looked for in the process's working directory.
constexpr const char* kFakeFlashIdFile = "FAKE_FLASH_ID.bin";

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Not the opposite of allZero: the bytes 98 00 3C fail both tests.
bool noneZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!p[i]) return false;
  return true;
}

// The RDT code packs 32 IDs of 8 bytes; callers read 16-byte records, the first one filled.
void spreadPackedIds(uint8_t* page) {
  // Spreading in place would destroy its own source: record 1 lands on bytes 16 to 23, where
  // packed ID 2 still sits. The page must hold at least 32 * 16 = 512 bytes.
  uint8_t packed[kPackedIds * kPackedIdBytes];
  std::memcpy(packed, page, sizeof packed);
  std::memset(page, 0, USBSCSI7871_ST::kFlashIdBytes);
  for (size_t k = 0; k < kPackedIds; ++k)
    std::memcpy(page + k * kIdRecordBytes, packed + k * kPackedIdBytes, kPackedIdBytes);
  // An empty first record is judged by its first three bytes. Record 1 is moved down and its old
  // place cleared, so that ID appears only once.
  if (allZero(page, 3)) {
    std::memcpy(page, page + kIdRecordBytes, kIdRecordBytes);
    std::memset(page + kIdRecordBytes, 0, kIdRecordBytes);
  }
  // Reached with an empty first record only when record 1 was empty as well. Record 2 is copied,
  // not moved, and only if none of its first three bytes is zero.
  if (allZero(page, 3) && noneZero(page + 2 * kIdRecordBytes, 3))
    std::memcpy(page, page + 2 * kIdRecordBytes, kIdRecordBytes);
}

}  // namespace

// The product is formed in 64 bits so it cannot wrap before the comparison. An image that fills
// the last chunk exactly still fits.
bool USBSCSI7871_ST::BurnerFitsChunkIndex(uint64_t bytes) {
  return bytes <= uint64_t{kMaxBurnerChunks} * kBurnerChunkBytes;
}

int USBSCSI7871_ST::USB_SetAPKey() {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpNoData, 0, kSubKey);
  PutU32(block + 52, vendorguard::kAccessKey);
  return Nvme3PassVenderCmd(block, nullptr, 0, kNoTransfer, kBlockTimeout);
}

// The stored RunningMode picks the transport: firmware takes a 16-byte CDB, every other mode the
// vendor block. The mode is not read here, so a caller must refresh it after an earlier jump, as
// LeaveForBootCode does.
int USBSCSI7871_ST::USB_ISPJumpCode(int target) {
  int result = 0;
  if (RunningMode == static_cast<uint32_t>(kModeFirmware)) {
    const uint8_t cdb[16] = {0x06, 0xB3, static_cast<uint8_t>(target)};
    result = NT_CustomCmd_Phy(GetHandle(), cdb, 16, kNoTransfer, 0, nullptr, kJumpCdbTimeout);
  } else {
    alignas(8) uint8_t block[kBlockBytes];
    StartBlock(block, kOpNoData, 0, kSubJump);
    block[49] = static_cast<uint8_t>(target);
    result = Nvme3PassVenderCmd(block, nullptr, 0, kDataOut, kJumpBlockTimeout);
  }
  // The code the drive jumps to needs a moment before it answers, whatever the jump reported.
  Sleep(kJumpPauseMs);
  return result;
}

// The length goes out in 4-byte units, so a full 64 KiB chunk is announced as 16384. The index
// travels in the single byte 54, which is why callers check the image size before the first chunk.
int USBSCSI7871_ST::USB_ISPProgPRAM(uint8_t* chunk, uint32_t length, uint8_t, uint8_t last, uint8_t index) {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, length / 4, kSubProgramRam);
  block[49] = last ? kLastChunk : 0;
  block[54] = index;
  return Nvme3PassVenderCmd(block, chunk, length, kDataOut, kBlockTimeout);
}

// Shares its subcommand with the program RAM load; the kMemoryChunk bit in byte 49 and the target
// address at byte 56 set it apart.
int USBSCSI7871_ST::USB_ISPProgMEM(uint8_t* chunk, uint32_t length, uint32_t address, uint8_t, uint8_t last,
                                   uint8_t index) {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, length / 4, kSubProgramRam);
  block[49] = static_cast<uint8_t>(kMemoryChunk | (last ? kLastChunk : 0));
  block[54] = index;
  PutU32(block + 56, address);
  return Nvme3PassVenderCmd(block, chunk, length, kDataOut, kBlockTimeout);
}

// The caller owns the returned handle. The size stays -1 if the open or the seek fails, and after
// success the position is at the end of the file, so a caller must rewind before reading.
std::unique_ptr<FILE, int (*)(FILE*)> USBSCSI7871_ST::OpenBurnerFile(const char* path, long& size) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(path ? std::fopen(path, "rb") : nullptr, &std::fclose);
  size = -1;
  if (!file) {
    Log(1, "Can not open MP BIN File: %s successfully \n!", path ? path : "");
    return file;
  }
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  return file;
}

int USBSCSI7871_ST::USB_ISPProgPRAM(const char* path) {
  long end = -1;
  std::unique_ptr<FILE, int (*)(FILE*)> file = OpenBurnerFile(path, end);
  if (!file) return 1;
  // Catches the -1 of a failed seek as well as an empty file, before the value is made unsigned.
  if (end <= 0) {
    Log(1, "Failed ! Check FW BIN File size(%s) = 0 \n", path);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(end);
  // Refused before anything is read or sent.
  if (RefuseBurnerSize(size)) return 1;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[size]());
  std::rewind(file.get());
  // A short read would send zeros in place of the burner's tail.
  if (!image || std::fread(image.get(), 1, size, file.get()) != size) {
    Log(1, "Reading MP BIN File Failed !!!\n");
    return 1;
  }
  file.reset();
  return USB_ISPProgPRAM(image.get(), static_cast<uint32_t>(size));
}

// Returns 1 for success and 0 for failure, the reverse of the programming calls it makes. The
// order matters: the drive is brought to boot code first, then gets the key and the chunks, and
// only a complete load is followed by the jump.
int USBSCSI7871_ST::Dev_InitDrive(const char* path) {
  if (InitFlashInfoBuf(nullptr, nullptr, 0, 1) != 0) {
    Log(1, "InitFlashInfoBuf Fail");
    return 0;
  }
  if (!LeaveForBootCode()) return 0;
  if (USB_SetAPKey() != 0) {
    Log(1, "Send APKey Fail..");
    return 0;
  }
  if (USB_ISPProgPRAM(path) != 0) {
    Log(1, "### Err: ISP program fail\n");
    return 0;
  }
  return StartLoadedBurner(false);
}

bool USBSCSI7871_ST::InitAccessKey(uint8_t, const char* path, uint32_t) {
  // Declared outside the if because path may point into it until Dev_InitDrive returns.
  char name[64] = {};
  if (!path) {
    GetBurnerFileNames(GetFH(), name, nullptr);
    path = name;
  }
  // A refused key ends the attempt before any jump; Dev_InitDrive sends the key again once the
  // drive has left its burner or firmware.
  if (USB_SetAPKey() != 0) {
    Log(1, "Send APKey Fail..");
    return false;
  }
  return Dev_InitDrive(path) != 0;
}

// The layout of the answer depends on the running code, so each mode has its own command and,
// where needed, a rearrangement that puts the first ID at the start of the buffer. The buffer must
// hold kFlashIdBytes.
int USBSCSI7871_ST::NT_GetFlashExtendID(bool, HANDLE handle, char, uint8_t* buffer, uint8_t, uint8_t, uint8_t) {
  if (!buffer) return 1;
  // A maker's test hook: the file stands in for the drive's answer.
  if (FILE* fake = std::fopen(kFakeFlashIdFile, "rb")) {
    const size_t got = std::fread(buffer, 1, kFlashIdBytes, fake);
    std::fclose(fake);
    Log(1, "Warning: flash ID taken from %s (%d bytes), the drive was not asked\n", kFakeFlashIdFile,
        static_cast<int>(got));
    return 0;
  }
  USB_SetAPKey();
  // Refreshes RunningMode, which the switch below reads; a stale value would choose a command
  // meant for other code.
  Get_Running_Mode_7871();
  alignas(8) uint8_t block[kBlockBytes];
  int result = 0;
  switch (RunningMode) {
    case kModeRdt:
      StartBlock(block, kOpDataIn, kFlashIdBytes / 4, kSubFlashIds);
      block[59] = 8;
      result = Nvme3PassVenderCmd(block, buffer, kFlashIdBytes, kDataIn, kBlockTimeout);
      spreadPackedIds(buffer);
      break;
    case kModeBootCode:
      StartBlock(block, kOpDataIn, kFlashIdBytes / 4, kSubSystemInfo);
      result = Nvme3PassVenderCmd(block, buffer, kFlashIdBytes, kDataIn, kBlockTimeout);
      // Only the first six bytes are replaced; the rest of the page stays as the boot code sent
      // it.
      std::memmove(buffer, buffer + kBootIdAt, kBootIdBytes);
      break;
    case kModeFirmware: {
      // The firmware's answer is the whole page: a shorter one would leave the IDs behind it zero.
      const uint8_t cdb[16] = {0x06, 0x56};
      const WholeAnswer whole(*this);
      result = NT_CustomCmd_Phy(handle, cdb, 16, kDataIn, kFlashIdBytes, buffer, _stTimeout);
      break;
    }
    case kModeFirmwareBurner:
    case kModeRmaBurner:
      StartBlock(block, kOpDataIn, kFlashIdBytes / 4, kSubFlashIds);
      result = Nvme3PassVenderCmd(block, buffer, kFlashIdBytes, kDataIn, kBlockTimeout);
      break;
    default: {
      // Same two opening bytes as the firmware CDB, but carried in a zero-filled page of block
      // size.
      alignas(8) uint8_t page[kBlockBytes] = {0x06, 0x56};
      result = Issue512CdbCmd(page, buffer, kFlashIdBytes, kDataIn, _stTimeout);
      break;
    }
  }
  return result;
}

int USBSCSI7871_ST::SetSpareData(uint8_t* data, int32_t length, uint8_t forWrite) {
  // A null pointer is accepted when the length is zero.
  if (length < 0 || (length > 0 && !data)) return 1;
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, static_cast<uint32_t>(length) / 4, kSubSpare);
  block[49] = forWrite ? 0 : 1;
  // The length is given twice: in 4-byte units in the block's header and in bytes here, so 16
  // bytes appear as 4 and 16.
  PutU32(block + 52, static_cast<uint32_t>(length));
  return Nvme3PassVenderCmd(block, data, static_cast<uint32_t>(length), kDataOut, kBlockTimeout);
}

int USBSCSI7871_ST::USB_ReadIspBlock(uint8_t* buffer, uint32_t timeout) {
  if (!buffer) return 1;
  const uint8_t cdb[16] = {0x06, 0xFE, 0x05, 0x00, 0x08, 0x00, 0x00, 0x20};
  return SendCmd(cdb, true, buffer, kBlockBytes, static_cast<int>(timeout));
}

int USBSCSI7871_ST::NT_StartStopUnit(uint8_t eject) {
  // In the SCSI START STOP UNIT command, bit 0 of byte 4 is START and bit 1 is LOEJ: 2 stops and
  // ejects the medium, 3 loads and starts it.
  const uint8_t cdb[16] = {0x1B, 0x00, 0x00, 0x00, static_cast<uint8_t>(eject ? 2 : 3)};
  return NT_CustomCmd_Phy(GetHandle(), cdb, 16, kNoTransfer, 0, nullptr, kInfoCdbTimeout);
}

int USBSCSI7871_ST::ST_SetParameterTunnelled(uint8_t, HANDLE, uint8_t, const uint8_t* parameters) {
  if (!parameters) return 1;
  // The tunnelled CDB fills the first block of the payload, zero-padded, and the parameters follow
  // directly behind it. The caller must supply 512 readable bytes.
  alignas(8) uint8_t data[kBlockBytes + kParameterBytes] = {0x06, 0xF6, 0xBB};
  std::memcpy(data + kBlockBytes, parameters, kParameterBytes);
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, sizeof data / 4, kSubCdbTunnel);
  PutU32(block + 52, sizeof data);
  return Nvme3PassVenderCmd(block, data, sizeof data, kDataOut, kBlockTimeout);
}

// Nothing here checks the running mode or asks for confirmation; the command goes out as soon as
// this is called.
int USBSCSI7871_ST::USB_Erase() {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpNoData, 0, kSubErase);
  block[49] = 1;
  return Nvme3PassVenderCmd(block, nullptr, 0, kNoTransfer, kBlockTimeout);
}
