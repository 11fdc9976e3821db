/*
 * Simulates an ATA drive at the level of its registers. execute holds the mutex for the whole
 * command, lets an injected ATA error decide first and then calls dispatch, which routes to the
 * vendor tunnel, IDENTIFY, SMART, security, microcode or media handling. Media commands pass their
 * checks and the fault set before they touch the disk image. Answers start from completed or
 * aborted, which echo the request's registers and put status in the command field and error in the
 * features field. The configuration is also live state: SMART commands change it, and identifyData
 * reports it as it stands.
 */
#include "sim/AtaDevice.h"
#include "sim/JsonField.h"

#include <algorithm>
#include <cstring>

#include "sim/DiskImage.h"
#include "sim/Fault.h"

namespace sim {

namespace {

// The read and write opcodes are listed by name in isReadCommand, isWriteCommand and isExtCommand,
// so a new one has to be added there too.
constexpr uint8_t kCmdReadSectors = 0x20;
constexpr uint8_t kCmdReadSectorsExt = 0x24;
constexpr uint8_t kCmdReadDmaExt = 0x25;
constexpr uint8_t kCmdWriteSectors = 0x30;
constexpr uint8_t kCmdWriteSectorsExt = 0x34;
constexpr uint8_t kCmdWriteDmaExt = 0x35;
constexpr uint8_t kCmdDownloadMicrocode = 0x92;
constexpr uint8_t kCmdSmart = 0xB0;
constexpr uint8_t kCmdReadDma = 0xC8;
constexpr uint8_t kCmdWriteDma = 0xCA;
constexpr uint8_t kCmdReadBuffer = 0xE4;
constexpr uint8_t kCmdFlushCache = 0xE7;
constexpr uint8_t kCmdWriteBuffer = 0xE8;
constexpr uint8_t kCmdFlushCacheExt = 0xEA;
constexpr uint8_t kCmdIdentify = 0xEC;

// The maker's vendor tunnel.
constexpr uint8_t kTunnelKey = 0xE0;
// 0x31 and 0x21 belong to the tunnel only together with the features values below, and the read
// also needs its device value; isTunnelCommand makes that test.
constexpr uint8_t kTunnelOut = 0x31;
constexpr uint8_t kTunnelIn = 0x21;
constexpr uint8_t kTunnelSubmit = 0xF1;
constexpr uint8_t kTunnelWrite = 0xF2;
constexpr uint8_t kTunnelRead = 0xF3;
constexpr uint8_t kTunnelReadDevice = 0xE0;
// Upper limit on the tunnel log; beyond it the oldest record is dropped.
constexpr size_t kTunnelKept = 64;

// SMART subcommands, compared with the features register.
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadThresholds = 0xD1;
constexpr uint8_t kSmartExecuteOffline = 0xD4;
constexpr uint8_t kSmartReadLog = 0xD5;
constexpr uint8_t kSmartWriteLog = 0xD6;
constexpr uint8_t kSmartEnable = 0xD8;
constexpr uint8_t kSmartDisable = 0xD9;
constexpr uint8_t kSmartReturnStatus = 0xDA;

// Stores the low byte first: word 1 with 16383 (0x3FFF) puts FF in byte 2 and 3F in byte 3. The
// word number is not checked and must stay within 0 to 255.
void putWord(std::array<uint8_t, 512>& b, int word, uint16_t v) {
  b[word * 2] = static_cast<uint8_t>(v & 0xFF);
  b[word * 2 + 1] = static_cast<uint8_t>(v >> 8);
}

bool isReadCommand(uint8_t op) {
  return op == kCmdReadSectors || op == kCmdReadSectorsExt || op == kCmdReadDma || op == kCmdReadDmaExt;
}
bool isWriteCommand(uint8_t op) {
  return op == kCmdWriteSectors || op == kCmdWriteSectorsExt || op == kCmdWriteDma || op == kCmdWriteDmaExt;
}
// The extended commands carry a second, previous set of registers, which requestLba and
// requestCount read only for these opcodes.
bool isExtCommand(uint8_t op) {
  return op == kCmdReadSectorsExt || op == kCmdReadDmaExt || op == kCmdWriteSectorsExt || op == kCmdWriteDmaExt;
}

// An extended command takes address bits 0 to 23 from the current registers and 24 to 47 from the
// previous ones, so a previous lbaLow of 1 alone means sector 16777216. The others have 28 bits,
// the top four in the low nibble of device.
uint64_t requestLba(const AtaRequest& r, uint8_t op) {
  const auto& c = r.current;
  if (isExtCommand(op)) {
    const auto& p = r.previous;
    return uint64_t(c.lbaLow) | uint64_t(c.lbaMid) << 8 | uint64_t(c.lbaHigh) << 16 | uint64_t(p.lbaLow) << 24 |
           uint64_t(p.lbaMid) << 32 | uint64_t(p.lbaHigh) << 40;
  }
  return uint64_t(c.lbaLow) | uint64_t(c.lbaMid) << 8 | uint64_t(c.lbaHigh) << 16 | uint64_t(c.device & 0x0F) << 24;
}

// A count of 0 asks for the maximum, 65536 sectors for extended commands and 256 for the rest, so
// the result is at least 1.
uint32_t requestCount(const AtaRequest& r, uint8_t op) {
  if (isExtCommand(op)) {
    uint32_t n = uint32_t(r.current.count) | uint32_t(r.previous.count) << 8;
    return n == 0 ? 65536 : n;
  }
  return r.current.count == 0 ? 256 : r.current.count;
}

}  // namespace

// bytes must be even, because the index swap writes in pairs. Text longer than the field is cut
// off.
void putAtaString(uint8_t* words, size_t bytes, const std::string& text) {
  for (size_t i = 0; i < bytes; ++i) {
    // ATA strings are space padded and hold the first character of each pair in the high byte.
    const char c = i < text.size() ? text[i] : ' ';
    // "ABC" in a field of four bytes is stored as B, A, space, C.
    words[i ^ 1] = static_cast<uint8_t>(c);
  }
}

// Writes the signature and then a checksum that makes all 512 bytes add up to 0 modulo 256. In a
// block of zeros the sum is 0xA5 and the checksum 0x5B. Bytes changed afterwards would break the
// sum, so this has to come last.
void sealIdentify(std::array<uint8_t, 512>& block) {
  block[510] = 0xA5;
  uint8_t sum = 0;
  for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + block[i]);
  block[511] = static_cast<uint8_t>(0x100 - sum);
}

