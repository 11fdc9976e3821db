// Internal: the transports translate Windows requests into calls on the device cores. Each
// handler receives a copy of the caller's input (so it may fill `out` freely, as a driver fills
// the system buffer) and returns a Win32 error code.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/CommandLog.h"

namespace sim {
class Drive;

namespace transport {

struct IoRequest {
  uint32_t code = 0;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;  // sized to the caller's output buffer
  uint32_t returned = 0;
  CommandRecord record;
  uint64_t id = 0;           // the request's number for the drive's faults
  std::vector<int> opcodes;  // what the transport found to match faults against
  // Where the data the command moved lies (in `out`, or the caller's buffer of a direct request),
  // for faults that garble only the data.
  uint8_t* data = nullptr;
  uint32_t dataBytes = 0;
  // The transport already answered short (a direct pass-through's data): the reply is not cut
  // again, so that a fault fires once a request.
  bool shortened = false;
  void markData(uint8_t* at, uint32_t bytes) {
    data = at;
    dataBytes = bytes;
  }
};

// True (and the error to return in `error`) when an injected fault fails this request for the
// given opcode or property id. The opcode is kept, so that reply faults can match it too.
bool injectedFailure(Drive& d, IoRequest& r, int opcode, uint32_t& error);

uint32_t queryProperty(Drive& d, IoRequest& r);
uint32_t diskAttributes(Drive& d, IoRequest& r);
uint32_t driveGeometry(Drive& d, IoRequest& r);
uint32_t driveLayout(Drive& d, IoRequest& r);
uint32_t lengthInfo(Drive& d, IoRequest& r);
// ATA pass-through in its buffered (`direct` false) and direct form.
uint32_t ataPassThrough(Drive& d, IoRequest& r, bool direct);
// SCSI pass-through in its buffered (`direct` false) and direct form, and the SCSI address.
uint32_t scsiPassThrough(Drive& d, IoRequest& r, bool direct);
uint32_t scsiGetAddress(Drive& d, IoRequest& r);
// NVMe drives: the protocol-specific property queries (ids 49 and 50), the storage protocol
// command, the storage firmware requests, and the RAID driver's miniport requests.
uint32_t nvmeProtocolQuery(Drive& d, IoRequest& r);
uint32_t nvmeProtocolCommand(Drive& d, IoRequest& r);
uint32_t nvmeFirmwareInfo(Drive& d, IoRequest& r);
uint32_t nvmeFirmwareDownload(Drive& d, IoRequest& r);
uint32_t nvmeFirmwareActivate(Drive& d, IoRequest& r);
uint32_t nvmeMiniport(Drive& d, IoRequest& r);
// The OpenFabrics miniport's "NvmeMini" pass-through (the record checked by nvmeMiniport).
uint32_t openFabricsPassThrough(Drive& d, IoRequest& r);

}  // namespace transport
}  // namespace sim
