/*
 * Answers NVMe admin commands for a simulated drive out of its configuration and a disk image.
 * admin() takes the mutex, lets advance() retire timed operations that are over, then hands the
 * command to a handler that runs with the lock held. Self-test, format and sanitize are a start
 * time and a duration rather than background work, so their progress is computed from the clock
 * when it is asked for. Identify and log pages are built afresh per request from the same state.
 * Firmware pieces gather in a buffer until a commit turns them into a slot's revision.
 */
#include "sim/NvmeController.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/Clock.h"
#include "sim/DiskImage.h"

namespace sim {

using namespace nvme;

namespace {

constexpr uint64_t kMsPerHour = 3600ull * 1000;
// No real firmware image comes near this; it bounds what a download may make the drive hold.
constexpr uint64_t kMaxFirmwareImageBytes = 32ull << 20;

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: 01 02
// 00 00 reads as 0x0201 = 513.
uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t getU64(const uint8_t* p) {
  return uint64_t(getU32(p)) | uint64_t(getU32(p + 4)) << 32;
}
// The argument's type decides the width of the field, which is why callers cast literals:
// uint16_t(650) is 0x028A and writes 8A 02. bytes must stay at 8 or below, since a shift of 64 is
// undefined.
template <typename T>
void putLe(uint8_t* p, T v, size_t bytes = sizeof(T)) {
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
// Writes a 16-byte little-endian counter: first is the low 64 bits, second the high 64 bits.
void putCounter(uint8_t* p, const std::pair<uint64_t, uint64_t>& c) {
  putLe(p, c.first);
  putLe(p + 8, c.second);
}
// NVMe text fields are ASCII, left-justified and padded with spaces.
void putText(uint8_t* p, size_t n, const std::string& text) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
}

NvmeCompletion status(uint8_t sct, uint8_t sc) {
  NvmeCompletion c;
  c.sct = sct;
  c.sc = sc;
  return c;
}
// Leaves sct and sc untouched, so it relies on a default-constructed completion meaning success.
NvmeCompletion success(uint32_t bytes = 0, uint32_t dw0 = 0) {
  NvmeCompletion c;
  c.bytes = bytes;
  c.dw0 = dw0;
  return c;
}

}  // namespace

// e must point at 64 readable bytes. The offsets are those of a submission queue entry and have to
// stay in step with toBytes(), its inverse.
NvmeCommand NvmeCommand::fromBytes(const uint8_t* e) {
  NvmeCommand c;
  c.cdw0 = getU32(e);
  c.nsid = getU32(e + 4);
  c.cdw2 = getU32(e + 8);
  c.cdw3 = getU32(e + 12);
  c.mptr = getU64(e + 16);
  c.prp1 = getU64(e + 24);
  c.prp2 = getU64(e + 32);
  c.cdw10 = getU32(e + 40);
  c.cdw11 = getU32(e + 44);
  c.cdw12 = getU32(e + 48);
  c.cdw13 = getU32(e + 52);
  c.cdw14 = getU32(e + 56);
  c.cdw15 = getU32(e + 60);
  return c;
}

std::array<uint8_t, 64> NvmeCommand::toBytes() const {
  std::array<uint8_t, 64> e{};
  putLe(&e[0], cdw0);
  putLe(&e[4], nsid);
  putLe(&e[8], cdw2);
  putLe(&e[12], cdw3);
  putLe(&e[16], mptr);
  putLe(&e[24], prp1);
  putLe(&e[32], prp2);
  putLe(&e[40], cdw10);
  putLe(&e[44], cdw11);
  putLe(&e[48], cdw12);
  putLe(&e[52], cdw13);
  putLe(&e[56], cdw14);
  putLe(&e[60], cdw15);
  return e;
}

// Throws on another block size because namespaceBlocks() divides by blockSize / 512. Slots count
// from 1, so slot n is slots[n - 1] and 0 means none; a pending slot beyond the list is dropped
// without being activated.
NvmeController::NvmeController(NvmeConfig cfg, DiskImage& image, double timeScale)
    : cfg_(std::move(cfg)), image_(image), timeScale_(timeScale), createdMs_(nowMs()) {
  if (cfg_.blockSize != 512 && cfg_.blockSize != 4096)
    throw std::invalid_argument("NVMe block size " + std::to_string(cfg_.blockSize) + " is not 512 or 4096");
  // Coming up is a power-on: an activation waiting for it takes effect, the active slot runs.
  if (cfg_.pendingSlot != 0 && cfg_.pendingSlot <= cfg_.slots.size()) cfg_.activeSlot = cfg_.pendingSlot;
  cfg_.pendingSlot = 0;
  // With no valid active slot the configured runningRevision stands.
  if (cfg_.activeSlot >= 1 && cfg_.activeSlot <= cfg_.slots.size())
    cfg_.runningRevision = cfg_.slots[cfg_.activeSlot - 1];
}

uint64_t NvmeController::nowMs() const {
  return Clock::instance().nowMs();
}

// Never below 1 ms, so an operation stays in progress until the clock moves. At a scale of 0.001,
// 120000 ms becomes 120, while 500 ms gives 0.5 and is raised to 1.
uint64_t NvmeController::scaled(uint64_t ms) const {
  const double v = static_cast<double>(ms) * timeScale_;
  return v < 1.0 ? 1 : static_cast<uint64_t>(v);
}

// Rounds down, so 100 appears only once the duration is over: 119999 of 120000 ms is still 99. The
// early return also keeps a zero duration away from the division.
uint8_t NvmeController::percentDone(const Running& r) const {
  const uint64_t elapsed = nowMs() - r.startMs;
  if (elapsed >= r.durationMs) return 100;
  return static_cast<uint8_t>(elapsed * 100 / r.durationMs);
}

// Adds the whole hours since construction to the configured count, so 90 minutes add 1. The sum is
// not written back to cfg_, or the same time would be counted again on the next call.
uint64_t NvmeController::powerOnHours() const {
  return cfg_.health.powerOnHours.first + (nowMs() - createdMs_) / kMsPerHour;
}

uint8_t NvmeController::slotCount() const {
  return static_cast<uint8_t>(cfg_.slots.size());
}

// Namespace 1 is described by cfg_.sectors and the rest by namespaceSectors, so two entries there
// make ids 1 to 3 valid.
bool NvmeController::namespaceExists(uint32_t nsid) const {
  return nsid >= 1 && nsid <= 1 + cfg_.namespaceSectors.size();
}

// Check namespaceExists() first, as the index is not tested here. Sizes are configured in 512-byte
// sectors: with 4096-byte blocks 1001 sectors give 125 blocks, the odd sector being dropped.
uint64_t NvmeController::namespaceBlocks(uint32_t nsid) const {
  const uint64_t sectors = nsid == 1 ? cfg_.sectors : cfg_.namespaceSectors[nsid - 2];
  return sectors / (cfg_.blockSize / 512);
}

// Keeps the newest entry first and at most 20, the number selfTestLog() has room for. Callers
// clear selfTest_.active themselves; its code and nsid stay readable after that.
void NvmeController::recordSelfTest(uint8_t code, uint8_t result, uint32_t nsid, uint8_t segment, uint64_t lba,
                                    bool lbaValid) {
  NvmeSelfTestEntry e;
  e.code = code;
  e.result = result;
  e.powerOnHours = powerOnHours();
  e.nsid = nsid;
  e.segment = segment;
  e.failingLba = lba;
  e.lbaValid = lbaValid;
  cfg_.selfTestLog.insert(cfg_.selfTestLog.begin(), e);
  if (cfg_.selfTestLog.size() > 20) cfg_.selfTestLog.resize(20);
}

// Call under mutex_ before reading the state of a timed operation. Completion is noticed here, so
// a finished test is logged with the power-on hours of the call that finds it over.
void NvmeController::advance() {
  if (selfTest_.active && percentDone(selfTest_) >= 100) {
    selfTest_.active = false;
    if (cfg_.failNextSelfTest) {
      // The injected failure works once; the test after it passes unless the flag is set again.
      cfg_.failNextSelfTest = false;
      recordSelfTest(selfTest_.code, cfg_.failResult, selfTest_.nsid, cfg_.failSegment, cfg_.failLba, true);
    } else {
      recordSelfTest(selfTest_.code, kResultPassed, selfTest_.nsid, 0, 0, false);
    }
  }
  if (sanitize_.active && percentDone(sanitize_) >= 100) {
    sanitize_.active = false;
    // 1 is the status log's value for a sanitize that completed successfully.
    lastSanitizeStatus_ = 1;
  }
  if (format_.active && percentDone(format_) >= 100) format_.active = false;
}

// Format and sanitize call this as they start. The duration that follows only drives the progress
// reports and the refusal of other commands.
void NvmeController::eraseUserData() {
  image_.discard(0, image_.size());
}

NvmeConfig NvmeController::config() {
  std::lock_guard<std::mutex> lock(mutex_);
  advance();
  NvmeConfig c = cfg_;
  // Patched into the copy alone, because powerOnHours() starts from the value in cfg_ and would
  // otherwise add the elapsed time twice.
  c.health.powerOnHours.first = powerOnHours();
  return c;
}

std::string NvmeController::firmwareRevision() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cfg_.runningRevision;
}