// Most members hand their own initial value to jsonField as the fallback, which keeps the defaults
// in the struct itself.
AtaDeviceConfig AtaDeviceConfig::fromJson(const nlohmann::json& j) {
  AtaDeviceConfig c;
  c.model = jsonField(j, "model", c.model);
  c.serial = jsonField(j, "serial", c.serial);
  c.firmware = jsonField(j, "firmware", c.firmware);
  c.sectors = jsonField(j, "sectors", c.sectors);
  c.lba48 = jsonField(j, "lba48", c.lba48);
  c.dma = jsonField(j, "dma", c.dma);
  c.ncq = jsonField(j, "ncq", c.ncq);
  c.trim = jsonField(j, "trim", c.trim);
  c.smart = jsonField(j, "smart", c.smart);
  c.smartEnabled = jsonField(j, "smartEnabled", c.smartEnabled);
  c.security = jsonField(j, "security", c.security);
  c.selfTest = jsonField(j, "selfTest", c.selfTest);
  c.downloadMicrocode = jsonField(j, "downloadMicrocode", c.downloadMicrocode);
  c.majorVersion = jsonField(j, "majorVersion", c.majorVersion);
  c.minorVersion = jsonField(j, "minorVersion", c.minorVersion);
  c.sataCapabilities = jsonField(j, "sataCapabilities", c.sataCapabilities);
  c.formFactor = jsonField(j, "formFactor", c.formFactor);
  c.rotationRate = jsonField(j, "rotationRate", c.rotationRate);
  c.securityEraseMinutes = jsonField(j, "securityEraseMinutes", c.securityEraseMinutes);
  c.enhancedSecurityEraseMinutes = jsonField(j, "enhancedSecurityEraseMinutes", c.enhancedSecurityEraseMinutes);
  c.securityState = AtaSecurityConfig::fromJson(jsonField(j, "securityState", nlohmann::json::object()));
  if (j.contains("attributes")) {
    for (const auto& a : j.at("attributes")) {
      AtaSmartAttribute s;
      s.id = jsonField(a, "id", uint8_t(0));
      s.flags = jsonField(a, "flags", uint16_t(0));
      s.value = jsonField(a, "value", uint8_t(100));
      // Falls back to the value just read, so value has to be parsed first.
      s.worst = jsonField(a, "worst", s.value);
      s.threshold = jsonField(a, "threshold", uint8_t(0));
      // The SMART table has six bytes for the raw value, hence the cut to 48 bits.
      s.raw = jsonField(a, "raw", uint64_t(0)) & 0xFFFFFFFFFFFFULL;
      c.attributes.push_back(s);
    }
  }
  if (j.contains("selfTestLog")) c.selfTestLog = AtaSelfTestLog::fromJson(j.at("selfTestLog"));
  c.vendorTunnel = jsonField(j, "vendorTunnel", c.vendorTunnel);
  c.tunnelKey = jsonField(j, "tunnelKey", c.tunnelKey);
  c.tunnelDevice = jsonField(j, "tunnelDevice", c.tunnelDevice);
  c.tunnelReply = jsonField(j, "tunnelReply", c.tunnelReply);
  return c;
}

