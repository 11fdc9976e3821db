// Internal: the transports of the library exist twice, as class-level functions of UFWInterface
// that send straight to the system, and as members of the USB bridge layer that send through its
// recording slot and its own bridge steps (so that a controller class overriding one slot changes
// the whole family). Both run the same bodies below over a port that says where each step goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/win32.h"

class UFWInterface;

class UFWPort {
 public:
  // Where the class-level forms' messages and the members' differ, `Name` picks the text:
  // "UFWInterface::_static_X" for the class-level forms and "USBSCSICmd::X" for the members.
  virtual const char* Name(const char* staticName, const char* memberName) const = 0;
  virtual bool Member() const = 0;
  // The command object whose requests these are (its adapter mask is kept with its handle); null
  // for the class-level forms.
  virtual const UFWInterface* Sender() const = 0;
  // With `whole`, the command told the drive its length: a data-in answer that comes short fails
  // (see `ShortAnswer`).
  virtual int Scsi(HANDLE h, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout,
                   uint32_t type, uint8_t cdbLength, bool whole) = 0;
  virtual int Inquiry(HANDLE h, uint8_t* buffer, bool extended, uint8_t allocation) = 0;
  virtual int Ata(HANDLE h, const uint8_t* previous, uint8_t* current, uint8_t* returned, int direction,
                  uint8_t* buffer, uint32_t length, bool direct, bool is48Bit, int timeout, bool dma,
                  uint32_t type) = 0;
  virtual HANDLE Open(uint8_t driveNumber) = 0;
  virtual int Flow(HANDLE h, const uint8_t* command, int bridgeDirection, uint8_t unused, uint8_t bridgeFlag,
                   int timeout, uint8_t* buffer, uint32_t length) = 0;
  virtual int SendSQ(HANDLE h, int timeout, uint8_t bridgeFlag, uint8_t* submission) = 0;
  virtual int Trigger(HANDLE h, int timeout, uint8_t bridgeFlag) = 0;
  virtual int ReadData(HANDLE h, int timeout, uint8_t bridgeFlag, uint8_t* buffer, uint32_t length) = 0;
  virtual int WriteData(HANDLE h, int timeout, uint8_t bridgeFlag, uint8_t* buffer, uint32_t length) = 0;
  virtual int ReadCQ(HANDLE h, int timeout, uint8_t bridgeFlag, uint8_t* completion) = 0;
  virtual int I2cWrite(HANDLE h, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) = 0;
  virtual int I2cRead(HANDLE h, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) = 0;
  virtual int Power(HANDLE h, uint8_t kind, int timeout, uint8_t* reply) = 0;
  virtual int Version(HANDLE h, uint8_t* buffer) = 0;

 protected:
  ~UFWPort() = default;
};

// The class-level forms' port.
UFWPort& UFWStaticPort();

namespace ufwcore {

// The buffer a direct pass-through hands the adapter. The port driver maps the caller's pages as
// they are and refuses a buffer that breaks the adapter's alignment (its `AlignmentMask`), so a
// caller's buffer off that boundary travels through an aligned copy: filled from the caller
// before a data-out request, copied back by `finish` once the port took a data-in request (a
// refused request leaves the caller's buffer as it was). A page-aligned buffer meets every
// adapter and passes as it is without asking the adapter.
class AlignedTransfer {
 public:
  // With `sender`, the command object whose request this is, the mask comes from what it keeps
  // for its own open handle; without one the adapter is asked.
  AlignedTransfer(HANDLE handle, uint8_t* buffer, uint32_t length, bool dataIn, const UFWInterface* sender = nullptr);
  AlignedTransfer(const AlignedTransfer&) = delete;
  AlignedTransfer& operator=(const AlignedTransfer&) = delete;
  // The buffer to send; null when the copy could not be made (and a length was given).
  uint8_t* data() const { return _data; }
  bool failed() const { return _length && _caller && !_data; }
  // After a request the port took: a data-in copy goes back to the caller's buffer.
  void finish();
  // The adapter's alignment mask (2^n - 1, at most a page); a page when the adapter does not say.
  static uintptr_t AdapterMask(HANDLE handle);

 private:
  uint8_t* _caller;
  uint32_t _length;
  bool _dataIn;
  std::unique_ptr<uint8_t[]> _copy;
  uint8_t* _data;
};

// ERROR_INVALID_DATA when `record`, a direct pass-through record the port took for a data-in
// request of `asked` bytes, came back GOOD with fewer bytes (the port leaves the count it moved in
// `DataTransferLength`); else 0. Only for commands whose answer has a fixed length: one that takes
// an allocation length may answer less.
int ShortAnswer(bool dataIn, uint32_t asked, const void* record);

// The 96-byte SCSI request block sent by `send` (the request code is the sender's). With `whole`,
// a data-in answer that comes short is a failure (see `ShortAnswer`).
int ScsiRequest(HANDLE handle, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout,
                uint32_t type, uint8_t cdbLength, const std::function<BOOL(HANDLE, void*, DWORD, DWORD*)>& send,
                bool whole = false);

// `ScsiRequest` through the direct pass-through, as `_static_MyIssueSCSICmdHandle` sends it.
int DirectScsiRequest(HANDLE handle, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout,
                      uint32_t type, uint8_t cdbLength, bool whole);

// The members' bridge-tunnel ATA request leaves the returned task file as given.
int AtaRequest(UFWPort& port, HANDLE handle, const uint8_t* previous, uint8_t* current, uint8_t* returned,
               int direction, uint8_t* buffer, uint32_t length, bool direct, bool is48Bit, int timeout, bool dma,
               uint32_t type);
int IdentifyAta(UFWPort& port, HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t type);
int NvmeRequest(UFWPort& port, HANDLE handle, const uint8_t* param, uint8_t opcode, int direction, uint8_t* buffer,
                uint32_t length, int timeout, bool quiet, uint32_t type);
int Inquiry(UFWPort& port, HANDLE handle, uint8_t* buffer, bool extended, uint8_t allocation);

int FlowStep(UFWPort& port, HANDLE h, uint8_t step, uint8_t flag, bool dataIn, uint8_t* buffer, uint32_t length,
             int timeout);
int BridgeFlow(UFWPort& port, HANDLE handle, const uint8_t* command, int bridgeDirection, uint8_t bridgeFlag,
               int timeout, uint8_t* buffer, uint32_t length);
int I2cWrite(UFWPort& port, HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length);
int I2cRead(UFWPort& port, HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length);
int BridgePower(UFWPort& port, HANDLE handle, uint8_t kind, int timeout, uint8_t* reply);
int BridgeVersion(UFWPort& port, HANDLE handle, uint8_t* buffer);
int BridgeReset(UFWPort& port, uint8_t driveNumber, bool i2cMode);

}  // namespace ufwcore