void NvmeController::setTemperature(uint16_t kelvin) {
  std::lock_guard<std::mutex> lock(mutex_);
  cfg_.health.temperature = kelvin;
}

void NvmeController::powerCycle() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs first so that a test whose time was already up is logged with its real result and not as
  // aborted by the reset.
  advance();
  if (selfTest_.active) {
    selfTest_.active = false;
    recordSelfTest(selfTest_.code, kResultAbortedByReset, selfTest_.nsid, 0, 0, false);
  }
  // A commit that asked for a reset takes effect here. The revision is then read again from the
  // slot even when nothing was pending, since the active slot may have been given a new image
  // meanwhile.
  if (cfg_.pendingSlot != 0) {
    cfg_.activeSlot = cfg_.pendingSlot;
    cfg_.pendingSlot = 0;
  }
  cfg_.runningRevision = cfg_.slots[cfg_.activeSlot - 1];
  // A partly downloaded image does not survive the power cycle. A running format or sanitize is
  // left alone and goes on by the clock.
  download_.clear();
  downloaded_.clear();
  ++cfg_.health.powerCycles.first;
}

// The size of data is the host's buffer: Identify and log replies are cut to it, and a firmware
// download must find its whole piece there. The mutex is not recursive, so handlers must not call
// the public methods that lock, such as config().
NvmeCompletion NvmeController::admin(const NvmeCommand& cmd, std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  advance();
  const uint8_t op = cmd.opcode();
  // While a sanitize runs the controller answers only what reports on it.
  if (sanitize_.active && op != kOpGetLogPage && op != kOpIdentify) return status(kSctGeneric, kScSanitizeInProgress);
  switch (op) {
    case kOpGetLogPage:
      return getLogPage(cmd, data);
    case kOpIdentify:
      return identify(cmd, data);
    case kOpDeviceSelfTest:
      return deviceSelfTest(cmd);
    case kOpFirmwareDownload:
      return firmwareDownload(cmd, data);
    case kOpFirmwareCommit:
      return firmwareCommit(cmd);
    case kOpFormatNvm:
      return formatNvm(cmd);
    case kOpSanitize:
      return sanitize(cmd);
    default:
      if (isVendorOpcode(op)) return vendor(cmd, data);
      return status(kSctGeneric, kScInvalidOpcode);
  }
}