nlohmann::json AtaDeviceConfig::toJson() const {
  nlohmann::json j = {{"model", model},
                      {"serial", serial},
                      {"firmware", firmware},
                      {"sectors", sectors},
                      {"lba48", lba48},
                      {"dma", dma},
                      {"ncq", ncq},
                      {"trim", trim},
                      {"smart", smart},
                      {"smartEnabled", smartEnabled},
                      {"security", security},
                      {"selfTest", selfTest},
                      {"downloadMicrocode", downloadMicrocode},
                      {"majorVersion", majorVersion},
                      {"minorVersion", minorVersion},
                      {"sataCapabilities", sataCapabilities},
                      {"formFactor", formFactor},
                      {"rotationRate", rotationRate},
                      {"securityEraseMinutes", securityEraseMinutes},
                      {"enhancedSecurityEraseMinutes", enhancedSecurityEraseMinutes},
                      {"securityState", securityState.toJson()}};
  nlohmann::json attrs = nlohmann::json::array();
  for (const auto& a : attributes)
    attrs.push_back({{"id", a.id},
                     {"flags", a.flags},
                     {"value", a.value},
                     {"worst", a.worst},
                     {"threshold", a.threshold},
                     {"raw", a.raw}});
  j["attributes"] = attrs;
  j["selfTestLog"] = selfTestLog.toJson();
  // The tunnel settings are written only while the tunnel is on; saving with it off and loading
  // again does not bring them back.
  if (vendorTunnel) {
    j["vendorTunnel"] = vendorTunnel;
    j["tunnelKey"] = tunnelKey;
    j["tunnelDevice"] = tunnelDevice;
    j["tunnelReply"] = tunnelReply;
  }
  return j;
}

AtaDevice::AtaDevice(AtaDeviceConfig cfg, DiskImage& image, FaultSet& faults)
    : cfg_(std::move(cfg)), image_(image), faults_(faults) {
  security_.powerOn();
}

