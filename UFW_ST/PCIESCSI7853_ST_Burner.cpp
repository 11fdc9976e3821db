// The 7853 class's way into its burner (PCIESCSI7853_ST.h): back to the ROM code, the raw burner
// image into program RAM in 64 KiB chunks, the jump into it, the wait until the identity shows it,
// the burner load by file name, and the flash ID by handle.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "PCIESCSI7853_ST.h"
#include "USBSCSICmd_ST_Internal.h"
#include "platform/win32.h"

namespace {

// The jump sends its sub-code and target inside the parameter block under 0xD0. The program-RAM
// command uses 0xD1 because its payload goes to the drive as data.
constexpr uint8_t kOpNoData = 0xD0;
constexpr uint8_t kOpDataOut = 0xD1;
constexpr uint8_t kSubJump = 0x02;
constexpr uint8_t kSubProgramRam = 0x12;
constexpr uint8_t kChunkMode = 0;
constexpr uint8_t kAlternativeMode = 2;
constexpr uint8_t kLastChunkMode = 4;
constexpr uint32_t kJumpDataBytes = 512;
constexpr uint32_t kBurnerNameBuffer = 256;
constexpr int kFrameDivisor = 4;

// Waits, in milliseconds.
constexpr DWORD kRomRetryMs = 500;
constexpr DWORD kAfterLoadMs = 200;
constexpr DWORD kBurnerCheckMs = 1000;
constexpr DWORD kAfterRomJumpMs = 1000;
constexpr DWORD kAfterLastChunkMs = 500;
constexpr DWORD kAfterBurnerJumpMs = 5000;

using stcmd::PutU32;

// An empty revision fails on the first character, so index 2 is not read.
bool runsBurner(const char* revision) {
  return revision[0] == 'E' && revision[2] == 'B';
}

bool runsRomCode(const char* revision) {
  return revision[0] == 'E' && revision[2] == 'R';
}

// Closes the file once, on whichever path leaves first.
struct FileCloser {
  // unique_ptr skips its deleter when the pointer is null, so a failed open never reaches fclose.
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// The target travels in one byte, so only its low 8 bits reach the drive. Callers take 0 as
// success.
int PCIESCSI7853_ST::USB_ISPJumpCode(uint32_t target) {
  uint8_t block[UFW_NVME_PARAM_BYTES] = {kSubJump, static_cast<uint8_t>(target)};
  alignas(8) uint8_t zeros[kJumpDataBytes] = {};
  return MyIssueNVMeCmd(block, kOpNoData, kToDrive, zeros, kJumpDataBytes, kVendorTimeout, false);
}

int PCIESCSI7853_ST::USB_ISPProgPRAM(uint8_t* data, uint32_t size, uint8_t alternative, uint8_t last,
                                     uint32_t index) {
  uint8_t mode = kChunkMode;
  uint32_t unit = size;
  if (alternative) mode = kAlternativeMode;
  // The last chunk overrides the alternative mode. It may be shorter than the others, so its
  // offset must count in full chunks: a 512-byte tail at index 3 belongs at 3 x 65536 = 196608,
  // not at 3 x 512 = 1536.
  if (last) {
    mode = kLastChunkMode;
    unit = kIspChunkBytes;
  }
  uint8_t block[UFW_NVME_PARAM_BYTES] = {kSubProgramRam, mode};
  PutU32(block + 4, unit * index);
  PutU32(block + 8, size);
  return MyIssueNVMeCmd(block, kOpDataOut, kToDrive, data, size, kVendorTimeout, false);
}

// Returns 0 only once the identity shows the burner, and 1 on every failure. The whole image is
// read and its size checked before the first chunk goes out, so a bad file leaves program RAM
// untouched.
int PCIESCSI7853_ST::USB_ISPProgPRAM(const char* path) {
  std::unique_ptr<FILE, FileCloser> file(path ? std::fopen(path, "rb") : nullptr);
  if (!file) {
    Log(1, "Can not open MP BIN File: %s successfully \n!", path ? path : "");
    return 1;
  }
  // Both a failed seek and a failed ftell leave -1 here, which the range check below rejects.
  long end = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) end = std::ftell(file.get());
  // The chunk offsets travel in 32 bits: a longer image would wrap them onto its own start.
  if (end < 0 || static_cast<unsigned long>(end) > UINT32_MAX) {
    Log(1, "Failed ! Check FW BIN File size(%s) = 0 \n", path);
    return 1;
  }
  const uint32_t length = static_cast<uint32_t>(end);
  std::rewind(file.get());
  // An empty file still gets one byte, so a null pointer here means only that memory ran out.
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[length ? length : 1]());
  // A short read would send zeros in place of the burner's tail.
  if (!image || length == 0 || std::fread(image.get(), 1, length, file.get()) != length) {
    Log(1, "Reading MP BIN File Failed !!!\n");
    return 1;
  }
  file.reset();
  if (length % kPageBytes != 0) {
    Log(1, "BIN File size must be multiple of 512 bytes !!!\n");
    return 1;
  }
  // A 100 KiB image has 200 sectors: one full chunk of 128, then a rest of 72 sent after the loop.
  const uint32_t sectors = length / kPageBytes;
  const uint32_t loops = sectors / kIspChunkSectors;
  const uint32_t rest = sectors % kIspChunkSectors;
  Log(1, "ISP Program Burner:  (Bin No Header)\n");
  Log(1, "Burner Code Size= %d bytes. loop=%d, remin.=%d\n", static_cast<int>(length), static_cast<int>(loops),
      static_cast<int>(rest));
  for (uint32_t i = 0; i < loops; ++i) {
    // A chunk the ROM code would refuse for want of the key is not sent.
    if (SetAPKey() != 0) return 1;
    // Exactly one chunk carries the last mark: the final full one when nothing remains, otherwise
    // the remainder below.
    const bool last = rest == 0 && i + 1 == loops;
    if (USB_ISPProgPRAM(image.get() + size_t{i} * kIspChunkBytes, kIspChunkBytes, 0, last ? 1 : 0, i) != 0) {
      Log(1, "ISP Program Burner Code Failed_loop:%d !!\n", static_cast<int>(i));
      return 1;
    }
    Log(1, "%d done\n", static_cast<int>(i));
  }
  if (rest != 0) {
    if (SetAPKey() != 0) return 1;
    if (USB_ISPProgPRAM(image.get() + size_t{loops} * kIspChunkBytes, rest * kPageBytes, 0, 1, loops) != 0) {
      Log(1, "ISP Program Burner Code Failed_lasted !!\n");
      return 1;
    }
    Log(1, "last part done\n");
  }
  Log(1, "ISP Prog Burner Code OK.\n");
  image.reset();
  Sleep(kAfterLastChunkMs);
  // A refused key ends the load here, while Dev_InitDrive ignores the result of its own SetAPKey
  // calls.
  if (SetAPKey() != 0) return 1;
  if (USB_ISPJumpCode(kIspJumpBurner) != 0) {
    Log(1, "Failed! Jump to burner mode fail !!\n");
    return 1;
  }
  Log(1, "ISP Jump ok.\n");
  Sleep(kAfterBurnerJumpMs);
  alignas(8) uint8_t identify[kIdentifyBytes];
  if (IdentifyController(identify, kIdentifyBytes) == 0) Log(1, "FW Version %s\n", FWVersionText);
  // The identity above serves only the log. This second one decides, and its failure fails the
  // load even though the jump was accepted.
  if (IdentifyController(identify, kIdentifyBytes) != 0) return 1;
  Log(1, "FW Version %s\n", FWVersionText);
  if (FWVersionText[2] == 'B') return 0;
  Log(1, "Not successfully running on Burner Code Now !\n");
  return 1;
}

