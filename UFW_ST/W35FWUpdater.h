// The USB firmware update of one drive: one object per call.
#pragma once

#include <cstdint>

class W35FWUpdater {
 public:
  W35FWUpdater();
  ~W35FWUpdater();
  W35FWUpdater(const W35FWUpdater&) = delete;
  W35FWUpdater& operator=(const W35FWUpdater&) = delete;

  // Reads the burner, then the firmware, then the flash-information CSV, each whole, and updates
  // the drive: 0, or a GlobalInfo::ErrorCode from 1 to 39.
  int UpdateFw(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath);
  // Clears bytes 2480 to 2483 of the drive's 6144-byte information block.
  int ClearInfoBlockField(uint8_t drive);

 private:
  // Whole files read by UpdateFw, kept until destruction.
  static constexpr int kFileBuffers = 5;
  uint8_t* _files[kFileBuffers];
  uint32_t _fileSizes[kFileBuffers];
  uint8_t _infoBuffer[6144];
  uint8_t _workBuffer[2048];
  void* _deviceInfo;
  void* _helper;
};
