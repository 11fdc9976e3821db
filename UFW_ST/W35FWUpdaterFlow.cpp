// The USB firmware update's flow: the three files, the switch to bulk-only transport, the boot
// code and the burner, the read-retry tables, the code write and the final info block; and the
// clear of one info-block field by drive letter.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CuvsISP7871.h"
#include "FH_Paramater.h"
#include "GlobalInfo.h"
#include "SortingManager.h"
#include "UFWCheck.h"
#include "USBSCSI7871_ST.h"
#include "UpdateDeviceContext.h"
#include "W35FWUpdater.h"
#include "platform/win32.h"

namespace {

constexpr uint32_t kVersionPageBytes = USBSCSI7871_ST::kVersionPageBytes;
constexpr uint32_t kFlashIdBytes = 512;
constexpr uint32_t kBotSwitchAt = 247;     // version page: non-zero while the drive is not on BOT
constexpr uint32_t kClearedAt = 1331;      // info block: cleared on every write of the update
constexpr uint32_t kBotSelectorAt = 1524;  // info block: 33h asks for BOT after the next relink
constexpr uint8_t kBotSelector = 0x33;
constexpr uint32_t kFieldAt = 2480;  // info block: the field ClearInfoBlockField clears
constexpr uint32_t kFieldBytes = 4;
constexpr uint8_t kAccessByHandle = 1;
constexpr int kRelinkType = 2;
constexpr uint32_t kApLdpcAt = 223;
constexpr uint8_t kApLdpc3D = 0x10;
constexpr uint32_t kApClockAt = 77;
constexpr DWORD kBeforeFinalJumpMs = 1000;
constexpr DWORD kAfterFlushMs = 2000;
// The code image names its version at bytes 16-25 (text, ended early by NUL, CR or LF); the
// firmware names the version it runs at bytes 410-417 of its system information (space-padded).
constexpr uint32_t kImageVersionAt = 16;
constexpr uint32_t kImageVersionChars = 10;
constexpr uint32_t kRunningVersionAt = 410;
constexpr uint32_t kRunningVersionChars = 8;
constexpr uint32_t kSystemInfoBytes = 4096;
// What the code write's retry-record page holds (and what the update's two record areas hold:
// 350 bytes a logical CE in 16384).
constexpr int kMaxHynixLogicalCEs = 40;

// Opens `path`, takes its length and reads it whole into a new array: 0, or the code of the step
// that failed. A read that yields fewer bytes than the length counts as one that yields none: the
// array is not cleared, so its tail would reach the drive.
int readWholeFile(const char* path, uint8_t*& data, uint32_t& length, int notFound, int noLength, int noBytes) {
  FILE* f = nullptr;
  if (!path || fopen_s(&f, path, "rb") != 0 || !f) return notFound;
  long end = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
  // Windows' long holds 31 bits: there ftell cannot give the length of a file of 2 GiB or more,
  // and here such a file is refused alike.
  if (end < 0 || end > INT32_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return noLength;
  }
  const uint32_t size = static_cast<uint32_t>(end);
  delete[] data;
  data = new uint8_t[size == 0 ? 1 : size];
  const size_t got = size == 0 ? 0 : std::fread(data, 1, size, f);
  std::fclose(f);
  if (got == 0 || got != size) return noBytes;
  length = size;
  return 0;
}

bool allZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The flow's result for the code write's.
int codeWriteResult(int r) {
  using namespace GlobalInfo;
  switch (r) {
    case 0:
      return Success;
    case 1:
      return FirmwareFileNotFound;
    case 2:
      return FirmwareAllocationFailed;
    case 3:
      return FirmwareSizeUnknown;
    case 4:
      return FirmwareIdPageMissing;
    case 5:
      return FirmwarePadPageMissing;
    case 6:
      return FirmwareHynixTableFailed;
    case 7:
      return FirmwareBlocksNotFound;
    case 8:
      return FirmwareEraseFailed;
    case 9:
      return CodePointerWriteFailed;
    case 10:
      return PerformanceInitFailed;
    default:
      return CodeWriteFailed;
  }
}

std::string imageVersion(const uint8_t* image, uint32_t length) {
  std::string v;
  for (uint32_t i = kImageVersionAt; i < kImageVersionAt + kImageVersionChars && i < length; ++i) {
    const char ch = static_cast<char>(image[i]);
    if (ch == 0 || ch == '\r' || ch == '\n') break;
    v += ch;
  }
  return v;
}

std::string trimmedRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

}  // namespace