// Returns 0 when the ROM code answers and 2 when the tries run out; both flags are ignored. Each
// try reads the identity before it jumps, so a drive already in ROM code is not jumped again. A
// jump made on the last try is seen only by a further call, such as the retry loop in
// Dev_InitDrive makes.
int PCIESCSI7853_ST::USB_JumpBackISP(bool, bool) {
  SetAPKey();
  alignas(8) uint8_t identify[kIdentifyBytes];
  for (int i = 0; i < kJumpBackTries; ++i) {
    // A revision left from an earlier identity must not pass for the ROM code.
    const bool identified = IdentifyController(identify, kIdentifyBytes) == 0;
    Log(1, "FW Version %s\n", FWVersionText);
    if (identified && runsRomCode(FWVersionText)) return 0;
    const int result = USB_ISPJumpCode(kIspJumpRom);
    if (result != 0) {
      Log(1, "Force to Boot fail %d\n", result);
      // No jump was accepted, so the next try starts without the restart wait.
      continue;
    }
    Sleep(kAfterRomJumpMs);
  }
  return 2;
}

// Returns 1 on success and 0 on failure, the reverse of USB_ISPProgPRAM and USB_JumpBackISP.
int PCIESCSI7853_ST::Dev_InitDrive(const char* path) {
  InitFlashInfoBuf(nullptr, nullptr, 0, kFrameDivisor);
  alignas(8) uint8_t identify[kIdentifyBytes];
  if (IdentifyController(identify, kIdentifyBytes) != 0) {
    Log(1, "Identify fail\n");
    return 0;
  }
  Log(1, "FW Version %s\n", FWVersionText);
  SetAPKey();
  // Any path starting with "NA" leaves the running code in place, a file called "NAND.bin"
  // included. A null path does not count.
  const bool keepRunningCode = path && path[0] == 'N' && path[1] == 'A';
  if (!keepRunningCode) {
    if (IdentifyController(identify, kIdentifyBytes) != 0) {
      Log(1, "Identify fail\n");
      return 0;
    }
    Log(1, "FW Version %s\n", FWVersionText);
    // A burner that already runs is kept, and the path is then not opened at all.
    if (!runsBurner(FWVersionText)) {
      bool inRom = false;
      for (int i = 0; i < kRomJumpTries && !inRom; ++i) {
        inRom = USB_JumpBackISP(true, false) == 0;
        if (!inRom) {
          Log(1, "### Err: Can't jump to ROM code\n");
          Sleep(kRomRetryMs);
        }
      }
      if (!inRom) {
        Log(1, "### Err: Can't jump to ROM code\n");
        return 0;
      }
      SetAPKey();
      if (USB_ISPProgPRAM(path) != 0) {
        Log(1, "### Err: ISP program fail\n");
        return 0;
      }
      Sleep(kAfterLoadMs);
      Log(1, "Jump ISP Pass!\n");
      SetAPKey();
    }
    bool inBurner = false;
    // The wait follows only a failed check, so a burner that is already up passes without delay.
    for (int i = 0; i < kBurnerChecks && !inBurner; ++i) {
      if (IdentifyController(identify, kIdentifyBytes) == 0) {
        Log(1, "FW Version %s\n", FWVersionText);
        inBurner = FWVersionText[2] == 'B';
      }
      if (!inBurner) Sleep(kBurnerCheckMs);
    }
    if (!inBurner) {
      Log(1, "### Err: Can not switch bruner\n");
      return 0;
    }
  }
  // The earlier sequencer object goes as the new one takes its place.
  SetSQLCmd(CreateSQLCmd(this, GetFH(), _eccBufferAddr, _dataBufferAddr));
  return 1;
}

// The first and third parameters are ignored. With no path, the burner name is looked up from the
// flash parameters; it lives in a local buffer that lasts through the Dev_InitDrive call, and the
// firmware name is dropped.
bool PCIESCSI7853_ST::InitAccessKey(uint8_t, const char* path, uint32_t) {
  char burnerName[kBurnerNameBuffer] = {};
  char firmwareName[kBurnerNameBuffer] = {};
  if (!path) {
    GetBurnerFileNames(GetFH(), burnerName, firmwareName);
    path = burnerName;
  }
  return Dev_InitDrive(path) != 0;
}

int PCIESCSI7853_ST::Dev_GetFlashID(uint8_t* buffer) {
  return NT_GetFlashExtendID(true, GetHandle(), 0, buffer, 0, 0, 0);
}
