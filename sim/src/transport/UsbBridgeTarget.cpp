// The SCSI command set of the simulated bridge: INQUIRY, READ CAPACITY(10), READ and WRITE (10),
// (12) and (16), and TEST UNIT READY on the drive's image, SAT ATA PASS-THROUGH (12) and (16) for
// the ATA device core, and the maker's health request E6h 02h. The maker's drives also answer
// MODE SENSE(10), REQUEST SENSE (the sense of the command before it, once) and START STOP UNIT
// (taken and ended GOOD; the journal keeps it).
#include "transport/UsbBridgeTarget.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/AtaDevice.h"
#include "sim/DiskImage.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/Machine.h"
#include "sim/UsbBridge.h"
#include "transport/NvmeTransport.h"

namespace sim::transport {

namespace {

constexpr uint32_t kBlock = 512;  // bytes per logical block

// Sense keys.
constexpr uint8_t kRecoveredError = 0x01;
constexpr uint8_t kMediumError = 0x03;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kDataProtect = 0x07;
constexpr uint8_t kAbortedCommand = 0x0B;

// Operation codes.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kRead12 = 0xA8;
constexpr uint8_t kWrite12 = 0xAA;
constexpr uint8_t kSanitize = 0x48;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kAtaPassThrough16 = 0x85;
constexpr uint8_t kAtaPassThrough12 = 0xA1;
constexpr uint8_t kBridgeVendor = 0xE6;
constexpr uint8_t kBridgeHealth = 0x02;     // E6h service: the NVMe health block
constexpr uint8_t kBridgeAtaTunnel = 0x06;  // 06h F0h 71h: an ATA command for the device

// SAT protocols.
constexpr uint8_t kProtoNonData = 3;
constexpr uint8_t kProtoPioIn = 4;
constexpr uint8_t kProtoPioOut = 5;
constexpr uint8_t kProtoDma = 6;
constexpr uint8_t kProtoUdmaIn = 10;
constexpr uint8_t kProtoUdmaOut = 11;

void checkCondition(ScsiExchange& x, std::vector<uint8_t> sense) {
  x.status = kScsiStatusCheckCondition;
  x.sense = std::move(sense);
  x.transferred = 0;
}

}  // namespace

void fixedSense(ScsiExchange& x, uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;  // additional sense length
  s[12] = asc;
  s[13] = ascq;
  checkCondition(x, std::move(s));
}

void moveSectors(Drive& d, ScsiExchange& x, bool write, uint64_t lba, uint64_t blocks) {
  const uint64_t bytes = blocks * kBlock;
  const auto wanted = write ? ScsiExchange::Direction::Out : ScsiExchange::Direction::In;
  if (bytes != x.data.size() || (bytes && x.direction != wanted))
    return fixedSense(x, kIllegalRequest, 0x24, 0x00);  // INVALID FIELD IN CDB
  if (lba > d.image().size() / kBlock || blocks > d.image().size() / kBlock - lba)
    return fixedSense(x, kIllegalRequest, 0x21, 0x00);  // LBA out of range
  if (bytes == 0) return;
  if (write && d.spec().readOnly) return fixedSense(x, kDataProtect, 0x27, 0x00);
  const uint64_t offset = lba * kBlock;
  if (uint64_t first = 0; d.faults().ioErrorAt(offset, bytes, &first)) {
    write ? fixedSense(x, kMediumError, 0x0C, 0x00) : fixedSense(x, kMediumError, 0x11, 0x00);
    // VALID, and the first block that failed in INFORMATION.
    const uint64_t failed = first / kBlock;
    x.sense[0] |= 0x80;
    for (int i = 0; i < 4; ++i) x.sense[3 + i] = static_cast<uint8_t>(failed >> (8 * (3 - i)));
    return;
  }
  // A read goes straight into the host's pages where the request offers them.
  uint8_t* const into = !write && x.host ? x.host : x.data.data();
  const bool done = write ? d.image().write(offset, x.data.data(), bytes) : d.image().read(offset, into, bytes);
  if (!done) return write ? fixedSense(x, kMediumError, 0x0C, 0x00) : fixedSense(x, kMediumError, 0x11, 0x00);
  x.inHost = into != x.data.data();
  x.transferred = static_cast<uint32_t>(bytes);
}

namespace {

void invalidOpcode(ScsiExchange& x) {
  fixedSense(x, kIllegalRequest, 0x20, 0x00);
}
void invalidField(ScsiExchange& x) {
  fixedSense(x, kIllegalRequest, 0x24, 0x00);
}

// The ATA registers after a pass-through command, in the Status Return descriptor of
// descriptor-format sense, or, for bridges that only speak fixed format, in its INFORMATION and
// COMMAND-SPECIFIC INFORMATION fields.
void ataStatusSense(ScsiExchange& x, uint8_t key, uint8_t asc, uint8_t ascq, const AtaResponse& r, bool extend,
                    bool fixed) {
  if (fixed) {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[3] = r.current.features;  // error
    s[4] = r.current.command;   // status
    s[5] = r.current.device;
    s[6] = r.current.count;
    s[7] = 10;
    const bool countUpper = extend && r.previous.count;
    const bool lbaUpper = extend && (r.previous.lbaLow || r.previous.lbaMid || r.previous.lbaHigh);
    s[8] = static_cast<uint8_t>((extend ? 0x80 : 0) | (countUpper ? 0x40 : 0) | (lbaUpper ? 0x20 : 0));
    s[9] = r.current.lbaLow;
    s[10] = r.current.lbaMid;
    s[11] = r.current.lbaHigh;
    s[12] = asc;
    s[13] = ascq;
    return checkCondition(x, std::move(s));
  }
  std::vector<uint8_t> s(8 + 14, 0);
  s[0] = 0x72;
  s[1] = key;
  s[2] = asc;
  s[3] = ascq;
  s[7] = 14;
  uint8_t* d = &s[8];
  d[0] = 0x09;
  d[1] = 0x0C;
  d[2] = extend ? 1 : 0;
  d[3] = r.current.features;  // error
  d[4] = extend ? r.previous.count : 0;
  d[5] = r.current.count;
  d[6] = extend ? r.previous.lbaLow : 0;
  d[7] = r.current.lbaLow;
  d[8] = extend ? r.previous.lbaMid : 0;
  d[9] = r.current.lbaMid;
  d[10] = extend ? r.previous.lbaHigh : 0;
  d[11] = r.current.lbaHigh;
  d[12] = r.current.device;
  d[13] = r.current.command;  // status
  checkCondition(x, std::move(s));
}

void returnBytes(ScsiExchange& x, const uint8_t* bytes, size_t n) {
  const size_t k = std::min(n, x.data.size());
  std::memcpy(x.data.data(), bytes, k);
  x.transferred = static_cast<uint32_t>(k);
}

void putAscii(uint8_t* out, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
}

void inquiry(Drive& d, ScsiExchange& x) {
  if (x.cdb[1] & 0x01) return invalidField(x);  // vital product data pages are not served
  if (x.direction != ScsiExchange::Direction::In && !x.data.empty()) return invalidField(x);
  const DriveSpec& s = d.spec();
  uint8_t b[36] = {};
  b[1] = s.removable ? 0x80 : 0x00;
  b[2] = 0x06;  // SPC-4
  b[3] = 0x02;  // response data format
  b[4] = sizeof(b) - 5;
  putAscii(&b[8], 8, s.vendor);
  putAscii(&b[16], 16, s.product);
  putAscii(&b[32], 4, s.revision);
  const size_t allocation = (size_t(x.cdb[3]) << 8) | x.cdb[4];
  returnBytes(x, b, std::min(sizeof(b), allocation));
}

void readCapacity(Drive& d, ScsiExchange& x) {
  if (x.direction != ScsiExchange::Direction::In) return invalidField(x);
  const uint64_t blocks = d.image().size() / kBlock;
  const uint64_t last = blocks ? blocks - 1 : 0;
  const uint32_t reported = last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last);
  const uint8_t b[8] = {
      uint8_t(reported >> 24), uint8_t(reported >> 16), uint8_t(reported >> 8), uint8_t(reported), 0, 0,
      uint8_t(kBlock >> 8),    uint8_t(kBlock & 0xFF)};
  returnBytes(x, b, sizeof(b));
}

// MODE SENSE(10) of the maker's drive: the 8-byte header, its device-specific byte carrying the
// write protection, without block descriptors. Page 3Fh (every page) adds the caching page 08h
// and the informational exceptions control page 1Ch (their changeable values all zero); another
// page code gets the header alone. The reply is cut to the allocation length.
void modeSense10(Drive& d, ScsiExchange& x) {
  if (x.direction != ScsiExchange::Direction::In) return invalidField(x);
  std::vector<uint8_t> b = {0x00, 0x00, 0x00, uint8_t(d.spec().readOnly ? 0x80 : 0x00), 0, 0, 0, 0};
  const uint8_t pageCode = x.cdb[2] & 0x3F;
  const bool changeable = (x.cdb[2] >> 6) == 1;
  if (pageCode == 0x3F) {
    uint8_t caching[20] = {0x08, 0x12};
    if (!changeable) caching[2] = 0x01;  // RCD: the drive keeps no read cache
    uint8_t exceptions[12] = {0x1C, 0x0A};
    b.insert(b.end(), caching, caching + sizeof caching);
    b.insert(b.end(), exceptions, exceptions + sizeof exceptions);
  }
  const size_t dataLength = b.size() - 2;
  b[0] = uint8_t(dataLength >> 8);
  b[1] = uint8_t(dataLength);
  const size_t allocation = (size_t(x.cdb[7]) << 8) | x.cdb[8];
  returnBytes(x, b.data(), std::min(b.size(), allocation));
}

// REQUEST SENSE of the maker's drive, fixed format only: the sense the command before it ended
// with, or NO SENSE.
void requestSense(Drive& d, ScsiExchange& x) {
  if (x.cdb[1] & 0x01) return invalidField(x);  // descriptor format
  if (x.direction != ScsiExchange::Direction::In && !x.data.empty()) return invalidField(x);
  std::vector<uint8_t> b(18, 0);
  b[0] = 0x70;
  b[7] = 10;
  const std::vector<uint8_t> kept = vendorTakeSense(d);
  std::copy_n(kept.begin(), std::min(kept.size(), b.size()), b.begin());
  returnBytes(x, b.data(), std::min<size_t>(b.size(), x.cdb[4]));
}

uint64_t bigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The flag bytes (protection, DPO, FUA, group number, control) are taken as they come: the
// maker's tools put their marker letters there.
void readWrite(Drive& d, ScsiExchange& x, bool write) {
  const uint8_t* c = x.cdb.data();
  switch (c[0]) {
    case kRead10:
    case kWrite10:
      return moveSectors(d, x, write, bigEndian(c + 2, 4), bigEndian(c + 7, 2));
    case kRead12:
    case kWrite12:
      return moveSectors(d, x, write, bigEndian(c + 2, 4), bigEndian(c + 6, 4));
    default:
      return moveSectors(d, x, write, bigEndian(c + 2, 8), bigEndian(c + 10, 4));
  }
}

void bridgeHealth(const UsbBridgeConfig& cfg, ScsiExchange& x) {
  if (!cfg.nvmeHealth) return invalidOpcode(x);
  if (x.cdb[1] != kBridgeHealth || x.direction != ScsiExchange::Direction::In) return invalidField(x);
  const auto b = cfg.nvmeHealth->block();
  returnBytes(x, b.data(), b.size());
}

// Runs an ATA command whose transfer the CDB described (direction, `bytes`) on the ATA core and
// reports it as SAT does: false, with the ATA Status Return sense, when the device failed it.
bool runAta(Drive& d, ScsiExchange& x, AtaRequest& req, ScsiExchange::Direction dir, uint64_t bytes, bool extend,
            bool fixedSense, AtaResponse& resp) {
  req.direction = dir == ScsiExchange::Direction::In    ? AtaRequest::Direction::In
                  : dir == ScsiExchange::Direction::Out ? AtaRequest::Direction::Out
                                                        : AtaRequest::Direction::None;
  if (dir == ScsiExchange::Direction::Out) req.data = x.data;
  if (dir == ScsiExchange::Direction::In) req.data.assign(bytes, 0);

  // A protocol that does not fit the command leaves the device and the bridge out of step; the
  // bridge gives up on the command as the device would abort it.
  const uint64_t moves = uint64_t(AtaDevice::dataSectors(req)) * kBlock;
  const bool movesIn = AtaDevice::movesDataIn(req);
  AtaDevice* dev = d.ata();
  const bool consistent = dev->movesHostTransfer(req) ||
                          (moves == bytes && (moves == 0 || movesIn == (dir == ScsiExchange::Direction::In)));
  dev->setTimeScale(d.machine().timeScale());
  resp = consistent ? dev->execute(req) : AtaDevice::aborted(req);
  if (dev->takeStateChanged()) d.machine().save(d);

  if (resp.current.command & kAtaStatusErr) {
    ataStatusSense(x, kAbortedCommand, 0x00, 0x00, resp, extend, fixedSense);
    return false;
  }
  if (dir == ScsiExchange::Direction::In) returnBytes(x, req.data.data(), std::min<size_t>(resp.dataBytes, bytes));
  if (dir == ScsiExchange::Direction::Out) x.transferred = static_cast<uint32_t>(bytes);
  return true;
}

// SAT ATA PASS-THROUGH: the CDB's registers and transfer description checked as a bridge checks
// them, then the command run on the ATA core.
void ataPassThrough(Drive& d, const UsbBridgeConfig& cfg, ScsiExchange& x, bool sixteen) {
  const uint8_t* c = x.cdb.data();
  const uint8_t protocol = (c[1] >> 1) & 0x0F;
  const bool extend = sixteen && (c[1] & 0x01);
  const bool ckCond = c[2] & 0x20;
  const bool tDirIn = c[2] & 0x08;
  const bool byteBlock = c[2] & 0x04;
  const uint8_t tLength = c[2] & 0x03;

  AtaRequest req;
  req.is48Bit = extend;
  if (sixteen) {
    // Without EXTEND the bridge sends a 28-bit command: the high-order bytes stay behind.
    if (extend) {
      req.previous.features = c[3];
      req.previous.count = c[5];
      req.previous.lbaLow = c[7];
      req.previous.lbaMid = c[9];
      req.previous.lbaHigh = c[11];
    }
    req.current.features = c[4];
    req.current.count = c[6];
    req.current.lbaLow = c[8];
    req.current.lbaMid = c[10];
    req.current.lbaHigh = c[12];
    req.current.device = c[13];
    req.current.command = c[14];
  } else {
    req.current.features = c[3];
    req.current.count = c[4];
    req.current.lbaLow = c[5];
    req.current.lbaMid = c[6];
    req.current.lbaHigh = c[7];
    req.current.device = c[8];
    req.current.command = c[9];
  }

  // The transfer the CDB announces must be one the bridge can move, in the host's direction and
  // of exactly the host's length.
  ScsiExchange::Direction dir = ScsiExchange::Direction::None;
  switch (protocol) {
    case kProtoNonData:
      break;
    case kProtoPioIn:
    case kProtoUdmaIn:
      dir = ScsiExchange::Direction::In;
      break;
    case kProtoPioOut:
    case kProtoUdmaOut:
      dir = ScsiExchange::Direction::Out;
      break;
    case kProtoDma:
      dir = tDirIn ? ScsiExchange::Direction::In : ScsiExchange::Direction::Out;
      break;
    default:
      return invalidField(x);
  }
  uint64_t bytes = 0;
  if (dir == ScsiExchange::Direction::None) {
    if (tLength != 0) return invalidField(x);
  } else {
    if (tLength == 0 || tLength == 3) return invalidField(x);
    if (tDirIn != (dir == ScsiExchange::Direction::In)) return invalidField(x);
    uint64_t units = tLength == 1 ? req.current.features : req.current.count;
    if (extend) units |= uint64_t(tLength == 1 ? req.previous.features : req.previous.count) << 8;
    bytes = byteBlock ? units * kBlock : units;
    if (bytes == 0 && cfg.satHostLength) bytes = x.data.size();
    if (bytes == 0) return invalidField(x);
  }
  if (x.direction != dir || bytes != x.data.size()) return invalidField(x);

  AtaResponse resp;
  if (!runAta(d, x, req, dir, bytes, extend, cfg.fixedSense, resp)) return;
  // Some bridges hand back IDENTIFY DEVICE as zeros: the host must not take them for a model.
  if (dir == ScsiExchange::Direction::In && cfg.zeroIdentify && req.current.command == 0xEC)
    std::fill(x.data.begin(), x.data.begin() + x.transferred, 0);
  // ATA PASS THROUGH INFORMATION AVAILABLE: the registers the host asked for with CK_COND.
  if (ckCond) {
    const uint32_t moved = x.transferred;
    ataStatusSense(x, kRecoveredError, 0x00, 0x1D, resp, extend, cfg.fixedSense);
    x.transferred = moved;
  }
}

// The bridge's vendor ATA tunnel 06h F0h 71h: the task file in the CDB, the transfer in whole
// sectors, the outcome as SAT reports it.
void ataTunnel(Drive& d, const UsbBridgeConfig& cfg, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  AtaRequest req;
  req.current.command = c[4];
  req.current.features = c[5];
  req.current.count = c[6];
  req.current.lbaLow = c[7];
  req.current.lbaMid = c[8];
  req.current.lbaHigh = c[9];
  req.current.device = c[10];
  ScsiExchange::Direction dir = ScsiExchange::Direction::None;
  switch (c[3]) {
    case 0:
      break;
    case 1:
      dir = ScsiExchange::Direction::In;
      break;
    case 3:
      dir = ScsiExchange::Direction::Out;
      break;
    default:
      return invalidField(x);
  }
  const uint64_t bytes = dir == ScsiExchange::Direction::None ? 0 : uint64_t(c[11]) * kBlock;
  if (x.direction != dir || bytes != x.data.size()) return invalidField(x);
  AtaResponse resp;
  runAta(d, x, req, dir, bytes, false, cfg.fixedSense, resp);
}

std::string hexByte(uint8_t v) {
  char text[3];
  std::snprintf(text, sizeof(text), "%02X", v);
  return text;
}

}  // namespace