bool W35FWUpdater::ReadRunningVersion(std::string& running) {
  std::vector<uint8_t> page(kSystemInfoBytes, 0);
  if (pUSBCmd->NT_ReadSystemInfo(kAccessByHandle, pUSBCmd->GetHandle(), 0, 0, page.data(), nullptr) != 0) {
    Log("The running firmware's version does not read\n");
    return false;
  }
  running = trimmedRight(std::string(reinterpret_cast<const char*>(&page[kRunningVersionAt]), kRunningVersionChars));
  return true;
}

std::string W35FWUpdater::RunningTextOf(const uint8_t* package, uint32_t length) {
  return trimmedRight(imageVersion(package, length).substr(0, kRunningVersionChars));
}

bool W35FWUpdater::RunsPackageImage(const uint8_t* package, uint32_t length, const std::string& before) {
  std::string running;
  if (!ReadRunningVersion(running)) return false;
  const std::string wanted = RunningTextOf(package, length);
  // The text before the update differed from the package's (the flow refuses a package it cannot
  // tell apart): the same text now is the package's image.
  if (running == wanted && before != wanted) return true;
  // A drive whose new blocks do not boot falls back to an old one: it still runs, on the old code.
  Log(("The drive runs \"" + running + "\", not the package's \"" + wanted + "\"\n").c_str());
  return false;
}

int W35FWUpdater::CheckPackage(const uint8_t* package, uint32_t length) {
  uint32_t codeLength = 0;
  std::unique_ptr<uint8_t[]> idPage, padPage;
  const int split = SplitPackage(package, length, codeLength, idPage, padPage);
  if (split != 0) return codeWriteResult(split);
  return CuvsISP7871::CheckCodeImage(package, codeLength) == 0 ? 0 : codeWriteResult(kNoCodeLength);
}