// Built anew for each request, so a SMART switch or a change of security state shows in the next
// IDENTIFY.
std::array<uint8_t, 512> AtaDevice::identifyData() const {
  std::array<uint8_t, 512> b{};
  // Words 60 and 61 can describe 28 bits at most. A drive of 1000215216 sectors reports 0x0FFFFFFF
  // there and its real size in words 100 to 103 if lba48 is set.
  const uint64_t lba28 = std::min<uint64_t>(cfg_.sectors, 0x0FFFFFFF);
  putWord(b, 0, 0x0040);  // fixed device, not removable
  putWord(b, 1, 16383);
  putWord(b, 2, 0xC837);
  putWord(b, 3, 16);
  putWord(b, 6, 63);
  // Offsets are in bytes, twice the word number: serial at word 10, firmware at word 23, model at
  // word 27.
  putAtaString(&b[20], 20, cfg_.serial);
  // A tunnel target that reports a revision overrides the configured firmware string.
  const std::string running = tunnelTarget_ ? tunnelTarget_->revision() : std::string();
  putAtaString(&b[46], 8, running.empty() ? cfg_.firmware : running);
  putAtaString(&b[54], 40, cfg_.model);
  putWord(b, 47, 0x8001);
  putWord(b, 49, static_cast<uint16_t>(0x0200 | 0x0800 | (cfg_.dma ? 0x0100 : 0)));  // LBA, IORDY, DMA
  putWord(b, 50, 0x4000);
  putWord(b, 53, 0x0007);
  putWord(b, 54, 16383);
  putWord(b, 55, 16);
  putWord(b, 56, 63);
  // 16514064 is 16383 * 16 * 63, the cylinders, heads and sectors given in words 54 to 56, stored
  // low word first.
  putWord(b, 57, static_cast<uint16_t>(16514064 & 0xFFFF));
  putWord(b, 58, static_cast<uint16_t>(16514064 >> 16));
  putWord(b, 59, 0x0101);
  putWord(b, 60, static_cast<uint16_t>(lba28 & 0xFFFF));
  putWord(b, 61, static_cast<uint16_t>(lba28 >> 16));
  putWord(b, 63, cfg_.dma ? 0x0407 : 0x0000);
  putWord(b, 64, 0x0003);
  putWord(b, 65, 120);
  putWord(b, 66, 120);
  putWord(b, 67, 120);
  putWord(b, 68, 120);
  putWord(b, 69, cfg_.trim ? 0x4000 : 0x0000);  // deterministic read after TRIM
  // The field holds the queue depth minus one, so 31 means 32 commands.
  putWord(b, 75, cfg_.ncq ? 31 : 0);
  putWord(b, 76, static_cast<uint16_t>(cfg_.sataCapabilities | (cfg_.ncq ? 0x0100 : 0)));
  putWord(b, 77, 0x0006);
  putWord(b, 78, 0x0048);
  putWord(b, 79, 0x0040);
  putWord(b, 80, cfg_.majorVersion);
  putWord(b, 81, cfg_.minorVersion);
  // Word 82: SMART, security, write cache, look-ahead, WRITE BUFFER, READ BUFFER, NOP.
  const uint16_t w82 = static_cast<uint16_t>((cfg_.smart ? 0x0001 : 0) | (cfg_.security ? 0x0002 : 0) | 0x0020 |
                                             0x0040 | 0x1000 | 0x2000 | 0x4000);
  // With lba48 on and downloadMicrocode off this is 0x4000 + 0x0400 + 0x1000 + 0x2000 = 0x7400.
  // Word 86 is derived from it, so a feature added here shows up there as well.
  const uint16_t w83 = static_cast<uint16_t>(0x4000 | (cfg_.downloadMicrocode ? 0x0001 : 0) |
                                             (cfg_.lba48 ? 0x0400 : 0) | 0x1000 | (cfg_.lba48 ? 0x2000 : 0));
  const uint16_t w84 = static_cast<uint16_t>(0x4000 | (cfg_.smart ? 0x0001 : 0) | (cfg_.selfTest ? 0x0002 : 0));
  putWord(b, 82, w82);
  putWord(b, 83, w83);
  putWord(b, 84, w84);
  // Word 85: what is enabled now (SMART as last switched, security as word 128 says).
  putWord(
      b, 85,
      static_cast<uint16_t>((w82 & ~0x0003) | (cfg_.smart && cfg_.smartEnabled ? 0x0001 : 0) | security_.word85Bit1()));
  putWord(b, 86, static_cast<uint16_t>(w83 & ~0x4000) | 0x8000);
  putWord(b, 87, w84);
  putWord(b, 88, cfg_.dma ? 0x407F : 0x0000);  // UDMA 0-6 supported, mode 6 selected
  putWord(b, 89, cfg_.securityEraseMinutes);
  putWord(b, 90, cfg_.enhancedSecurityEraseMinutes);
  putWord(b, 92, security_.word92());
  putWord(b, 93, 0x0000);
  // Without lba48 the four words stay 0, and hosts have to use words 60 and 61.
  const uint64_t lba48 = cfg_.lba48 ? cfg_.sectors : 0;
  putWord(b, 100, static_cast<uint16_t>(lba48 & 0xFFFF));
  putWord(b, 101, static_cast<uint16_t>((lba48 >> 16) & 0xFFFF));
  putWord(b, 102, static_cast<uint16_t>((lba48 >> 32) & 0xFFFF));
  putWord(b, 103, static_cast<uint16_t>((lba48 >> 48) & 0xFFFF));
  putWord(b, 106, 0x4000);  // one logical sector per physical sector of 512 bytes
  putWord(b, 128, security_.word128());
  putWord(b, 168, cfg_.formFactor);
  putWord(b, 169, cfg_.trim ? 0x0001 : 0x0000);
  putWord(b, 217, cfg_.rotationRate);
  putWord(b, 222, 0x10FF);  // serial ATA, SATA 1.0a to 3.x
  // Has to stay after the last putWord, since the checksum covers the whole block.
  sealIdentify(b);
  return b;
}

