// The 7871 class's burner load from an image the caller holds (the update reads the burner file
// itself), the steps it shares with the load from a file, and the pages the sequencer code write
// takes from the caller.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "PageTemplates.h"
#include "USBSCSI7871_ST.h"

bool USBSCSI7871_ST::RefuseBurnerSize(uint64_t bytes) {
  if (BurnerFitsChunkIndex(bytes)) return false;
  // The wrapped index would overwrite the first chunks with the tail before the jump started it.
  Log(1, "ISP Program Burner:  (Bin No Header)\n");
  Log(1, "Burner Code Size= %llu bytes. loop=%llu, remin.=%llu\n", static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(bytes / kBurnerChunkBytes),
      static_cast<unsigned long long>(bytes % kBurnerChunkBytes));
  Log(1, "ISP Program Burner Code Failed: more than %u chunks of 64 KiB !!\n", kMaxBurnerChunks);
  return true;
}

int USBSCSI7871_ST::USB_ISPProgPRAM(const uint8_t* burner, uint32_t length) {
  // Nothing to program is no burner: reported as done, the jump would start whatever program RAM
  // held before.
  if (!burner || length == 0) {
    Log(1, "ISP Program Burner Code Failed: no burner image (%u bytes) !!\n", length);
    return 1;
  }
  if (RefuseBurnerSize(length)) return 1;
  // The chunk command sends from a writable buffer but only reads it (data out).
  if (ProgramChunks(const_cast<uint8_t*>(burner), length, -1) != 0) return 1;
  Sleep(kBurnerSettleMs);
  return 0;
}

int USBSCSI7871_ST::ProgramChunks(uint8_t* image, uint32_t length, int exMode) {
  const uint32_t loop = length / kBurnerChunkBytes;
  const uint32_t rest = length % kBurnerChunkBytes;
  Log(1, "ISP Program Burner:  (Bin No Header)\n");
  Log(1, "Burner Code Size= %d bytes. loop=%d, remin.=%d\n", static_cast<int>(length), static_cast<int>(loop),
      static_cast<int>(rest));
  const auto send = [&](uint32_t at, uint32_t bytes, bool last, uint32_t index) {
    const uint8_t lastFlag = last ? 1 : 0;
    if (exMode < 0) return USB_ISPProgPRAM(image + at, bytes, 0, lastFlag, static_cast<uint8_t>(index));
    return USB_ISPProgPRAMEx(image + at, bytes, 0, lastFlag, static_cast<uint8_t>(index), static_cast<uint8_t>(exMode));
  };
  for (uint32_t i = 0; i < loop; ++i) {
    if (send(i * kBurnerChunkBytes, kBurnerChunkBytes, rest == 0 && i + 1 == loop, i) != 0) {
      Log(1, "ISP Program Burner Code Failed_loop:%d !!\n", static_cast<int>(i));
      return 1;
    }
    Log(1, "%d done\n", static_cast<int>(i));
  }
  if (rest > 0) {
    if (send(loop * kBurnerChunkBytes, rest, true, loop) != 0) {
      Log(1, "ISP Program Burner Code Failed_lasted !!\n");
      return 1;
    }
    Log(1, "last part done\n");
  }
  Log(1, "ISP Prog Burner Code OK.\n");
  return 0;
}

bool USBSCSI7871_ST::LeaveForBootCode() {
  if (Get_Running_Mode_7871() == kModeBurner) {
    outputInfo("=====>DETECT IN BURNER, TRY JUMP BOOT");
    if (USB_ISPJumpCode(kJumpBootCode) != 0) {
      Log(1, "JUMP BOOT FAIL");
      return false;
    }
  }
  if (Get_Running_Mode_7871() == kModeFirmware) {
    outputInfo("=====>DETECT IN FW, TRY JUMP BOOT");
    if (USB_ISPJumpCode(kJumpBootCode) != 0) {
      Log(1, "JUMP BOOT FAIL");
      return false;
    }
    // The jump into the burner goes by the stored mode: left at firmware, it would go as a CDB the
    // boot code does not take.
    Get_Running_Mode_7871();
  }
  return true;
}

int USBSCSI7871_ST::StartLoadedBurner(bool storeFailedRead) {
  if (USB_ISPJumpCode(kJumpBurner) != 0) {
    Log(1, "Load burner pass but jump ISP fail..");
    return 0;
  }
  const int mode = Get_Running_Mode_7871();
  if (storeFailedRead) RunningMode = static_cast<uint32_t>(mode);
  switch (mode) {
    case kModeBurner:
      return 1;
    case kModeRmaBurner:
      Log(1, "Load RMA burner pass");
      return 1;
    case kModeFirmwareBurner:
      Log(1, "Load FW burner pass");
      return 1;
    default:
      Log(1, "Load burner pass but jump ISP fail....");
      return 0;
  }
}