int W35FWUpdater::UpdateFw(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath) {
  using namespace GlobalInfo;
  OpenCommandObject(drive);
  uint32_t burnerLength = 0, firmwareLength = 0, csvLength = 0;
  if (int r = readWholeFile(burnerPath, pBurnerBuffer, burnerLength, BurnerFileNotFound, BurnerFileLengthFailed,
                            BurnerFileReadFailed))
    return r;
  if (int r = readWholeFile(firmwarePath, pFWBuffer, firmwareLength, FirmwareFileNotFound, FirmwareFileLengthFailed,
                            FirmwareFileReadFailed))
    return r;
  if (int r = readWholeFile(csvPath, pFlashInfoBuffer, csvLength, CsvFileNotFound, CsvFileLengthFailed,
                            CsvFileReadFailed))
    return r;
  // A package the code write would refuse is refused here, before the drive leaves its firmware
  // and its banking blocks are erased.
  if (int r = CheckPackage(pFWBuffer, firmwareLength)) return r;
  if (RunningMode != FwMode) return NotFirmwareMode;
  // The drive names the version it runs in fewer characters than an image's version holds: where
  // that text is the package's already, nothing the drive says afterwards can tell the package's
  // image from the one it runs now, and the update is refused before anything changes.
  std::string before;
  if (!ReadRunningVersion(before)) return VersionPageReadFailed;
  if (before == RunningTextOf(pFWBuffer, firmwareLength)) {
    Log(("The drive's version text \"" + before + "\" cannot tell the package's image from its own\n").c_str());
    return CodeWriteFailed;
  }

  std::vector<uint8_t> info(kInfoBlockBytes, 0), version(kVersionPageBytes, 0);
  if (pUSBCmd->NT_ReadAllInfo(kAccessByHandle, pUSBCmd->GetHandle(), 0, 0, info.data(), nullptr) != 0)
    return InfoBlockReadFailed;
  if (pUSBCmd->NT_ReadVersionPage_All(kAccessByHandle, pUSBCmd->GetHandle(), 0, 0, version.data(), nullptr) != 0)
    return VersionPageReadFailed;
  if (version[kBotSwitchAt] != 0) {
    info[kClearedAt] = 0;
    info[kBotSelectorAt] = kBotSelector;
    if (pUSBCmd->NT_WriteInfoBlock(kAccessByHandle, pUSBCmd->GetHandle(), 0, info.data()) != 0)
      return InfoBlockWriteFailed;
    std::fill(info.begin(), info.end(), 0);
    if (pUSBCmd->NT_ReadAllInfo(kAccessByHandle, pUSBCmd->GetHandle(), 0, 0, info.data(), nullptr) != 0)
      return InfoBlockReadFailed;
    if (info[kBotSelectorAt] != kBotSelector) return BotSelectorNotKept;
    if (uvsReLink(kRelinkType) != 0) return RelinkFailed;
    std::fill(version.begin(), version.end(), 0);
    if (pUSBCmd->NT_ReadVersionPage_All(kAccessByHandle, pUSBCmd->GetHandle(), 0, 0, version.data(), nullptr) != 0)
      return VersionPageReadFailed;
    if (version[kBotSwitchAt] != 0) return BotSwitchStillAsked;
  }
  if (jumpBackToBootcode() != 0) return JumpToBootCodeFailed;

  pUSBCmd->InitFlashInfoBuf("", reinterpret_cast<const char*>(pFlashInfoBuffer), csvLength, 2);
  pFH = pUSBCmd->GetFH();
  if (!UFW_CHECK(pFH != nullptr)) return FlashIdEmpty;
  uint8_t flashId[kFlashIdBytes] = {};
  pUSBCmd->NT_GetFlashExtendID(true, pUSBCmd->GetHandle(), 0, flashId, 0, 0, 0);
  if (allZero(flashId, 5) && allZero(flashId + 32, 5)) return FlashIdEmpty;

  pISP = new CuvsISP7871(pUSBCmd, 2);
  pISP->init(pUSBCmd, 2);
  RunningMode = Get_Running_Mode_7871();
  if (RunningMode == BurnerMode) {
    if (jumpBackToBootcode() != 0) return JumpToBootCodeFailed;
  } else if (RunningMode != BootCodeMode) {
    return UnexpectedMode;
  }
  if (pISP->loadBurner(pBurnerBuffer, burnerLength) != 0) return BurnerLoadFailed;
  pISP->init(pUSBCmd, 2);
  RunningMode = Get_Running_Mode_7871();

  if (!pSortingMgr) {
    pSortingMgr = new SortingManager();
    pSortingMgr->Init(pFH, 2);
  }
  pUSBCmd->UseSQL(false);

  const uint8_t maker = pFH ? pFH->maker() : 0;
  std::vector<uint8_t> tables(kRetryAreaBytes, 0);
  if (maker == FH_MAKER_HYNIX) {
    // Each logical CE's records go at lce x 50 and lce x 350 of the two areas, and the code
    // write's record page holds 40: more would run past them.
    if (pSortingMgr->GetLogicalCECnt() > kMaxHynixLogicalCEs) {
      Log("More logical CEs than the retry records hold\n");
      return RetryTableD1Failed;
    }
    if (GetSetRetryBuffer(SortingManager::kSelectorD1, tables.data(), false, false) != 0) return RetryTableD1Failed;
    if (GetSetRetryBuffer(SortingManager::kSelectorD3, tables.data(), false, false) != 0) return RetryTableD3Failed;
    for (int channel = 0; channel < pFH->ChannelNumber(); ++channel)
      for (int die = 0; die < pFH->DieNumber; ++die)
        for (int ce = 0; ce < pFH->FlhNumber; ++ce) {
          const int lce = pSortingMgr->GetLogicalCEByPhy(0, ce, die, channel);
          if (lce < 0 || lce >= kMaxHynixLogicalCEs) continue;
          if (uint8_t* d3 = pSortingMgr->GetRetryTable(lce, SortingManager::kSelectorD3)) {
            std::memcpy(RetryTableD3 + lce * CuvsISP7871::kD3RecordBytes, d3 + 2, CuvsISP7871::kD3RecordBytes);
            std::memset(d3, 0, 512);
          }
          if (const uint8_t* d1 = pSortingMgr->GetRetryTable(lce, SortingManager::kSelectorD1))
            std::memcpy(RetryTableD1 + lce * CuvsISP7871::kD1RecordBytes, d1 + 2, CuvsISP7871::kD1RecordBytes);
        }
    std::memcpy(pISP->D1RetryRecords, RetryTableD1, sizeof pISP->D1RetryRecords);
  } else if (maker == FH_MAKER_MICRON) {
    GetSetRetryBuffer(SortingManager::kSelectorD1, tables.data(), false, true);
    GetSetRetryBuffer(SortingManager::kSelectorD3, tables.data(), false, true);
  }

  // A bit that does not read is no set bit: the 3-D frame reads and the AP bit would be asked of
  // a drive that may not have them.
  const int bitA = pISP->uvs7871ReadEfuse(CuvsISP7871::kEfuseBit3DA);
  const int bitB = bitA < 0 ? -1 : pISP->uvs7871ReadEfuse(CuvsISP7871::kEfuseBit3DB);
  if (bitA < 0 || bitB < 0) {
    Log("E-fuse bits of the 3-D frame read do not read\n");
    return BurnerLoadFailed;
  }
  uint8_t* ap = pUSBCmd->Dev_GetApParameter();
  if (bitA && bitB) {
    pUSBCmd->UseSeedTable = 1;
    pISP->FrameRead3D = 1;
    pISP->CalculatePerFrameDummy(CuvsISP7871::kScanEccMode);
    ap[kApLdpcAt] |= kApLdpc3D;
    pUSBCmd->ST_SetGet_Parameter(kAccessByHandle, pUSBCmd->GetHandle(), 0, 1, ap);
  }
  // The scan erases the banking blocks it finds: a record it or the write cannot work from is
  // refused first, with the code that followed the scan (no firmware blocks found with nothing
  // counted, a geometry the write refuses).
  if (pFH->FlhNumber == 0 || pFH->DieNumber == 0 || pFH->Block_Per_Die == 0 || pFH->PagePerBlock == 0) {
    Log("The flash record counts no CE, die, block or page a block\n");
    return FirmwareBlocksNotFound;
  }
  if (pISP->CheckGeometry() != 0) return CodeWriteFailed;
  pISP->GetFWBlock(false, 0, pFH->FlhNumber, 0, pFH->DieNumber, 0, static_cast<int>(pFH->Block_Per_Die));
  // The end check can only tell the package's image by its text: an image the scan did not reach
  // that carries the same text would pass for it should the drive boot that one instead, so it
  // is looked for before anything is erased, and a block that does not read counts as such.
  bool textShared = false;
  if (pISP->FindTextBeyondScan(RunningTextOf(pFWBuffer, firmwareLength), textShared) != 0 || textShared) {
    Log("Another code block may carry the package's version text\n");
    return CodeWriteFailed;
  }
  if (int r = codeWriteResult(Load_FW_7871(pFWBuffer, firmwareLength))) return r;

  ap[kApClockAt] = 0;
  pUSBCmd->ST_Set_Parameter(kAccessByHandle, pUSBCmd->GetHandle(), 0, ap);
  if (maker == FH_MAKER_HYNIX) pUSBCmd->ST_HynixTLC16ModeSwitch(kAccessByHandle, pUSBCmd->GetHandle(), 0, 0);
  Sleep(kBeforeFinalJumpMs);
  pUSBCmd->USB_ISPJumpCode(USBSCSI7871_ST::kJumpFirmware);
  RunningMode = Get_Running_Mode_7871();
  if (RunningMode != FwMode) return NotFirmwareMode;
  if (!RunsPackageImage(pFWBuffer, firmwareLength, before)) return CodeWriteFailed;

  std::fill(info.begin(), info.end(), 0);
  if (pUSBCmd->NT_ReadAllInfo(kAccessByHandle, pUSBCmd->GetHandle(), 0, 0, info.data(), nullptr) != 0)
    return InfoBlockReadFailed;
  info[kClearedAt] = 0;
  info[kBotSelectorAt] = 0;
  if (pFH->bN28A || pFH->bN48R) SetCapacityFields(info.data());
  if (pUSBCmd->NT_WriteInfoBlock(kAccessByHandle, pUSBCmd->GetHandle(), 0, info.data()) != 0)
    return InfoBlockWriteFailed;
  pUSBCmd->SyncCache();
  Sleep(kAfterFlushMs);
  return Success;
}

