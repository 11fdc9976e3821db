// The NAND sequencer object a command object owns. Until the sequencer command classes exist, the
// factory makes one object that keeps what it was created with.
#pragma once

#include <cstdint>

#include "FH_Paramater.h"

class UFWSCSICmd;

class SQLCmd {
 public:
  SQLCmd(UFWSCSICmd* command, const FH_Paramater* fh, uint8_t sramBuffer, uint8_t dataBuffer);
  virtual ~SQLCmd();
  SQLCmd(const SQLCmd&) = delete;
  SQLCmd& operator=(const SQLCmd&) = delete;

  UFWSCSICmd* Command() const { return _command; }
  const FH_Paramater* Flash() const { return _fh; }
  uint8_t SramBuffer() const { return _sramBuffer; }
  uint8_t DataBuffer() const { return _dataBuffer; }

 private:
  UFWSCSICmd* _command;     // not owned: the object that sends the scripts
  const FH_Paramater* _fh;  // not owned: the command object's flash record
  uint8_t _sramBuffer;
  uint8_t _dataBuffer;
};

// A new sequencer object for the flash of `fh`; the caller owns and deletes it.
SQLCmd* CreateSQLCmd(UFWSCSICmd* command, const FH_Paramater* fh, uint8_t sramBuffer, uint8_t dataBuffer);