// ---- Identify -----------------------------------------------------------------------------------

std::array<uint8_t, 4096> NvmeController::identifyController() {
  std::array<uint8_t, 4096> b{};
  putLe(&b[0], cfg_.vendorId);
  putLe(&b[2], cfg_.subsystemVendorId);
  putText(&b[4], 20, cfg_.serial);
  putText(&b[24], 40, cfg_.model);
  putText(&b[64], 8, cfg_.runningRevision);
  b[72] = 6;  // recommended arbitration burst
  b[73] = 0x4B;
  b[74] = 0x1E;
  b[75] = 0x00;  // IEEE OUI
  b[77] = cfg_.mdts;
  putLe(&b[78], uint16_t(1));  // controller id
  putLe(&b[80], cfg_.version);
  putLe(&b[84], uint32_t(500000));   // RTD3 resume latency, microseconds
  putLe(&b[88], uint32_t(2000000));  // RTD3 entry latency, microseconds
  putLe(&b[256], cfg_.oacs);
  b[258] = 3;  // abort command limit
  b[259] = 3;  // asynchronous event request limit
  // Bit 0 is slot 1 read-only, bits 3:1 the number of slots, bit 4 activation without reset. Three
  // slots with both flags set give 0x01 | 0x06 | 0x10 = 0x17.
  b[260] = static_cast<uint8_t>((cfg_.slot1ReadOnly ? 1 : 0) | (slotCount() & 7) << 1 |
                                (cfg_.activationWithoutReset ? 0x10 : 0));
  b[261] = cfg_.lpa;
  b[262] = 63;  // error log entries - 1
  b[263] = 4;   // power states - 1
  b[264] = 1;
  b[265] = 1;
  putLe(&b[266], cfg_.wctemp);
  putLe(&b[268], cfg_.cctemp);
  // sectors counts 512-byte units whatever the block size. The field is 16 bytes wide and its
  // upper half stays zero.
  const uint64_t bytes = cfg_.sectors * 512;
  putLe(&b[280], bytes);  // total NVM capacity
  putLe(&b[316], cfg_.edstt);
  b[318] = 1;  // one self-test at a time, for the whole subsystem
  b[319] = cfg_.fwug;
  putLe(&b[328], cfg_.sanicap);
  b[512] = 0x66;  // submission queue entries of 64 bytes
  b[513] = 0x44;  // completion queue entries of 16 bytes
  // A negative reportedNamespaceCount means no override; 0 is an override and is reported as such.
  putLe(&b[516], static_cast<uint32_t>(cfg_.reportedNamespaceCount >= 0 ? cfg_.reportedNamespaceCount
                                                                        : 1 + cfg_.namespaceSectors.size()));
  putLe(&b[520], uint16_t(0x005F));  // compare, write uncorrectable, deallocate, write zeroes, save
  b[524] = 0x04;                     // crypto erase available for Format NVM
  b[525] = 0x01;                     // volatile write cache present
  putLe(&b[2048], uint16_t(650));    // power state 0: 6.5 W, in centiwatts
  return b;
}

