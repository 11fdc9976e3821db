// Result codes and running modes of the USB firmware update.
#pragma once

namespace GlobalInfo {

// Every value is written out and 4, 24, 25 and 33 to 35 are unassigned, so adding or removing an
// entry leaves the other numbers unchanged.
enum ErrorCode : int {
  Success = 0,
  NotFirmwareMode = 1,
  InfoBlockReadFailed = 2,
  InfoBlockWriteFailed = 3,
  BotSelectorNotKept = 5,
  RelinkFailed = 6,
  JumpToBootCodeFailed = 7,
  BotSwitchStillAsked = 8,
  FlashIdEmpty = 9,
  BurnerLoadFailed = 10,
  UnexpectedMode = 11,
  CodeWriteFailed = 12,
  BurnerFileNotFound = 13,
  FirmwareFileNotFound = 14,
  FirmwareAllocationFailed = 15,
  FirmwareSizeUnknown = 16,
  FirmwareIdPageMissing = 17,
  FirmwarePadPageMissing = 18,
  FirmwareHynixTableFailed = 19,
  // CuvsISP7871 numbers its results separately: uvs7871UpdateFw returns 7 for this case, which
  // here means JumpToBootCodeFailed, so its result has to be mapped, not cast.
  FirmwareBlocksNotFound = 20,
  FirmwareEraseFailed = 21,
  CodePointerWriteFailed = 22,
  PerformanceInitFailed = 23,
  BurnerFileLengthFailed = 26,
  BurnerFileReadFailed = 27,
  FirmwareFileLengthFailed = 28,
  FirmwareFileReadFailed = 29,
  CsvFileNotFound = 30,
  CsvFileLengthFailed = 31,
  CsvFileReadFailed = 32,
  InfoBlockFieldAlreadyClear = 36,
  VersionPageReadFailed = 37,
  RetryTableD1Failed = 38,
  RetryTableD3Failed = 39,
};

// What the drive runs, from its INQUIRY product text.
enum RunningMode : int {
  // Zero is the failure here but Success in ErrorCode; both enums convert silently to int, so a
  // zero test means opposite things.
  GetRunningModeFailed = 0,
  FwNotSupported = 1,
  BootCodeMode = 2,
  BurnerMode = 3,
  FwMode = 4,
  RdtMode = 5,
  FwBurnerMode = 6,
  RmaBurnerMode = 7,
};

}  // namespace GlobalInfo
