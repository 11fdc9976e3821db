// The abstract device operations of every command class, the flash parameter record of the
// attached flash with its identification against the flash database, and the NAND sequencer
// object; and the class-level NVMe Identify of a drive by number.
#pragma once

#include <cstdint>
#include <memory>

#include "FH_Paramater.h"
#include "NewSQLCmd.h"
#include "UFWInterface.h"
#include "UFW_ST/VendorGuardValues.h"

class MyFlashInfo;

class UFWSCSICmd : public UFWInterface {
 public:
  UFWSCSICmd(const UFWDeviceDesc* desc, const char* logDir);
  UFWSCSICmd(const UFWDeviceDesc* desc, FILE* sharedLog);
  ~UFWSCSICmd();

  // Slots 4 to 9: every concrete class implements them.
  virtual int _Dev_IssueIOCmd(const uint8_t* script, uint32_t scriptLength, uint8_t mode, uint8_t option,
                              uint8_t* buffer, uint32_t length) = 0;
  virtual int Dev_InitDrive(const char* burnerPath) = 0;
  virtual int Dev_GetFlashID(uint8_t* buffer) = 0;
  virtual int USB_JumpBackISP(bool jump, bool quiet) = 0;
  virtual int Dev_ReadBuffer(uint8_t index, uint8_t* buffer, uint32_t length) = 0;
  virtual int Dev_WriteBuffer(uint8_t index, uint8_t* buffer, uint32_t length) = 0;
  // Slots 10 to 18: nothing to do here. The parameter commands carry one value (its low byte
  // reaches the command block).
  virtual int Dev_SetParamT(uint32_t value);
  virtual int Dev_QueryValue(uint8_t mode, uint32_t* value);
  virtual int Dev_SetParamS(uint32_t value);
  virtual int Dev_SetEccMode(uint8_t mode);
  virtual int Dev_SetParam4(uint8_t value);
  virtual int Dev_ReservedHook(void* pointer);
  virtual int Dev_SetFWSeed(uint32_t seed0, uint32_t seed1);
  virtual int Dev_SetEccModeBySize(uint32_t frameSize);
  // Before a page access: the seed setting, the page, the write flag (only its low byte counts),
  // the ECC-mode setting and a letter naming one further controller setting.
  virtual int Dev_PrepareAccess(uint32_t seed, uint32_t page, uint32_t write, int32_t eccMode, uint8_t letter);

  SQLCmd* GetSQLCmd() const { return _sqlCmd.get(); }
  FH_Paramater* GetFH() { return _FH.get(); }
  void SetEccModeOverride(int mode) { _eccModeOverride = mode; }
  int GetEccModeOverride() const { return _eccModeOverride; }
  void SetFWSeed(uint32_t seed) { _fwSeed = seed; }
  uint32_t GetFWSeed() const { return _fwSeed; }
  uint32_t GetAddressFactor() const { return _addressFactor; }
  uint8_t GetEccBufferAddr() const { return _eccBufferAddr; }
  uint8_t GetDataBufferAddr() const { return _dataBufferAddr; }
  // The CE group of the scripts (its low byte goes with every trigger) and the CEs of a group.
  void SetCeGroup(uint32_t group, uint32_t stride) {
    CeGroup = group;
    CeStride = stride;
  }
  uint32_t GetCeGroup() const { return CeGroup; }
  uint32_t GetCeStride() const { return CeStride; }

  // Identifies the attached flash (slot 6) against the database of `csvPath` / `csvBuffer`, or the
  // process-wide one: 0 found, 1 not. `frameDivisor` gives the frames per page.
  int InitFlashInfoBuf(const char* csvPath, const char* csvBuffer, uint32_t csvLength, int frameDivisor);
  // Looks an 8-byte flash ID up in the process-wide database: 0 found, 1 not.
  int FindFlashInDB(const uint8_t* id);
  // NVMe Identify Controller of drive `driveNumber` into 4096 bytes: 0, or 1.
  static int _static_IdentifyNVMe(uint8_t driveNumber, uint8_t* buffer, uint32_t length, uint32_t type);
  // A titled hex dump through Log at level 1.
  void LogBytes(const uint8_t* buffer, int length);

  // Its low 16 bits are the code-page seed the drive's boot code checks; the controller takes
  // only those.
  static constexpr uint32_t kDefaultFWSeed = 0x5A5A0000u | vendorguard::kCodePageSeed;

 protected:
  void SetSQLCmd(SQLCmd* cmd) { _sqlCmd.reset(cmd); }
  void SetBufferAddrs(uint8_t ecc, uint8_t data) {
    _eccBufferAddr = ecc;
    _dataBufferAddr = data;
  }

  uint8_t _eccBufferAddr;
  uint8_t _dataBufferAddr;
  int _eccModeOverride;
  uint32_t _fwSeed;
  uint32_t _addressFactor;
  uint32_t CeGroup;
  uint32_t CeStride;
  std::unique_ptr<SQLCmd> _sqlCmd;
  // On the heap: the record with its page maps is larger than a thread's stack should carry.
  std::unique_ptr<FH_Paramater> _FH;

 private:
  void LogFlashNotInDb(const uint8_t* id);
  // Fills `_FH` from the database for the ID in slot 0 of `slots`: 0, or 1 (logged) when the
  // part is not there or its row is marked invalid.
  int LookUp(MyFlashInfo* db, const uint8_t* slots);
};