std::array<uint8_t, 4096> NvmeController::identifyNamespace(uint32_t nsid) {
  std::array<uint8_t, 4096> b{};
  if (!namespaceExists(nsid)) return b;
  const uint64_t blocks = namespaceBlocks(nsid);
  // Size, capacity and utilization are equal, so the namespace reports itself as fully allocated.
  putLe(&b[0], blocks);
  putLe(&b[8], blocks);
  putLe(&b[16], blocks);
  b[24] = 0x04;  // deallocated blocks read as zeros
  b[25] = 1;              // two LBA formats (the count is zero-based)
  b[26] = formatInUse();  // FLBAS: the format in use, metadata (none) not at the end of the block
  if (cfg_.fpiSupported) {
    // Bit 7 says the indicator is supported and the low bits hold the percentage still to do: at
    // 30 percent done, 70 is left and the byte is 0xC6. With nothing running it is 0x80.
    uint8_t remaining = 0;
    const Running* r = sanitize_.active ? &sanitize_ : format_.active ? &format_ : nullptr;
    if (r) remaining = static_cast<uint8_t>(100 - percentDone(*r));
    b[32] = static_cast<uint8_t>(0x80 | remaining);
  }
  b[33] = 0x09;  // deallocate reads zeros, write zeroes deallocates
  // Globally unique ids made from the serial and the namespace, so that they are stable.
  uint64_t h = 1469598103934665603ull ^ nsid;
  // Xor, then multiply, wrapping modulo 2^64. The cast keeps a character above 0x7F from being
  // sign-extended into the upper bytes where char is signed.
  for (char c : cfg_.serial) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  putLe(&b[104], h);
  putLe(&b[112], h * 31 + 7);
  putLe(&b[120], h ^ 0x5A5A5A5A5A5A5A5Aull);
  // LBA formats: 0 is 2^9 = 512-byte blocks, 1 is 2^12 = 4096-byte blocks with better relative
  // performance (bits 25:24 of the entry: 0 best, 1 better, 2 good); neither has metadata.
  b[128 + 2] = 9;
  b[128 + 3] = 0x02;
  b[132 + 2] = 12;
  b[132 + 3] = 0x01;
  return b;
}

NvmeCompletion NvmeController::identify(const NvmeCommand& cmd, std::vector<uint8_t>& data) {
  const uint8_t cns = static_cast<uint8_t>(cmd.cdw10 & 0xFF);
  std::array<uint8_t, 4096> b{};
  if (cns == 1) {
    b = identifyController();
  } else if (cns == 0) {
    if (!namespaceExists(cmd.nsid)) return status(kSctGeneric, kScInvalidNamespace);
    b = identifyNamespace(cmd.nsid);
  } else {
    return status(kSctGeneric, kScInvalidField);
  }
  // A shorter buffer gets the start of the page, and the completion reports the bytes really
  // copied.
  const size_t n = std::min(data.size(), b.size());
  std::copy(b.begin(), b.begin() + n, data.begin());
  return success(static_cast<uint32_t>(n));
}

// ---- Logs ---------------------------------------------------------------------------------------