// The attribute table takes 30 slots of 12 bytes from byte 2 on, so it ends at byte 361, just
// before the status fields. Attributes past the thirtieth are left out.
std::array<uint8_t, 512> AtaDevice::smartData() const {
  std::array<uint8_t, 512> b{};
  putWord(b, 0, 0x0010);
  size_t slot = 0;
  for (const auto& a : cfg_.attributes) {
    if (slot == 30) break;
    uint8_t* e = &b[2 + slot * 12];
    e[0] = a.id;
    e[1] = static_cast<uint8_t>(a.flags & 0xFF);
    e[2] = static_cast<uint8_t>(a.flags >> 8);
    e[3] = a.value;
    e[4] = a.worst;
    // Raw value, least significant byte first, in entry bytes 5 to 10; byte 11 stays 0.
    for (int i = 0; i < 6; ++i) e[5 + i] = static_cast<uint8_t>(a.raw >> (8 * i));
    ++slot;
  }
  b[362] = 0x00;  // off-line data collection never started
  b[363] = selfTestStatus();
  b[364] = 0x00;
  b[367] = 0x5B;            // off-line capabilities
  putWord(b, 184, 0x0003);  // bytes 368-369: SMART capabilities
  b[370] = 0x01;            // error logging supported
  const AtaSelfTestLog& log = cfg_.selfTestLog;
  b[372] = log.shortPollMinutes;  // self-test polling times, minutes
  // 0xFF in byte 373 tells the host to read the 16-bit field instead, so 255 itself already needs
  // the wide form. For 300 minutes, bytes 375 and 376 hold 2C and 01.
  if (log.extendedPollMinutes > 254) {
    b[373] = 0xFF;
    b[375] = static_cast<uint8_t>(log.extendedPollMinutes);
    b[376] = static_cast<uint8_t>(log.extendedPollMinutes >> 8);
  } else {
    b[373] = static_cast<uint8_t>(log.extendedPollMinutes);
  }
  uint8_t sum = 0;
  for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[511] = static_cast<uint8_t>(0x100 - sum);
  return b;
}

// Walks the attributes in the same order and with the same limit as smartData, so an attribute has
// the same slot in both tables.
std::array<uint8_t, 512> AtaDevice::smartThresholds() const {
  std::array<uint8_t, 512> b{};
  putWord(b, 0, 0x0010);
  size_t slot = 0;
  for (const auto& a : cfg_.attributes) {
    if (slot == 30) break;
    b[2 + slot * 12] = a.id;
    b[2 + slot * 12 + 1] = a.threshold;
    ++slot;
  }
  uint8_t sum = 0;
  for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[511] = static_cast<uint8_t>(0x100 - sum);
  return b;
}

// Gives the number of 512-byte blocks a command transfers; dispatch refuses a request whose buffer
// is smaller. Unknown opcodes count as 0 and are turned down later.
uint32_t AtaDevice::dataSectors(const AtaRequest& req) {
  const uint8_t op = req.current.command;
  switch (op) {
    case kCmdIdentify:
    case kCmdReadBuffer:
    case kCmdWriteBuffer:
      return 1;
    case kCmdSmart: {
      const uint8_t f = req.current.features;
      if (f == kSmartReadLog || f == kSmartWriteLog) return req.current.count;
      return (f == kSmartReadData || f == kSmartReadThresholds) ? 1 : 0;
    }
    case kCmdDownloadMicrocode:
      // Subcommand 0Fh activates; the others carry the block count in count and LBA low.
      return req.current.features == 0x0F ? 0 : uint32_t(req.current.count) | uint32_t(req.current.lbaLow) << 8;
    default:
      if (AtaSecurity::carriesBlock(op)) return 1;
      return (isReadCommand(op) || isWriteCommand(op)) ? requestCount(req, op) : 0;
  }
}

// For SMART this is also true for subcommands that move nothing, so the answer tells a direction
// only where dataSectors is not 0.
bool AtaDevice::movesDataIn(const AtaRequest& req) {
  const uint8_t op = req.current.command;
  if (op == kCmdSmart) return req.current.features != kSmartWriteLog;
  return op == kCmdIdentify || op == kCmdReadBuffer || isReadCommand(op);
}

