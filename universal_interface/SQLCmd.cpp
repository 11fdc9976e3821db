#include "SQLCmd.h"

SQLCmd::SQLCmd(UFWSCSICmd* command, const FH_Paramater* fh, uint8_t sramBuffer, uint8_t dataBuffer)
    : _command(command), _fh(fh), _sramBuffer(sramBuffer), _dataBuffer(dataBuffer) {}

SQLCmd::~SQLCmd() = default;

SQLCmd* CreateSQLCmd(UFWSCSICmd* command, const FH_Paramater* fh, uint8_t sramBuffer, uint8_t dataBuffer) {
  return new SQLCmd(command, fh, sramBuffer, dataBuffer);
}