std::array<uint8_t, 512> NvmeController::healthLog() {
  const NvmeConfig::Health& h = cfg_.health;
  std::array<uint8_t, 512> b{};
  uint8_t warning = h.criticalWarning;
  // Computed bits are added to the configured ones and never clear them. Spare warns only below
  // its threshold, while temperature warns on reaching its own: spare 10 against threshold 10 is
  // quiet, 9 sets bit 0.
  if (h.availableSpare < h.spareThreshold) warning |= 0x01;
  if (h.temperature >= cfg_.wctemp) warning |= 0x02;
  b[0] = warning;
  putLe(&b[1], h.temperature);
  b[3] = h.availableSpare;
  b[4] = h.spareThreshold;
  b[5] = h.percentageUsed;
  putCounter(&b[32], h.dataUnitsRead);
  putCounter(&b[48], h.dataUnitsWritten);
  putCounter(&b[64], h.hostReads);
  putCounter(&b[80], h.hostWrites);
  putCounter(&b[96], h.busyMinutes);
  putCounter(&b[112], h.powerCycles);
  putCounter(&b[128], {powerOnHours(), h.powerOnHours.second});
  putCounter(&b[144], h.unsafeShutdowns);
  putCounter(&b[160], h.mediaErrors);
  putCounter(&b[176], h.errorLogEntries);
  putLe(&b[192], h.warningTempMinutes);
  putLe(&b[196], h.criticalTempMinutes);
  // The page has room for eight sensors; further ones are left out, and missing ones read as 0.
  for (size_t i = 0; i < h.sensors.size() && i < 8; ++i) putLe(&b[200 + 2 * i], h.sensors[i]);
  return b;
}

// The size is a 4-byte header plus 20 entries of 28 bytes. With no test running both header bytes
// stay 0.
std::array<uint8_t, 564> NvmeController::selfTestLog() {
  std::array<uint8_t, 564> b{};
  if (selfTest_.active) {
    b[0] = selfTest_.code;
    b[1] = percentDone(selfTest_);
  }
  for (size_t i = 0; i < 20; ++i) {
    uint8_t* e = &b[4 + i * 28];
    if (i >= cfg_.selfTestLog.size()) {
      e[0] = 0x0F;  // entry not used
      continue;
    }
    const NvmeSelfTestEntry& t = cfg_.selfTestLog[i];
    // The test code goes in the high four bits and the result in the low four, so code 2 with
    // result 7 gives 0x27.
    e[0] = static_cast<uint8_t>((t.code & 0x0F) << 4 | (t.result & 0x0F));
    e[1] = t.result == kResultFailedSegment ? t.segment : 0;
    e[2] = static_cast<uint8_t>((t.result == kResultFailedSegment ? 0x01 : 0) | (t.lbaValid ? 0x02 : 0));
    putLe(&e[4], t.powerOnHours);
    putLe(&e[12], t.nsid);
    putLe(&e[16], t.failingLba);
  }
  return b;
}

std::array<uint8_t, 512> NvmeController::firmwareSlotLog() {
  std::array<uint8_t, 512> b{};
  // Bits 2:0 hold the active slot and bits 6:4 the one for the next reset: active 1 with pending 2
  // gives 0x21.
  b[0] = static_cast<uint8_t>((cfg_.activeSlot & 7) | (cfg_.pendingSlot & 7) << 4);
  for (size_t i = 0; i < cfg_.slots.size(); ++i) {
    // An empty slot has to stay all zeros; putText() would fill it with spaces.
    if (!cfg_.slots[i].empty()) putText(&b[8 + 8 * i], 8, cfg_.slots[i]);
  }
  return b;
}

std::array<uint8_t, 512> NvmeController::sanitizeStatusLog() {
  std::array<uint8_t, 512> b{};
  uint16_t progress = 0xFFFF;  // no sanitize in progress
  uint16_t state = lastSanitizeStatus_;
  if (sanitize_.active) {
    // Progress is a fraction of 65536, so 50 percent becomes 32768 and 99 percent 64880.
    progress = static_cast<uint16_t>(uint32_t(percentDone(sanitize_)) * 65536 / 100);
    state = 2;
  }
  putLe(&b[0], progress);
  putLe(&b[2], state);
  return b;
}