// Clears the error field and reports a ready drive. Callers that return values in registers, such
// as SMART RETURN STATUS, overwrite the echoed ones afterwards.
AtaResponse AtaDevice::completed(const AtaRequest& req, uint32_t bytes) {
  AtaResponse r;
  r.current = req.current;
  r.previous = req.previous;
  r.current.features = 0;
  r.current.command = kAtaStatusDrdy | kAtaStatusDsc;
  r.dataBytes = bytes;
  return r;
}

AtaResponse AtaDevice::aborted(const AtaRequest& req, uint8_t error) {
  AtaResponse r;
  r.current = req.current;
  r.previous = req.previous;
  r.current.features = error;
  r.current.command = kAtaStatusDrdy | kAtaStatusDsc | kAtaStatusErr;
  return r;
}

// Needs at least 512 bytes in req.data. dispatch checks this through dataSectors, so a new command
// that answers with a block has to be counted there.
AtaResponse AtaDevice::returnBlock(AtaRequest& req, const std::array<uint8_t, 512>& block) const {
  std::copy(block.begin(), block.end(), req.data.begin());
  return completed(req, 512);
}

AtaResponse AtaDevice::smartCommand(AtaRequest& req) {
  // SMART commands carry the signature 4Fh/C2h in LBA mid/high; without it the drive aborts.
  if (req.current.lbaMid != 0x4F || req.current.lbaHigh != 0xC2 || !cfg_.smart) return aborted(req);
  const uint8_t feature = req.current.features;
  // With the feature set disabled only ENABLE OPERATIONS is accepted.
  if (!cfg_.smartEnabled && feature != kSmartEnable) return aborted(req);
  // Runs before the switch, so a status read below already reflects the advanced self-test.
  advanceSelfTest();
  switch (feature) {
    case kSmartReadData: {
      std::array<uint8_t, 512> data = smartData();
      // Each read uses up one planned bad checksum. With a count of 2 the next two reads are off
      // by one in the last byte and the third adds up again.
      if (cfg_.selfTestLog.badDataChecksums > 0) {
        --cfg_.selfTestLog.badDataChecksums;
        data[511] = static_cast<uint8_t>(data[511] + 1);
      }
      return returnBlock(req, data);
    }
    case kSmartReadThresholds:
      return returnBlock(req, smartThresholds());
    case kSmartEnable:
    case kSmartDisable:
      // Changes the live configuration, so word 85 of IDENTIFY and toJson follow the switch.
      cfg_.smartEnabled = feature == kSmartEnable;
      return completed(req, 0);
    case kSmartReturnStatus: {
      AtaResponse r = completed(req, 0);
      // A threshold of 0 cannot trip, and attributes without flag bit 0 are ignored. An attribute
      // with that bit, value 10 and threshold 10 does trip, since equality counts.
      bool exceeded = false;
      for (const auto& a : cfg_.attributes)
        if (a.threshold != 0 && a.value <= a.threshold && (a.flags & 0x0001)) exceeded = true;
      // The result travels in the registers: the signature 4Fh/C2h comes back unchanged while all
      // is well and as F4h/2Ch when a threshold is exceeded.
      r.current.lbaMid = exceeded ? 0xF4 : 0x4F;
      r.current.lbaHigh = exceeded ? 0x2C : 0xC2;
      return r;
    }
    case kSmartExecuteOffline:
      return offlineImmediate(req);
    case kSmartReadLog:
    case kSmartWriteLog:
      return smartLog(req);
    default:
      return aborted(req);
  }
}

