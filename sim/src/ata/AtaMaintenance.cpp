// SMART EXECUTE OFF-LINE IMMEDIATE with the self-test log, SMART READ LOG / WRITE LOG, and
// DOWNLOAD MICROCODE with offsets, for the ATA device core. A self-test runs on the layer's
// clock, so a test in virtual time finishes as soon as the program has slept long enough.
#include <algorithm>

#include "sim/AtaDevice.h"
#include "sim/JsonField.h"
#include "sim/Clock.h"

namespace sim {

namespace {

// Subcommand codes, which offlineImmediate reads from the LBA low register. A captive code is the
// matching off-line code plus 0x80, so 0x01 becomes 0x81.
constexpr uint8_t kOfflineDataCollection = 0x00;
constexpr uint8_t kShortSelfTest = 0x01;
constexpr uint8_t kExtendedSelfTest = 0x02;
constexpr uint8_t kAbortSelfTest = 0x7F;
constexpr uint8_t kShortCaptive = 0x81;
constexpr uint8_t kExtendedCaptive = 0x82;

// The high four bits of a status byte hold the outcome and the low four the tens of percent left,
// so 0x17 means aborted with 70 percent still to run.
constexpr uint8_t kStatusAborted = 0x10;     // aborted by the host
constexpr uint8_t kStatusReadFailed = 0x70;  // the read element of the test failed
constexpr uint8_t kStatusInProgress = 0xF0;

constexpr uint8_t kLogDirectory = 0x00;
constexpr uint8_t kLogSelfTest = 0x06;
// Host logs span 0x80 to 0x9F. Subtracting the first address gives the index into maint_.hostLogs,
// so 0x85 uses entry 5.
constexpr uint8_t kFirstHostLog = 0x80;
constexpr uint8_t kLastHostLog = 0x9F;

constexpr uint8_t kMicrocodeOffsetsDeferred = 0x0E;  // download with offsets, activate later
constexpr uint8_t kMicrocodeActivate = 0x0F;
constexpr size_t kMaxMicrocodeBytes = 32u << 20;

// Chooses the last byte so that all 512 bytes add up to 0 modulo 256: a sum of 0x01 gives 0xFF,
// and a sum of 0 gives 0x100, which the cast cuts to 0. Fill in the other bytes first, since a
// later change breaks the sum.
void seal(std::array<uint8_t, 512>& b) {
  uint8_t sum = 0;
  for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[511] = static_cast<uint8_t>(0x100 - sum);
}

// Whole tens of percent still to run while the test runs: 9 at its start, and 0 in its last
// tenth, when the status still says "in progress".
uint8_t remainingTens(uint64_t elapsed, uint64_t duration) {
  // This test also keeps the division below from dividing by zero and the unsigned subtraction
  // from wrapping.
  if (duration == 0 || elapsed >= duration) return 0;
  // With a duration of 120000 ms and 30000 ms elapsed, 90000 * 10 / 120000 gives 7. At elapsed 0
  // the quotient is 10, which the cap lowers to 9.
  const uint64_t tens = (duration - elapsed) * 10 / duration;
  return static_cast<uint8_t>(std::min<uint64_t>(tens, 9));
}

// Takes the log entry's age from attribute 9, keeping only the low 16 bits of its raw value.
// Without such an attribute lifeHours keeps its default.
AtaSelfTestDescriptor descriptorOf(const AtaDeviceConfig& cfg, uint8_t subcommand, uint8_t status) {
  AtaSelfTestDescriptor d;
  d.subcommand = subcommand;
  d.status = status;
  for (const auto& a : cfg.attributes)
    if (a.id == 9) d.lifeHours = static_cast<uint16_t>(a.raw);  // power-on hours
  return d;
}

}  // namespace

void AtaSelfTestLog::append(const AtaSelfTestDescriptor& d) {
  // The index counts from 1 and names the newest entry, with 0 for an empty log. Both 0 and
  // slots.size() lead to slot 1, so a full log wraps and overwrites its oldest entry.
  index = static_cast<uint8_t>(index % slots.size() + 1);
  slots[index - 1] = d;
}

std::array<uint8_t, 512> AtaSelfTestLog::page() const {
  std::array<uint8_t, 512> b{};
  b[0] = 0x01;  // revision
  for (size_t i = 0; i < slots.size(); ++i) {
    const AtaSelfTestDescriptor& d = slots[i];
    // Entries are 24 bytes apart after the two revision bytes: slot 1 starts at byte 2, slot 2 at
    // byte 26. Bytes 9 to 23 of an entry stay zero.
    uint8_t* e = &b[2 + i * 24];
    e[0] = d.subcommand;
    e[1] = d.status;
    e[2] = static_cast<uint8_t>(d.lifeHours);
    e[3] = static_cast<uint8_t>(d.lifeHours >> 8);
    e[4] = d.checkpoint;
    // Low byte first, so 0x00012345 is stored as 45 23 01 00.
    for (int k = 0; k < 4; ++k) e[5 + k] = static_cast<uint8_t>(d.failingLba >> (8 * k));
  }
  b[508] = index;
  // Sealing comes last because the checksum also covers the index byte.
  seal(b);
  return b;
}

AtaSelfTestLog AtaSelfTestLog::fromJson(const nlohmann::json& j) {
  AtaSelfTestLog log;
  log.index = jsonField(j, "index", log.index);
  // An index beyond the table names no slot, so the log restarts as if empty, though entries read
  // below are still kept.
  if (log.index > log.slots.size()) log.index = 0;
  log.lastStatus = jsonField(j, "lastStatus", log.lastStatus);
  log.failAtLba = jsonField(j, "failAtLba", log.failAtLba);
  log.resultStatus = jsonField(j, "resultStatus", log.resultStatus);
  // selfTestStatus shifts this value into the high four bits of a byte, so 15 is the largest that
  // fits. Negative values pass through and mean that no outcome is forced.
  if (log.resultStatus > 15) log.resultStatus = 15;
  log.failCheckpoint = jsonField(j, "failCheckpoint", log.failCheckpoint);
  log.shortSeconds = jsonField(j, "shortSeconds", log.shortSeconds);
  log.extendedSeconds = jsonField(j, "extendedSeconds", log.extendedSeconds);
  log.shortPollMinutes = jsonField(j, "shortPollMinutes", log.shortPollMinutes);
  log.extendedPollMinutes = jsonField(j, "extendedPollMinutes", log.extendedPollMinutes);
  log.badDataChecksums = jsonField(j, "badDataChecksums", log.badDataChecksums);
  log.badLogChecksums = jsonField(j, "badLogChecksums", log.badLogChecksums);
  for (const auto& e : jsonField(j, "entries", nlohmann::json::array())) {
    const size_t slot = jsonField(e, "slot", size_t(0));
    // Slots count from 1 as in toJson. An entry with no slot falls back to 0 and is skipped, as is
    // one past the table. If a slot appears twice, the later entry replaces the fields it gives.
    if (slot < 1 || slot > log.slots.size()) continue;
    AtaSelfTestDescriptor& d = log.slots[slot - 1];
    d.subcommand = jsonField(e, "subcommand", d.subcommand);
    d.status = jsonField(e, "status", d.status);
    d.lifeHours = jsonField(e, "lifeHours", d.lifeHours);
    d.checkpoint = jsonField(e, "checkpoint", d.checkpoint);
    d.failingLba = jsonField(e, "failingLba", d.failingLba);
  }
  return log;
}

nlohmann::json AtaSelfTestLog::toJson() const {
  nlohmann::json entries = nlohmann::json::array();
  for (size_t i = 0; i < slots.size(); ++i) {
    const AtaSelfTestDescriptor& d = slots[i];
    // Unused slots are left out. Each saved entry carries its slot number, so gaps do not shift
    // the others on reading.
    if (d.subcommand == 0 && d.status == 0 && d.lifeHours == 0 && d.checkpoint == 0 && d.failingLba == 0) continue;
    entries.push_back({{"slot", i + 1},
                       {"subcommand", d.subcommand},
                       {"status", d.status},
                       {"lifeHours", d.lifeHours},
                       {"checkpoint", d.checkpoint},
                       {"failingLba", d.failingLba}});
  }
  return {{"index", index},
          {"lastStatus", lastStatus},
          {"failAtLba", failAtLba},
          {"resultStatus", resultStatus},
          {"failCheckpoint", failCheckpoint},
          {"shortSeconds", shortSeconds},
          {"extendedSeconds", extendedSeconds},
          {"shortPollMinutes", shortPollMinutes},
          {"extendedPollMinutes", extendedPollMinutes},
          {"badDataChecksums", badDataChecksums},
          {"badLogChecksums", badLogChecksums},
          {"entries", entries}};
}

// Works out the status from the clock without changing anything, so a finished test reports its
// outcome even before advanceSelfTest has logged it.
uint8_t AtaDevice::selfTestStatus() const {
  if (!maint_.running) return cfg_.selfTestLog.lastStatus;
  const uint64_t elapsed = Clock::instance().nowMs() - maint_.startMs;
  if (elapsed >= maint_.durationMs) {
    const AtaSelfTestLog& log = cfg_.selfTestLog;
    // A forced outcome wins over failAtLba: a resultStatus of 4 gives 0x40.
    if (log.resultStatus >= 0) return static_cast<uint8_t>(log.resultStatus << 4);
    // A failing address counts only if it lies on the disk. The sign is tested before the cast,
    // which would turn -1 into a huge number.
    return log.failAtLba >= 0 && uint64_t(log.failAtLba) < cfg_.sectors ? kStatusReadFailed : 0;
  }
  return kStatusInProgress | remainingTens(elapsed, maint_.durationMs);
}

// Ends a test whose time is up with its outcome in the log.
void AtaDevice::advanceSelfTest() {
  if (!maint_.running || Clock::instance().nowMs() - maint_.startMs < maint_.durationMs) return;
  // Read the status while running is still set; afterwards selfTestStatus would return the
  // previous test's lastStatus.
  const uint8_t status = selfTestStatus();
  AtaSelfTestDescriptor d = descriptorOf(cfg_, maint_.runningSubcommand, status);
  if (status != 0) {
    const AtaSelfTestLog& log = cfg_.selfTestLog;
    // The address is noted for any nonzero outcome, including one forced by resultStatus.
    if (log.failAtLba >= 0) d.failingLba = static_cast<uint32_t>(log.failAtLba);
    d.checkpoint = log.failCheckpoint;
  }
  cfg_.selfTestLog.append(d);
  cfg_.selfTestLog.lastStatus = status;
  maint_.running = false;
  stateChanged_ = true;
}

AtaResponse AtaDevice::offlineImmediate(AtaRequest& req) {
  const uint8_t sub = req.current.lbaLow;
  // Logs the running test as aborted and does nothing when none runs, so an abort request on an
  // idle drive still completes. The log entry keeps the remaining tens, while lastStatus gets the
  // bare 0x10.
  auto abortRunning = [this] {
    if (!maint_.running) return;
    const uint8_t status =
        kStatusAborted | remainingTens(Clock::instance().nowMs() - maint_.startMs, maint_.durationMs);
    cfg_.selfTestLog.append(descriptorOf(cfg_, maint_.runningSubcommand, status));
    cfg_.selfTestLog.lastStatus = kStatusAborted;
    maint_.running = false;
    stateChanged_ = true;
  };
  switch (sub) {
    case kOfflineDataCollection:
      return completed(req, 0);
    case kAbortSelfTest:
      abortRunning();
      return completed(req, 0);
    case kShortSelfTest:
    case kExtendedSelfTest:
    case kShortCaptive:
    case kExtendedCaptive: {
      // Refused before abortRunning, so a test already under way is left alone.
      if (!cfg_.selfTest) return aborted(req);
      // A new test replaces the one that runs, as the host asked for it.
      abortRunning();
      const bool extended = sub == kExtendedSelfTest || sub == kExtendedCaptive;
      const AtaSelfTestLog& log = cfg_.selfTestLog;
      const double seconds = double(extended ? log.extendedSeconds : log.shortSeconds);
      maint_.running = true;
      maint_.runningSubcommand = sub;
      maint_.startMs = Clock::instance().nowMs();
      // timeScale_ shortens or stretches the test: 120 seconds at a scale of 0.01 last 1200 ms.
      maint_.durationMs = static_cast<uint64_t>(seconds * 1000.0 * timeScale_);
      // A captive test holds the command until it is done, so it is over when the command ends.
      if (sub == kShortCaptive || sub == kExtendedCaptive) {
        // A zero duration makes the test count as over at once, so advanceSelfTest logs it now and
        // the lastStatus read below belongs to this test.
        maint_.durationMs = 0;
        advanceSelfTest();
        if (cfg_.selfTestLog.lastStatus != 0) {
          AtaResponse r = aborted(req);
          r.current.lbaMid = 0xF4;  // the test failed
          r.current.lbaHigh = 0x2C;
          return r;
        }
      }
      return completed(req, 0);
    }
    default:
      return aborted(req);
  }
}

AtaResponse AtaDevice::smartLog(AtaRequest& req) {
  const uint8_t address = req.current.lbaLow;
  const bool hostLog = address >= kFirstHostLog && address <= kLastHostLog;
  // Every log here is one page long; a request for more pages, or none, is refused.
  if (req.current.count != 1) return aborted(req);
  // 0xD6 is the write, allowed for host logs only. Any other feature value that reaches this
  // method is handled as a read.
  if (req.current.features == 0xD6) {
    if (!hostLog) return aborted(req);
    std::copy(req.data.begin(), req.data.begin() + 512, maint_.hostLogs[address - kFirstHostLog].begin());
    return completed(req, 512);
  }
  if (address == kLogDirectory) {
    std::array<uint8_t, 512> dir{};
    dir[0] = 0x01;  // version
    // The directory has one 16-bit page count per log address, low byte first: log 0x06 is at byte
    // 12 and log 0x80 at byte 256.
    dir[2 * kLogSelfTest] = 1;
    for (int a = kFirstHostLog; a <= kLastHostLog; ++a) dir[2 * a] = 1;
    return returnBlock(req, dir);
  }
  if (address == kLogSelfTest) {
    std::array<uint8_t, 512> page = cfg_.selfTestLog.page();
    // Each read uses up one of the configured bad checksums. Adding 1 to the last byte of this
    // copy makes the page sum 1 instead of 0, and the stored log stays intact.
    if (cfg_.selfTestLog.badLogChecksums > 0) {
      --cfg_.selfTestLog.badLogChecksums;
      page[511] = static_cast<uint8_t>(page[511] + 1);
    }
    return returnBlock(req, page);
  }
  if (hostLog) return returnBlock(req, maint_.hostLogs[address - kFirstHostLog]);
  return aborted(req);
}

// Collects an image segment by segment in pendingMicrocode and makes it active only on a separate
// activate request.
AtaResponse AtaDevice::downloadMicrocode(AtaRequest& req) {
  if (!cfg_.downloadMicrocode) return aborted(req);
  const uint8_t sub = req.current.features;
  if (sub == kMicrocodeActivate) {
    if (maint_.pendingMicrocode.empty()) return aborted(req);
    // The pending image becomes the active one and the clear drops the old one. A second
    // activation without a new download is therefore refused.
    maint_.activeMicrocode.swap(maint_.pendingMicrocode);
    maint_.pendingMicrocode.clear();
    ++maint_.activations;
    return completed(req, 0);
  }
  if (sub != kMicrocodeOffsetsDeferred) return aborted(req);
  // The block count is 16 bits wide, with its high byte in LBA low: count 0x00 and LBA low 0x01
  // mean 256 blocks, or 131072 bytes.
  const size_t blocks = size_t(req.current.count) | size_t(req.current.lbaLow) << 8;
  const size_t offset = size_t(req.current.lbaMid) | size_t(req.current.lbaHigh) << 8;  // in blocks
  const size_t bytes = blocks * 512;
  if (blocks == 0 || req.data.size() < bytes) return aborted(req);
  // Segments arrive in order; offset 0 starts a new image.
  if (offset == 0) maint_.pendingMicrocode.clear();
  // A segment must start where the last one ended: after 128 blocks, 65536 bytes are pending and
  // only offset 128 fits. A gap or a repeat is refused without losing what has arrived, unless
  // offset 0 has just cleared it.
  if (offset * 512 != maint_.pendingMicrocode.size()) return aborted(req);
  if (maint_.pendingMicrocode.size() + bytes > kMaxMicrocodeBytes) return aborted(req);
  maint_.pendingMicrocode.insert(maint_.pendingMicrocode.end(), req.data.begin(), req.data.begin() + bytes);
  return completed(req, static_cast<uint32_t>(bytes));
}

}  // namespace sim