NvmeCompletion NvmeController::getLogPage(const NvmeCommand& cmd, std::vector<uint8_t>& data) {
  const uint8_t lid = static_cast<uint8_t>(cmd.cdw10 & 0xFF);
  // The dword count is zero-based and split, its low 16 bits in the top of cdw10 and its high 16
  // bits in cdw11. cdw10 = 0x007F0002 asks for page 2 and 0x7F + 1 = 128 dwords, or 512 bytes. The
  // 64-bit sum keeps the largest count from wrapping to 0.
  const uint64_t dwords = ((uint64_t(cmd.cdw11 & 0xFFFF) << 16) | (cmd.cdw10 >> 16)) + 1;
  const uint64_t offset = uint64_t(cmd.cdw12) | uint64_t(cmd.cdw13) << 32;
  // Offsets into a log need the extended Get Log Page data the controller may not offer.
  if (offset != 0 && !(cfg_.lpa & 0x04)) return status(kSctGeneric, kScInvalidField);
  std::vector<uint8_t> page;
  switch (lid) {
    case kLogError:
      // 64 empty entries of 64 bytes, matching the zero-based 63 that identifyController()
      // reports.
      page.assign(64 * 64, 0);
      break;
    case kLogHealth: {
      // Ids 0 and FFFFFFFFh both ask for the whole controller. A single namespace needs bit 0 of
      // lpa and then gets the same page.
      const bool global = cmd.nsid == 0 || cmd.nsid == 0xFFFFFFFFu;
      if (!global && !(cfg_.lpa & 0x01)) return status(kSctGeneric, kScInvalidField);
      if (!global && !namespaceExists(cmd.nsid)) return status(kSctGeneric, kScInvalidNamespace);
      const auto b = healthLog();
      page.assign(b.begin(), b.end());
      break;
    }
    case kLogFirmwareSlot: {
      const auto b = firmwareSlotLog();
      page.assign(b.begin(), b.end());
      break;
    }
    case kLogSelfTest: {
      const auto b = selfTestLog();
      page.assign(b.begin(), b.end());
      break;
    }
    case kLogSanitizeStatus: {
      const auto b = sanitizeStatusLog();
      page.assign(b.begin(), b.end());
      break;
    }
    default:
      return status(kSctCommandSpecific, 0x09);  // invalid log page
  }
  // Guards the subtraction below from wrapping. An offset equal to the page size passes and
  // returns 0 bytes.
  if (offset > page.size()) return status(kSctGeneric, kScInvalidField);
  // The smallest of what was asked for, what is left and what fits: 128 bytes asked at offset 512
  // of the 564-byte self-test log return 52.
  const uint64_t n = std::min<uint64_t>({dwords * 4, page.size() - offset, data.size()});
  std::copy(page.begin() + static_cast<ptrdiff_t>(offset), page.begin() + static_cast<ptrdiff_t>(offset + n),
            data.begin());
  return success(static_cast<uint32_t>(n));
}

// ---- Self-test ----------------------------------------------------------------------------------

NvmeCompletion NvmeController::deviceSelfTest(const NvmeCommand& cmd) {
  // Bit 4 of oacs, the value Identify also reports, announces self-test support; without it the
  // opcode is answered as unknown.
  if (!(cfg_.oacs & 0x10)) return status(kSctGeneric, kScInvalidOpcode);
  if (cmd.nsid != 0 && cmd.nsid != 0xFFFFFFFFu && !namespaceExists(cmd.nsid))
    return status(kSctGeneric, kScInvalidNamespace);
  const uint8_t code = static_cast<uint8_t>(cmd.cdw10 & 0x0F);
  // Handled before the check for a running test, which would refuse it. Aborting when nothing runs
  // succeeds and logs nothing.
  if (code == kSelfTestAbort) {
    if (selfTest_.active) {
      selfTest_.active = false;
      recordSelfTest(selfTest_.code, kResultAbortedByCommand, selfTest_.nsid, 0, 0, false);
    }
    return success();
  }
  if (code != kSelfTestShort && code != kSelfTestExtended) return status(kSctGeneric, kScInvalidField);
  if (selfTest_.active) return status(kSctCommandSpecific, kScSelfTestInProgress);
  if (format_.active) return status(kSctGeneric, kScFormatInProgress);
  selfTest_.active = true;
  selfTest_.code = code;
  selfTest_.nsid = cmd.nsid;
  selfTest_.startMs = nowMs();
  // extendedSelfTestSeconds overrides the real duration only; Identify goes on reporting edstt,
  // which is in minutes. An edstt of 30 with no override gives 1800000 ms before scaling.
  const uint64_t extendedMs = cfg_.extendedSelfTestSeconds != 0 ? uint64_t(cfg_.extendedSelfTestSeconds) * 1000
                                                                : uint64_t(cfg_.edstt) * 60 * 1000;
  selfTest_.durationMs = scaled(code == kSelfTestShort ? uint64_t(cfg_.shortSelfTestSeconds) * 1000 : extendedMs);
  return success();
}