// Refusals by security state, lba48 and DMA support come before the address check, and injected
// media errors before the image is touched, so a failing write of that kind changes no data.
AtaResponse AtaDevice::mediaAccess(AtaRequest& req) {
  const uint8_t op = req.current.command;
  const bool read = isReadCommand(op);
  if (!security_.allowsMediaAccess()) return aborted(req);
  if (isExtCommand(op) && !cfg_.lba48) return aborted(req);
  if ((op == kCmdReadDma || op == kCmdReadDmaExt || op == kCmdWriteDma || op == kCmdWriteDmaExt) && !cfg_.dma)
    return aborted(req);
  const uint32_t sectors = requestCount(req, op);
  // The range check below subtracts instead of adding, which cannot overflow. With 100 sectors,
  // address 98 and count 3 fail because 3 is more than the 2 left.
  const uint64_t lba = requestLba(req, op);
  // An address outside the user capacity is "ID not found"; ABRT is for commands the drive
  // refuses, and ACS sets one or the other.
  if (lba > cfg_.sectors || sectors > cfg_.sectors - lba) return aborted(req, kAtaErrorIdnf);
  const uint64_t offset = lba * 512;
  const uint64_t bytes = uint64_t(sectors) * 512;
  // A media error leaves the address of the first sector that failed in the LBA registers.
  if (uint64_t first = 0; faults_.ioErrorAt(offset, bytes, &first)) {
    AtaResponse r = aborted(req, read ? kAtaErrorUnc : kAtaErrorAbrt);
    // The fault set gives a byte offset. One of 0x123456 * 512 yields sector 0x123456 and the
    // registers 56, 34 and 12 from low to high.
    const uint64_t failed = first / 512;
    r.current.lbaLow = static_cast<uint8_t>(failed);
    r.current.lbaMid = static_cast<uint8_t>(failed >> 8);
    r.current.lbaHigh = static_cast<uint8_t>(failed >> 16);
    if (isExtCommand(op)) {
      r.previous.lbaLow = static_cast<uint8_t>(failed >> 24);
      r.previous.lbaMid = static_cast<uint8_t>(failed >> 32);
      r.previous.lbaHigh = static_cast<uint8_t>(failed >> 40);
    } else {
      // Only the low nibble of device belongs to the address; the upper bits are kept as the host
      // sent them.
      r.current.device = static_cast<uint8_t>((r.current.device & 0xF0) | ((failed >> 24) & 0x0F));
    }
    return r;
  }
  const bool done = read ? image_.read(offset, req.data.data(), bytes) : image_.write(offset, req.data.data(), bytes);
  if (!done) return aborted(req, kAtaErrorUnc);
  return completed(req, static_cast<uint32_t>(bytes));
}

// The mutex is held until the answer is complete, so dispatch and the methods it calls work on
// shared state without locking again.
AtaResponse AtaDevice::execute(AtaRequest& req) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t op = req.current.command;
  if (auto f = faults_.take(Fault::Kind::AtaError, 0, op)) {
    // An injected error ends the command before any data moves; an injected status without
    // ERR lets the command run and only changes the registers it reports.
    if (f->ataStatus & kAtaStatusErr) {
      // dispatch is not reached here, so the command leaves the security state, the tunnel key and
      // the image as they were.
      AtaResponse r = aborted(req, f->ataError);
      r.current.command = f->ataStatus;
      return r;
    }
    AtaResponse r = dispatch(req);
    r.current.command = f->ataStatus;
    r.current.features = f->ataError;
    return r;
  }
  return dispatch(req);
}

// Takes no lock itself: it is called from dispatch with the mutex held, and by movesHostTransfer,
// which locks first.
bool AtaDevice::isTunnelCommand(const AtaRequest& req) const {
  if (!cfg_.vendorTunnel) return false;
  const AtaTaskFile& c = req.current;
  return c.command == kTunnelKey ||
         (c.command == kTunnelOut && (c.features == kTunnelSubmit || c.features == kTunnelWrite)) ||
         (c.command == kTunnelIn && c.features == kTunnelRead && c.device == kTunnelReadDevice);
}

// Locks the mutex, so it must not be called from inside a command. The key command is excluded
// because it is accepted only without a data phase.
bool AtaDevice::movesHostTransfer(const AtaRequest& req) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isTunnelCommand(req) && req.current.command != kTunnelKey;
}

// Returns a copy, oldest record first, so the caller can read it while commands go on.
std::vector<AtaTunnelRecord> AtaDevice::tunnelCommands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {tunnelLog_.begin(), tunnelLog_.end()};
}

void AtaDevice::clearTunnelCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  tunnelLog_.clear();
}