int satAtaCommand(const ScsiExchange& x) {
  if (x.cdb[0] == kAtaPassThrough16) return x.cdb[14];
  if (x.cdb[0] == kAtaPassThrough12) return x.cdb[9];
  if (x.cdb[0] == kBridgeAtaTunnel && x.cdb[1] == 0xF0 && x.cdb[2] == 0x71) return x.cdb[4];
  return -1;
}

void executeScsi(Drive& d, const UsbBridgeConfig& cfg, ScsiExchange& x) {
  x.status = kScsiStatusGood;
  x.sense.clear();
  x.transferred = 0;
  if (makerControllerExecute(d, x)) return;
  if (executeNvmeTunnel(d, cfg, x)) return;
  const uint8_t op = x.cdb[0];
  switch (op) {
    case kTestUnitReady:
      x.note = "TEST UNIT READY";
      return;
    case kInquiry:
      x.note = "INQUIRY";
      return inquiry(d, x);
    case kReadCapacity10:
      x.note = "READ CAPACITY(10)";
      return readCapacity(d, x);
    case kRead10:
      x.note = "READ(10)";
      return readWrite(d, x, false);
    case kWrite10:
      x.note = "WRITE(10)";
      return readWrite(d, x, true);
    case kRead12:
      x.note = "READ(12)";
      return readWrite(d, x, false);
    case kWrite12:
      x.note = "WRITE(12)";
      return readWrite(d, x, true);
    case kRead16:
      x.note = "READ(16)";
      return readWrite(d, x, false);
    case kWrite16:
      x.note = "WRITE(16)";
      return readWrite(d, x, true);
    case kAtaPassThrough16:
    case kAtaPassThrough12: {
      const bool sixteen = op == kAtaPassThrough16;
      x.note = std::string(sixteen ? "SAT(16) " : "SAT(12) ") + hexByte(static_cast<uint8_t>(satAtaCommand(x))) + "h";
      if (!cfg.sat || !d.ata() || (!sixteen && !cfg.sat12)) return invalidOpcode(x);
      return ataPassThrough(d, cfg, x, sixteen);
    }
    case kModeSense10:
      x.note = "MODE SENSE(10)";
      if (d.spec().kind != "maker-usb") return invalidOpcode(x);
      return modeSense10(d, x);
    case kRequestSense:
      x.note = "REQUEST SENSE";
      if (d.spec().kind != "maker-usb") return invalidOpcode(x);
      return requestSense(d, x);
    case kStartStopUnit:
      x.note = "START STOP UNIT";
      if (d.spec().kind != "maker-usb") return invalidOpcode(x);
      if (!x.data.empty()) return invalidField(x);
      return;
    case kSanitize: {
      x.note = std::string("SANITIZE ") + hexByte(x.cdb[1] & 0x1F) + "h";
      const ScsiSense s = nvmeSanitize(d, x.cdb.data());
      if (s.key) fixedSense(x, s.key, s.asc, s.ascq);
      return;
    }
    case kBridgeVendor:
      x.note = "E6h health";
      return bridgeHealth(cfg, x);
    case kBridgeAtaTunnel:
      if (x.cdb[1] != 0xF0 || x.cdb[2] != 0x71 || !cfg.ataTunnel || !d.ata()) {
        x.note = "SCSI 06h";
        return invalidOpcode(x);
      }
      x.note = "06 F0 71 " + hexByte(x.cdb[4]) + "h";
      return ataTunnel(d, cfg, x);
    default:
      x.note = std::string("SCSI ") + hexByte(op) + "h";
      return invalidOpcode(x);
  }
}

}  // namespace sim::transport