int USBSCSI7871_ST::Dev_InitDrive(const uint8_t* burner, uint32_t length) {
  // Nothing below reads the flash record: a flash the database lacks does not stop the load.
  InitFlashInfoBuf(nullptr, nullptr, 0, 1);
  if (!LeaveForBootCode()) return 0;
  // The caller sent the key already; a refusal shows as a failed chunk.
  USB_SetAPKey();
  if (USB_ISPProgPRAM(burner, length) != 0) {
    Log(1, "### Err: ISP program fail\n");
    return 0;
  }
  return StartLoadedBurner(true);
}

bool USBSCSI7871_ST::InitDrive(const uint8_t* burner, uint32_t length) {
  if (USB_SetAPKey() != 0) {
    Log(1, "Send APKey Fail..");
    return false;
  }
  return Dev_InitDrive(burner, length) != 0;
}

void USBSCSI7871_ST::initialContentFromFile(const uint8_t* idPage, const uint8_t* padPage, const uint8_t* hynixTable,
                                            uint32_t hynixLength) {
  if (idPage) std::memcpy(IdPage, idPage, sizeof IdPage);
  if (padPage) std::memcpy(PadPage, padPage, sizeof PadPage);
  if (!hynixTable || hynixLength == 0) return;
  uint8_t* copy = new (std::nothrow) uint8_t[hynixLength];
  if (!copy) {
    Log(1, "Hynix table of %u bytes not kept: out of memory\n", hynixLength);
    return;
  }
  std::memcpy(copy, hynixTable, hynixLength);
  delete[] HynixTable;
  HynixTable = copy;
  HynixTableLength = hynixLength;
}

namespace {

constexpr const char* kIdPageDumpFile = "W35_ID_PAGE_DUMP.bin";
constexpr uint8_t kSubProgramRam = 0x12;
constexpr uint8_t kLastChunk = 4;
constexpr size_t kMpBinIdByteAt = 352;
constexpr uint8_t kMpBinBuildsIdPage = 1;

}  // namespace

int USBSCSI7871_ST::USB_ISPProgPRAMEx(uint8_t* chunk, uint32_t length, uint8_t, uint8_t last, uint8_t index,
                                      uint8_t mode) {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, length / 4, kSubProgramRam);
  block[49] = last ? kLastChunk : 0;
  block[50] = mode;
  block[54] = index;
  return Nvme3PassVenderCmd(block, chunk, length, kDataOut, kBlockTimeout);
}

int USBSCSI7871_ST::ISP_ProgramMPBin(const char* path, uint8_t mode, uint8_t idByte) {
  if (mode == kMpBinBuildsIdPage) {
    alignas(8) uint8_t built[kPageImageBytes];
    BuildIDPage(built, 2, 5, 0);
  }
  long end = -1;
  std::unique_ptr<FILE, int (*)(FILE*)> file = OpenBurnerFile(path, end);
  if (!file) return 1;
  if (end < 0) {
    Log(1, "Failed ! Check FW BIN File size(%s) = 0 \n", path);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(end);
  // The whole image goes out, the ID page and every byte of the file; refused before anything is
  // read when the chunk index cannot reach its end.
  const uint64_t total = size + kIdPageBytes;
  if (RefuseBurnerSize(total)) return 1;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[total]());
  std::unique_ptr<uint8_t[]> content(new (std::nothrow) uint8_t[size + 1]);
  std::rewind(file.get());
  // Nothing read, or a short read that would send zeros in place of the file's tail.
  if (!image || !content || size == 0 || std::fread(content.get(), 1, size, file.get()) != size) {
    Log(1, "Reading MP BIN File Failed !!!\n");
    return 1;
  }
  file.reset();
  IDPage[kMpBinIdByteAt] = idByte;
  std::memcpy(image.get(), IDPage, kIdPageBytes);
  std::memcpy(image.get() + kIdPageBytes, content.get(), size);
  content.reset();
  // A dump that cannot be made does not stop the load.
  if (FILE* dump = std::fopen(kIdPageDumpFile, "wb")) {
    std::fwrite(image.get(), 1, total, dump);
    std::fclose(dump);
  }
  return ProgramChunks(image.get(), static_cast<uint32_t>(total), mode);
}
