// The controller's NAND test functions: write-protect test, flash ID and bad-column tests, the
// SLC and MLC test writes, and the voltage detection. The commands with an access mode refuse any
// other than 0 and 1 with 255, as every restricted command does: answering success for a test
// that never ran would pass it.
#include "USBSCSICmd_ST.h"
#include "USBSCSICmd_ST_Internal.h"

namespace {

constexpr uint32_t kTestReplyBytes = 512;

// The sector count of a test write: length / 512, one byte.
uint8_t SectorCount(uint32_t length) {
  return static_cast<uint8_t>(length / 512);
}

}  // namespace

int USBSCSICmd_ST::NAND_WP_TEST_START(bool byHandle, HANDLE handle, char drive) {
  const uint8_t cdb[12] = {0x06, 0x0E, 0x00};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NAND_WP_TEST(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t a) {
  uint8_t cdb[12] = {0x06, 0x0E, 0x0D};
  cdb[9] = a;
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, kTestReplyBytes, buffer, 10, false);
}

int USBSCSICmd_ST::NAND_WP_TEST_END(bool byHandle, HANDLE handle, char drive) {
  const uint8_t cdb[12] = {0x06, 0x0E, 0x0F};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NAND_READ_ID_TEST(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  const uint8_t cdb[12] = {0x06, 0x0E, 0x90};
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, kTestReplyBytes, buffer, 10, false);
}

int USBSCSICmd_ST::NAND_BadCol_TEST(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t a) {
  const uint8_t cdb[12] = {0x06, 0x0E, 0x30, 0x00, 0x00, 0x00, a};
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, kTestReplyBytes, buffer, 10, false);
}

int USBSCSICmd_ST::NAND_MLC_TEST1_Write(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t a,
                                        uint32_t length, uint32_t b) {
  uint8_t cdb[12] = {0x06, 0x0E, 0x21, a};
  cdb[5] = stcmd::Hi(static_cast<uint16_t>(b));
  cdb[6] = stcmd::Lo(static_cast<uint16_t>(b));
  cdb[9] = SectorCount(length);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, length, buffer, 100, false);
}

int USBSCSICmd_ST::NAND_SLC_Write(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint32_t length,
                                  uint32_t b, uint8_t c) {
  uint8_t cdb[12] = {0x06, 0x0E, 0x24};
  cdb[5] = stcmd::Hi(static_cast<uint16_t>(b));
  cdb[6] = stcmd::Lo(static_cast<uint16_t>(b));
  cdb[9] = SectorCount(length);
  cdb[11] = c;
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, length, buffer, 10, false);
}

int USBSCSICmd_ST::NT_DetectVoltage(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                    uint8_t d) {
  const uint8_t cdb[16] = {0x06, 0x0E, a, static_cast<uint8_t>(b | 0x80), c, d};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 1, 0, nullptr, 10);
}