// ---- Firmware -----------------------------------------------------------------------------------

NvmeCompletion NvmeController::firmwareDownload(const NvmeCommand& cmd, const std::vector<uint8_t>& data) {
  if (!(cfg_.oacs & 0x04)) return status(kSctGeneric, kScInvalidOpcode);
  // The length is a zero-based dword count and the offset a plain one: cdw10 = 1023 means 4096
  // bytes and cdw11 = 1024 starts at byte 4096.
  const uint64_t bytes = (uint64_t(cmd.cdw10) + 1) * 4;
  const uint64_t offset = uint64_t(cmd.cdw11) * 4;
  if (data.size() < bytes) return status(kSctGeneric, kScDataTransferError);
  // Offsets keep to the update granularity; a piece may be any number of dwords, so that the
  // last, shorter piece of an image is taken.
  const uint64_t granularity = (cfg_.fwug == 0 || cfg_.fwug == 0xFF) ? 4 : uint64_t(cfg_.fwug) * 4096;
  // With fwug at 1, offset 4096 is accepted and 6144 is refused. The values 0 and 0xFF set no
  // limit beyond the dword.
  if (offset % granularity != 0) return status(kSctGeneric, kScInvalidField);
  // Must come before the resize below, since the offset is the host's and the buffer grows to
  // reach it.
  if (offset + bytes > kMaxFirmwareImageBytes) return status(kSctGeneric, kScInvalidField);
  // A piece at offset 0 starts a new image: whatever an abandoned download left is dropped.
  if (offset == 0) {
    download_.clear();
    downloaded_.clear();
  }
  // Ranges are half-open, so [0, 4096) and [4096, 8192) may touch. Sending a piece twice is
  // refused, except at offset 0, where the list has just been cleared.
  for (const auto& r : downloaded_) {
    if (offset < r.second && r.first < offset + bytes) return status(kSctCommandSpecific, kScOverlappingRange);
  }
  // Later pieces may come in any order, with gaps held as zeros, but the piece at offset 0 has to
  // come first because it drops the others.
  if (download_.size() < offset + bytes) download_.resize(offset + bytes, 0);
  std::copy(data.begin(), data.begin() + static_cast<ptrdiff_t>(bytes),
            download_.begin() + static_cast<ptrdiff_t>(offset));
  downloaded_.emplace_back(offset, offset + bytes);
  return success(static_cast<uint32_t>(bytes));
}

NvmeCompletion NvmeController::firmwareCommit(const NvmeCommand& cmd) {
  if (!(cfg_.oacs & 0x04)) return status(kSctGeneric, kScInvalidOpcode);
  // Bits 2:0 are the slot and bits 5:3 the action: 0x0A is action 1 on slot 2.
  uint8_t slot = static_cast<uint8_t>(cmd.cdw10 & 0x7);
  const uint8_t action = static_cast<uint8_t>((cmd.cdw10 >> 3) & 0x7);
  if (action > 3) return status(kSctGeneric, kScInvalidField);
  if (slot > slotCount()) return status(kSctCommandSpecific, kScInvalidFirmwareSlot);
  // Actions 0 and 1 place the downloaded image; action 3 does so when there is one and otherwise
  // activates what the slot holds; action 2 activates what the slot holds.
  const bool replace = action == 0 || action == 1 || (action == 3 && !download_.empty());
  if (slot == 0) {
    if (!replace) return status(kSctCommandSpecific, kScInvalidFirmwareSlot);
    // The controller's choice: a writable slot other than the running one, else the running one.
    for (uint8_t s = 1; s <= slotCount() && slot == 0; ++s) {
      // Takes the first match. With three slots, slot 1 read-only and slot 2 active, the choice is
      // slot 3.
      if (!(s == 1 && cfg_.slot1ReadOnly) && s != cfg_.activeSlot) slot = s;
    }
    if (slot == 0) slot = cfg_.activeSlot;
  }
  if (replace) {
    // Refused before the image is used up, so the host can commit the same download to another
    // slot.
    if (slot == 1 && cfg_.slot1ReadOnly) return status(kSctCommandSpecific, kScInvalidFirmwareSlot);
    std::string revision;
    // The image is dropped whether or not it passes, so a failed commit needs a fresh download. An
    // image that passes leaves only its revision text in the slot.
    const bool valid = checkFirmwareImage(download_, revision);
    download_.clear();
    downloaded_.clear();
    if (!valid) return status(kSctCommandSpecific, kScInvalidFirmwareImage);
    cfg_.slots[slot - 1] = revision;
    // Action 0 stores the image and leaves the pending slot as it was.
    if (action == 0) return success();
  } else if (cfg_.slots[slot - 1].empty()) {
    return status(kSctCommandSpecific, kScInvalidFirmwareImage);
  }
  if (action == 3 && cfg_.activationWithoutReset) {
    cfg_.activeSlot = slot;
    cfg_.pendingSlot = 0;
    cfg_.runningRevision = cfg_.slots[slot - 1];
    return success();
  }
  // The running revision does not change until powerCycle() or a new controller applies the
  // pending slot.
  cfg_.pendingSlot = slot;
  // Not a plain refusal: the slot is already pending at this point, and the status tells the host
  // that a reset is still needed.
  if (action == 3) return status(kSctCommandSpecific, kScFirmwareNeedsConventionalReset);
  return success();
}