// Every tunnel command uses up the key sent before it; a data phase also its submission.
AtaResponse AtaDevice::tunnelCommand(AtaRequest& req) {
  const AtaTaskFile& c = req.current;
  AtaTunnelRecord rec;
  rec.registers = c;
  rec.dataBytes = static_cast<uint32_t>(req.data.size());
  // Copied before the command runs, because the target gets req.data to work on.
  if (req.direction == AtaRequest::Direction::Out) rec.dataOut = req.data;
  // The key is taken back before anything is checked, so a refused command uses it up too. A full
  // exchange is key, submission, key, data phase.
  const bool armed = tunnelArmed_;
  tunnelArmed_ = false;
  bool ok = false;
  if (c.command == kTunnelKey) {
    // The count register is the lowest byte: 78, 56, 34, 12 in count and LBA low to high make
    // 0x12345678.
    const uint32_t key =
        uint32_t(c.count) | uint32_t(c.lbaLow) << 8 | uint32_t(c.lbaMid) << 16 | uint32_t(c.lbaHigh) << 24;
    ok = req.direction == AtaRequest::Direction::None && key == cfg_.tunnelKey && c.device == cfg_.tunnelDevice;
    tunnelArmed_ = ok;
    if (tunnelTarget_) tunnelTarget_->keyTaken(ok);
  } else if (c.features == kTunnelSubmit) {
    ok = armed && req.direction == AtaRequest::Direction::Out && !req.data.empty();
    if (ok) {
      // A new submission replaces one that is still waiting for its data phase.
      tunnelPending_ = true;
      tunnelSubmission_ = req.data;
    }
  } else {
    const bool in = c.features == kTunnelRead;
    // A data phase needs a fresh key, a waiting submission, a buffer that is not empty and the
    // direction that fits its features value.
    ok = armed && tunnelPending_ && !req.data.empty() &&
         req.direction == (in ? AtaRequest::Direction::In : AtaRequest::Direction::Out);
    // Cleared before the target runs, so a failed run also ends the submission; a data phase
    // refused above leaves it waiting.
    if (ok) tunnelPending_ = false;
    if (ok && tunnelTarget_) {
      // Bytes the target does not fill then read as 0 and not as what the host left in the buffer.
      if (in) std::fill(req.data.begin(), req.data.end(), 0);
      ok = tunnelTarget_->run(tunnelSubmission_, req.data, in);
    } else if (ok && in) {
      std::fill(req.data.begin(), req.data.end(), 0);
      // A reply of 16 bytes into a buffer of 512 leaves 496 zeros behind it; a longer reply is cut
      // to the buffer.
      std::copy_n(cfg_.tunnelReply.begin(), std::min(cfg_.tunnelReply.size(), req.data.size()), req.data.begin());
    }
  }
  rec.accepted = ok;
  // Refused commands are logged too, with accepted set to false.
  tunnelLog_.push_back(std::move(rec));
  if (tunnelLog_.size() > kTunnelKept) tunnelLog_.pop_front();
  return ok ? completed(req, static_cast<uint32_t>(req.data.size())) : aborted(req);
}

// Called with the mutex held. Tunnel commands leave before the size check and do their own checks.
AtaResponse AtaDevice::dispatch(AtaRequest& req) {
  const uint8_t op = req.current.command;
  // The tunnel replaces the standard meanings of its commands.
  if (isTunnelCommand(req)) return tunnelCommand(req);
  const uint32_t sectors = dataSectors(req);
  // Comes before any handler, so a short buffer changes no state, and the handlers may copy whole
  // blocks without testing the size again.
  if (req.data.size() < uint64_t(sectors) * 512) return aborted(req);
  // Security sees the commands that pass the size check, including ones that are aborted further
  // down.
  security_.noteCommand(op);

  switch (op) {
    case kCmdIdentify:
      return returnBlock(req, identifyData());
    case kCmdSmart:
      return smartCommand(req);
    case kCmdReadBuffer:
      return returnBlock(req, hostBuffer_);
    case kCmdWriteBuffer:
      // The buffer is separate from the disk image; READ BUFFER returns these 512 bytes until the
      // next WRITE BUFFER.
      std::copy(req.data.begin(), req.data.begin() + 512, hostBuffer_.begin());
      return completed(req, 512);
    case kCmdFlushCache:
    case kCmdFlushCacheExt:
      image_.flush();
      return completed(req, 0);
    case kCmdDownloadMicrocode:
      return downloadMicrocode(req);
    default:
      if (isReadCommand(op) || isWriteCommand(op)) return mediaAccess(req);
      if (AtaSecurity::isSecurityCommand(op)) return securityCommand(req);
      // Whatever the drive does not implement it aborts, as ATA requires.
      return aborted(req);
  }
}

}  // namespace sim