int W35FWUpdater::ClearInfoBlockField(char letter) {
  using namespace GlobalInfo;
  pDeviceInfo->Desc.letter = letter;
  MakeCommandObject();
  // The device type opened the drive by number; the volume's handle takes its place.
  HANDLE byNumber = pUSBCmd->GetHandle();
  pUSBCmd->MyCloseHandle(&byNumber);
  pUSBCmd->SetHandle(pUSBCmd->MyCreateHandle(static_cast<uint8_t>(letter), false, false));
  RunningMode = Get_Running_Mode_7871();
  if (RunningMode != FwMode) return NotFirmwareMode;
  std::memset(InfoBuffer, 0, sizeof InfoBuffer);
  if (pUSBCmd->NT_ReadAllInfo(kAccessByHandle, pUSBCmd->GetHandle(), 0, 0, InfoBuffer, nullptr) != 0)
    return InfoBlockReadFailed;
  if (allZero(InfoBuffer + kFieldAt, kFieldBytes)) return InfoBlockFieldAlreadyClear;
  std::memset(InfoBuffer + kFieldAt, 0, kFieldBytes);
  if (pUSBCmd->NT_WriteInfoBlock(kAccessByHandle, pUSBCmd->GetHandle(), 0, InfoBuffer) != 0)
    return InfoBlockWriteFailed;
  return Success;
}