// ---- Format and sanitize ------------------------------------------------------------------------

NvmeCompletion NvmeController::formatNvm(const NvmeCommand& cmd) {
  if (!(cfg_.oacs & 0x02)) return status(kSctGeneric, kScInvalidOpcode);
  if (cmd.nsid != 0xFFFFFFFFu && !namespaceExists(cmd.nsid)) return status(kSctGeneric, kScInvalidNamespace);
  // The drive keeps the block size it was described with: another format would renumber every
  // block that the machine's partition tables and volumes describe.
  if ((cmd.cdw10 & 0x0F) != formatInUse()) return status(kSctCommandSpecific, kScInvalidFormat);
  // Bits 11:9 choose the secure erase: 0 none, 1 user data, 2 cryptographic. The three run the
  // same way from here on.
  if (((cmd.cdw10 >> 9) & 0x7) > 2) return status(kSctGeneric, kScInvalidField);
  if (format_.active) return status(kSctGeneric, kScFormatInProgress);
  // Format ends a running self-test, whereas deviceSelfTest() refuses to start one during a
  // format.
  if (selfTest_.active) {
    selfTest_.active = false;
    recordSelfTest(selfTest_.code, kResultAbortedByFormat, selfTest_.nsid, 0, 0, false);
  }
  eraseUserData();
  // While this is set io() refuses its commands; advance() clears it once the duration is over.
  format_.active = true;
  format_.startMs = nowMs();
  format_.durationMs = scaled(uint64_t(cfg_.formatSeconds) * 1000);
  return success();
}

NvmeCompletion NvmeController::sanitize(const NvmeCommand& cmd) {
  const uint8_t action = static_cast<uint8_t>(cmd.cdw10 & 0x7);
  if (action == 1) {  // exit failure mode
    if (lastSanitizeStatus_ == 3) lastSanitizeStatus_ = 0;
    return success();
  }
  // Sanitize capabilities: bit 0 crypto erase (action 4), bit 1 block erase (2), bit 2 overwrite (3).
  const uint32_t needed = action == 2 ? 0x2 : action == 3 ? 0x4 : action == 4 ? 0x1 : 0;
  // needed is 0 for the actions without a capability bit, 0 and 5 to 7. A sanicap of 0x2 allows
  // action 2 alone.
  if (needed == 0 || !(cfg_.sanicap & needed)) return status(kSctGeneric, kScInvalidField);
  if (selfTest_.active) {
    selfTest_.active = false;
    recordSelfTest(selfTest_.code, kResultAbortedBySanitize, selfTest_.nsid, 0, 0, false);
  }
  eraseUserData();
  // A crypto erase only drops the media key; block erase and overwrite touch every block.
  uint64_t seconds = cfg_.sanitizeSeconds;
  // With sanitizeSeconds at 120 a crypto erase takes 4 s and an overwrite 480 s. Below 30 the
  // division gives 0, which is raised to 1.
  if (action == 4) seconds = std::max<uint64_t>(1, seconds / 30);
  if (action == 3) seconds *= 4;
  // lastSanitizeStatus_ keeps its old value for now: sanitizeStatusLog() reports 2 while this
  // runs, and advance() stores 1 at the end.
  sanitize_.active = true;
  sanitize_.code = action;
  sanitize_.startMs = nowMs();
  sanitize_.durationMs = scaled(seconds * 1000);
  return success();
}

}  // namespace sim
