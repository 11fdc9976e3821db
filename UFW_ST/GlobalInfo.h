// Result codes of the USB firmware update.
#pragma once

namespace GlobalInfo {

enum ErrorCode : int {
  Success = 0,
  NotFirmwareMode = 1,
  InfoBlockReadFailed = 2,
  InfoBlockWriteFailed = 3,
  BurnerFileNotFound = 13,
  FirmwareFileNotFound = 14,
  BurnerFileLengthFailed = 26,
  FirmwareFileLengthFailed = 28,
  CsvFileNotFound = 30,
  CsvFileLengthFailed = 31,
  InfoBlockFieldAlreadyClear = 36,
};

}  // namespace GlobalInfo
