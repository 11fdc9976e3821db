// The sequencer forms of the direct commands. The sequencer object that would run their NAND
// scripts cannot run them yet: each form refuses the work with 1 (the caller sees a failed step,
// never a page written or read that was not), and says so in the log.
#include "USBSCSICmd_ST.h"

namespace {

int NotAvailable(USBSCSICmd_ST& cmd, const char* form) {
  cmd.outputInfo("%s: no sequencer for this flash", form);
  return 1;
}

}  // namespace

int USBSCSICmd_ST::ST2Sql_DirectPageWrite(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, int32_t, int32_t, uint8_t*) {
  return NotAvailable(*this, "ST2Sql_DirectPageWrite");
}

int USBSCSICmd_ST::ST2Sql_DirectPageReadEx(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, uint8_t, uint8_t, int32_t,
                                           uint8_t*, bool) {
  return NotAvailable(*this, "ST2Sql_DirectPageReadEx");
}

int USBSCSICmd_ST::ST2Sql_DirectPageRead(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, uint8_t, uint8_t, int32_t,
                                         uint8_t*, bool) {
  return NotAvailable(*this, "ST2Sql_DirectPageRead");
}

int USBSCSICmd_ST::ST2Sql_DirectOneBlockRead(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, uint8_t, uint8_t, uint32_t,
                                             uint8_t*, uint8_t) {
  return NotAvailable(*this, "ST2Sql_DirectOneBlockRead");
}

int USBSCSICmd_ST::ST2Sql_DirectOneBlockErase(uint8_t, uint8_t, uint16_t) {
  return NotAvailable(*this, "ST2Sql_DirectOneBlockErase");
}

int USBSCSICmd_ST::ST2Sql_DirectOneBlockWrite(uint8_t, uint8_t, uint16_t, uint8_t*) {
  return NotAvailable(*this, "ST2Sql_DirectOneBlockWrite");
}

int USBSCSICmd_ST::ST2Sql_GetReadWriteStatus(uint8_t*) {
  return NotAvailable(*this, "ST2Sql_GetReadWriteStatus");
}

int USBSCSICmd_ST::ST2Sql_Get_Flash_status(uint8_t, uint8_t*, uint8_t) {
  return NotAvailable(*this, "ST2Sql_Get_Flash_status");
}

// The sequencer object made here keeps no command table yet: there is nothing to install.
int USBSCSICmd_ST::ST2Sql_SetGet_Parameter() {
  return 0;
}

int USBSCSICmd_ST::ST2Sql_HynixTLC16ModeSwitch(uint8_t) {
  return NotAvailable(*this, "ST2Sql_HynixTLC16ModeSwitch");
}

int USBSCSICmd_ST::ST2Sql_Set_pTLCMode() {
  return NotAvailable(*this, "ST2Sql_Set_pTLCMode");
}

int USBSCSICmd_ST::ST2Sql_Send_Dist_read(uint32_t, uint16_t, uint16_t, uint16_t, uint8_t*, uint8_t, uint32_t, uint8_t,
                                         uint8_t) {
  return NotAvailable(*this, "ST2Sql_Send_Dist_read");
}
