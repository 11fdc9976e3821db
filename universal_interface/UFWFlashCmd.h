// The command sender of slot 19 (NetSCSICmd) and the flash-command slots 20 to 22 (UFWFlashCmd).
#pragma once

#include <cstdint>

#include "UFWSCSICmd.h"

class NetSCSICmd : public UFWSCSICmd {
 public:
  NetSCSICmd(const UFWDeviceDesc* desc, const char* logDir);
  NetSCSICmd(const UFWDeviceDesc* desc, FILE* sharedLog);
  ~NetSCSICmd();

  // Slot 19: the SCSI transport on the object's handle and type; sent locally whatever the
  // network flag says.
  virtual int SendCmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout);

  void UseNetOn();
  void UseNetOff();
  bool GetUseNet() const { return _useNet; }

 protected:
  bool _useNet;
};

class UFWFlashCmd : public NetSCSICmd {
 public:
  UFWFlashCmd(const UFWDeviceDesc* desc, const char* logDir);
  UFWFlashCmd(const UFWDeviceDesc* desc, FILE* sharedLog);
  ~UFWFlashCmd();

  // Slot 20: a placeholder that only says it was called.
  virtual int ST_EraseAll();
  // Slot 21: the flash command block 06 F6 CE to chip enable selection a/b with the value c.
  virtual int ST_FlashCmdCE(uint8_t unused0, void* unused1, uint8_t unused2, uint8_t a, uint8_t b, uint16_t c,
                            uint8_t e, int unused3, int unused4, uint32_t v);
  // Slot 22.
  virtual int ST_ReservedOp(uint8_t value, void* pointer, uint8_t option);
};
