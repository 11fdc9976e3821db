// The per-call device object of an export (the command target session and the device
// listener's session, both destroyed before the export returns) and the helpers the password,
// partition and write-protect flows share, each sending through the first session.
#pragma once

#include <cstdint>

#include "device/DeviceSession.h"

class CSCSIFunction {
 public:
  CSCSIFunction() { InitSessions(); }
  // Constructors that aim the first session at a drive (letter, handle or physical drive
  // number), a HID path or a disk number.
  CSCSIFunction(uint8_t letterOrNumber, HANDLE handle, uint8_t indexMode);
  CSCSIFunction(const char* path, int32_t length);
  explicit CSCSIFunction(uint32_t diskNumber);
  ~CSCSIFunction() { FreeSessions(); }
  CSCSIFunction(const CSCSIFunction&) = delete;
  CSCSIFunction& operator=(const CSCSIFunction&) = delete;

  void InitSessions() {}
  void FreeSessions() {}

  CDeviceSession& session() { return first_; }
  CDeviceSession& listenerSession() { return second_; }

  // A 16-byte block whose byte 0 is the operation code's low byte, `length` bytes out: 0, or 1
  // on any failure.
  int SendRawCommand(uint8_t unused, uint32_t length, uint32_t opcode, const uint8_t* data);
  // Members kept for the interface that take their arguments and do nothing: 1.
  int Unsupported(uint8_t, uint32_t, uint32_t) { return 1; }
  int UnsupportedEx(uint8_t, uint32_t, uint32_t) { return 1; }

 private:
  CDeviceSession first_;
  CDeviceSession second_;
};

// Password bytes all within 0x21..0x7E: 0; 1 null, 2 length 0, 4 a byte outside.
int CheckPasswordCharacters(const uint8_t* password, uint32_t length);
int GetWriteProtectFromModeSense(CSCSIFunction& f, uint8_t* out, uint8_t unused);
// RD byte 11: bit 4 to 7 for LUNs 1 to 4, the whole byte for any other LUN.
int GetLunWriteProtect(CSCSIFunction& f, uint8_t* out, uint8_t lun);
int GetPartitionFlag(CSCSIFunction& f, uint8_t* out);
// The allocation unit in sectors: 0; 1 a copy buffer below 528 bytes; 2 the RD read failed; 3 an
// unknown layout. `copy` receives the page when given.
int GetUnitSize(CSCSIFunction& f, uint32_t* out, uint8_t* copy, uint32_t copyLength);
int GetUnitSizeFromPage(const uint8_t* rd, uint32_t length, uint32_t* out);
// Total sectors the partitions share: 0; 1 a read failure; 2 an unknown layout or a zone table
// past its 16 zones; 3 an 0xA5 page without "SW" and version 2.
int GetTotalCapacity(CSCSIFunction& f, uint32_t* out, const uint8_t* rdCopy);
int GetPublicSize(const uint8_t* info, uint32_t* out);
int GetPublicSizeFromPage(const uint8_t* info, uint32_t* out);
int GetHiddenAreaSizeFromPage(const uint8_t* info, uint32_t* out);
int ReadHiddenAreaSizeField(CSCSIFunction& f, uint32_t* out);
// Writes "OV" and the size into the INFO page (the given copy or the one read now): 0; 1 read
// failure; 2 write failure.
int SetHiddenAreaSize(CSCSIFunction& f, uint32_t size, const uint8_t* infoCopy);
// The password hint: from the default page (older family) or with the W35 hint command when the
// INFO page read now marks the W35 command set.
int GetPasswordHint(CSCSIFunction& f, uint8_t* hint, uint32_t length);
// GetPasswordHint's two roads, for a hint buffer already checked: the W35 hint command (its
// result), or the default page (0, or 2 when it cannot be read).
int HintFromW35Command(CSCSIFunction& f, uint8_t* hint, uint32_t length);
int HintFromDefaultPage(CSCSIFunction& f, uint8_t* hint, uint32_t length);
// Which path the last hint read took (process-wide).
struct HintPath {
  uint8_t older = 1;
  uint8_t w35 = 0;
};
HintPath& hintPath();
int GetLunIndexOfLetter(uint8_t letter, uint32_t* out, const uint8_t* letters, uint32_t count);
int GetControllerFamilyWord(const uint8_t* info, uint32_t* out);
int GetRdPageValue64(CSCSIFunction& f, uint64_t* out, void* unused);
// The last block of READ CAPACITY(16) as bytes 3 to 7 (40 bits, in the LUN's blocks), and the
// block length when asked: 0; 1 the command failed; 2 a block length no LUN has (0, no multiple
// of 512, past 64 KiB).
int GetCapacityLastLba(CSCSIFunction& f, uint64_t* out, uint32_t* blockOut = nullptr);
// Whether `last` blocks of `block` bytes fit what READ CAPACITY(10) of the same LUN presents: 0;
// 1 the command failed; 2 beyond it, or a block length no LUN has. A LUN too large for that
// command's count bounds nothing.
int CheckLastLbaWithinCapacity10(CSCSIFunction& f, uint64_t last, uint32_t block);
int SetWriteProtectSwitch(CSCSIFunction& f, uint8_t on);
// The first data partition's size from the default page: plain; halved for mode 14; or 13 plain,
// 14 halved and any other mode 3.
int ReadFirstPartitionSize(CSCSIFunction& f, uint32_t* out);
int ReadFirstPartitionSizeHalved(CSCSIFunction& f, uint32_t* out);
int ReadFirstPartitionSizeStrict(CSCSIFunction& f, uint32_t* out);
// Tagged INFO sizes: "C0" at 490 with the value at 492, "C1" at 496 with the value at 498 (4 bytes
// copied); 3 without the tag.
int ReadTaggedSizeC0(CSCSIFunction& f, uint8_t* out);
int ReadTaggedSizeC1(CSCSIFunction& f, uint8_t* out);
// The first partition's size of the format-18 layout, rounded up to 2048 sectors, for modes 13
// and 21 or 7 and 8: 0; 1 read failure; 2 write failure; 3 the page is not of that layout.
int WriteFirstPartitionSize1321(CSCSIFunction& f, uint32_t size);
int WriteFirstPartitionSize78(CSCSIFunction& f, uint32_t size);
