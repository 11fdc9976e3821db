// The report engine of the SDK devices' HID function (sim/HidFunction.h): decodes the command
// report of the device's layout, runs the CDB on the same controller model as the pass-through
// road, and queues the data and status reports that a read takes.
#include "sim/HidFunction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"
#include "sim/SdkDevice.h"
#include "sim/UsbBridge.h"
#include "sim/UsbTree.h"
#include "sdk/SdkDevice.h"
#include "transport/UsbBridgeTarget.h"

namespace sim::hid {

namespace {

constexpr uint16_t kDefaultReportLength = 65;
constexpr uint32_t kInfoPageBytes = 512;
constexpr uint8_t kDirectionIn = 1;
// The interrupt-in endpoint's polling interval: 1 ms, a full-speed device's shortest.
constexpr uint64_t kPollIntervalMs = 1;

const nlohmann::json* hidSection(const Drive& d) {
  const auto it = d.spec().sections.find("sdk");
  if (it == d.spec().sections.end() || !it->is_object() || !sdk::isDevice(d)) return nullptr;
  const auto h = it->find("hid");
  return h == it->end() || !h->is_object() ? nullptr : &*h;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class DeviceFunction : public Function {
 public:
  DeviceFunction(const std::shared_ptr<Machine>& m, uint32_t drive, std::string path, const nlohmann::json& cfg)
      : machine_(m), drive_(drive), path_(std::move(path)) {
    mode_ = jsonField(cfg, "mode", 2u);
    inLength_ = jsonField<uint16_t>(cfg, "inputReportLength", kDefaultReportLength);
    outLength_ = jsonField<uint16_t>(cfg, "outputReportLength", kDefaultReportLength);
    bufferLimit_ = jsonField(cfg, "inputBufferLimit", 512u);
    reportsAtOnce_ = jsonField(cfg, "reportsAtOnce", false);
    silentPhase_ = jsonField(cfg, "silentPhase", "");
    lateMs_ = jsonField<uint64_t>(cfg, "lateMs", 0);
    shortReport_ = jsonField(cfg, "shortReport", "");
    if (cfg.contains("status")) fixedStatus_ = jsonField<int>(cfg, "status", 0);
    openFailures_ = jsonField(cfg, "openFailures", 0u);
    openError_ = jsonField(cfg, "openError", 32u);
    capsReadable_ = !jsonField(cfg, "capsUnreadable", false);
    readyAfterMs_ = jsonField<int64_t>(cfg, "readyAfterMs", 0);
    blockOpcode_ = jsonField<uint8_t>(cfg, "blockOpcode", 0xFF);
    for (const std::string& hex : jsonField(cfg, "answerReports", std::vector<std::string>{}))
      answerReports_.push_back(transport::sdkdev::fromHex(hex));
  }

  uint16_t inputReportLength() const override { return inLength_; }
  uint16_t outputReportLength() const override { return outLength_; }
  bool capabilitiesReadable() const override { return capsReadable_; }
  uint32_t inputBufferLimit() const override { return bufferLimit_; }
  bool setInputBuffers(uint32_t count) override {
    log("HID input buffers", {}, count);
    if (count < 2 || count > bufferLimit_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    inputBuffers_ = count;
    return true;
  }

  // The open fault, counted down by each open.
  bool refuseOpen(uint32_t& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (openFailures_ == 0) return false;
    --openFailures_;
    error = openError_;
    return true;
  }

  uint32_t write(const uint8_t* report, uint32_t length, bool& answered) override {
    answered = true;
    if (length != outLength_) return ERROR_INVALID_PARAMETER_CODE;
    std::unique_lock<std::mutex> lock(mutex_);
    if (silentPhase_ == "command" || (silentPhase_ == "data" && dataOutLeft_ > 0)) {
      answered = false;
      return 0;
    }
    log("HID output report", std::vector<uint8_t>(report, report + length));
    if (dataOutLeft_ > 0) {
      dataOut_.insert(dataOut_.end(), report + 1, report + length);
      if (--dataOutLeft_ == 0) {
        dataOut_.resize(pending_.length, 0);
        Command c = pending_;
        c.data = std::move(dataOut_);
        dataOut_.clear();
        lock.unlock();
        run(c);
      }
      return 0;
    }
    Command c;
    if (!decode(report, length, c)) return 0;  // not a command report of this layout: ignored
    lastCommandMs_ = Clock::instance().nowMs();
    // A block write announces its length alone; its reports are as many as the length needs.
    if (c.direction != kDirectionIn && c.count == 0 && c.length > 0 && outLength_ > 1)
      c.count = (c.length + outLength_ - 2) / (outLength_ - 1u);
    if (c.direction != kDirectionIn && c.count > 0) {
      pending_ = c;
      dataOutLeft_ = c.count;
      dataOut_.clear();
      return 0;
    }
    lock.unlock();
    run(c);
    return 0;
  }

  bool read(uint8_t* buffer, uint32_t length, uint64_t id, Done done, uint32_t& error, uint32_t& bytes) override {
    log("HID read", {}, length);
    std::lock_guard<std::mutex> lock(mutex_);
    // A buffer that cannot hold one input report is refused at once, whether or not one waits.
    if (length < inLength_) {
      bytes = 0;
      error = ERROR_INSUFFICIENT_BUFFER_CODE;
      return true;
    }
    if (queue_.empty()) {
      waiting_.push_back(Waiting{buffer, length, id, std::move(done)});
      return false;
    }
    error = take(buffer, length, bytes);
    return true;
  }

  bool cancel(uint64_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    return true;
  }

  const std::weak_ptr<Machine>& machine() const { return machine_; }

  bool attributes(uint16_t& vid, uint16_t& pid, uint16_t& version) override {
    const auto m = machine_.lock();
    Drive* d = m ? m->drive(drive_) : nullptr;
    if (!d || !usb::hidPresent(*m, *d)) return false;
    vid = usb::vendorId(*d);
    pid = usb::hidProductId(*d);
    version = 0x0100;
    return true;
  }

  bool serialNumber(std::u16string& text) override {
    log("HID serial number", {});
    const auto m = machine_.lock();
    Drive* d = m ? m->drive(drive_) : nullptr;
    if (!d || !usb::hidPresent(*m, *d)) return false;
    text = usb::serialString(*d);
    return true;
  }

  void noteCancel() override { log("HID cancel", {}); }

  bool indexedString(uint32_t index, std::u16string& text) override {
    log("HID string " + std::to_string(index), {});
    if (index == 6) {
      text = u"FAIL";
      return true;
    }
    if (index == 4) {
      // The large-block handshake: the byte at offset 6 of the answer (its fourth character) is
      // '7' once the device is ready for the block's data.
      std::lock_guard<std::mutex> lock(mutex_);
      const bool ready =
          readyAfterMs_ >= 0 && Clock::instance().nowMs() >= lastCommandMs_ + static_cast<uint64_t>(readyAfterMs_);
      text = ready ? u"BLK7" : u"BLK0";
      return true;
    }
    return false;
  }

 private:
  // ERROR_INVALID_PARAMETER; the simulator does not see the layer's headers.
  static constexpr uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
  static constexpr uint32_t ERROR_INSUFFICIENT_BUFFER_CODE = 122;

  struct Command {
    std::array<uint8_t, 12> cdb{};
    uint32_t length = 0;
    uint32_t count = 0;
    uint8_t direction = 0;
    std::vector<uint8_t> data;
  };
  // A read that ended, its `done` to run outside mutex_.
  struct Ended {
    Done done;
    uint32_t error;
    uint32_t bytes;
  };
  struct Waiting {
    uint8_t* buffer;
    uint32_t length;
    uint64_t id;
    Done done;
  };

  // The operation codes the controller answers: its standard commands and its vendor blocks.
  static bool knownOpcode(uint8_t op) {
    static const uint8_t kKnown[] = {0x00, 0x01, 0x03, 0x06, 0x12, 0x1A, 0x25, 0x28, 0x2A, 0x35,
                                     0x5A, 0x88, 0x8A, 0x9E, 0xCB, 0xF3, 0xFF, 0x0D, 0x0E};
    return std::find(std::begin(kKnown), std::end(kKnown), op) != std::end(kKnown);
  }

  bool decode(const uint8_t* r, uint32_t length, Command& c) const {
    if (length < 29) return false;
    const char* tag = mode_ == 1 ? "TORM" : "OVMP";
    if (std::memcmp(r + 11, tag, 4) != 0) return false;
    c.length = le32(r + 3);
    c.count = le32(r + 7);
    c.direction = r[15];
    if (mode_ == 1 && !knownOpcode(r[1])) {
      // The large-block form: the opcode is not sent.
      c.cdb[0] = blockOpcode_;
      std::memcpy(&c.cdb[1], r + 1, 2);
      std::memcpy(&c.cdb[3], r + 17, 9);
    } else if (mode_ == 1) {
      std::memcpy(&c.cdb[0], r + 1, 2);
      std::memcpy(&c.cdb[2], r + 17, 10);
    } else {
      std::memcpy(&c.cdb[0], r + 17, 10);
      std::memcpy(&c.cdb[10], r + 27, 2);
    }
    return true;
  }

  // Runs the command on the controller and queues its answer.
  void run(const Command& c) {
    const auto m = machine_.lock();
    Drive* d = m ? m->drive(drive_) : nullptr;
    transport::ScsiExchange x;
    std::copy(c.cdb.begin(), c.cdb.end(), x.cdb.begin());
    x.cdbLength = 12;
    const bool in = c.direction == kDirectionIn && c.length > 0;
    const bool out = !in && c.count > 0 && c.length > 0;
    x.direction = in    ? transport::ScsiExchange::Direction::In
                  : out ? transport::ScsiExchange::Direction::Out
                        : transport::ScsiExchange::Direction::None;
    if (in) x.data.assign(c.length, 0);
    if (out) x.data = c.data;
    // A HID target's page read: the CDB is all zero and the INFO page's first 512 bytes answer.
    const bool pageRead =
        in && c.length == kInfoPageBytes && std::all_of(c.cdb.begin(), c.cdb.end(), [](uint8_t b) { return b == 0; });
    if (pageRead) {
      const uint8_t info[] = {0x06, 0x05, 'I', 'N', 'F', 'O'};
      std::copy(std::begin(info), std::end(info), x.cdb.begin());
    }
    if (d && d->present()) {
      if (!transport::vendorScriptedAnswer(*d, x)) {
        if (!transport::sdkDeviceExecute(*d, x)) transport::executeScsi(*d, UsbBridgeConfig::forDrive(d->spec()), x);
        transport::vendorAcceptUnknown(*d, x);
      }
      transport::sdkDeviceNoteOutcome(*d, x);
      transport::VendorRequest journalled;
      journalled.dataIn = in ? 1 : out ? 0 : 2;
      journalled.transferLength = c.length;
      journalled.dataOut = transport::vendorDataOut(*d, c.data.data(), c.data.size());
      journalled.via = path_;
      transport::vendorJournal(*d, std::move(journalled), x, x.win32Error);
    } else {
      x.win32Error = 1167;  // ERROR_DEVICE_NOT_CONNECTED
    }
    const bool good = x.status == transport::kScsiStatusGood && x.win32Error == 0;
    const uint8_t status = fixedStatus_ >= 0 ? static_cast<uint8_t>(fixedStatus_) : good ? 0 : 1;

    CommandRecord r;
    r.drive = drive_;
    r.command.assign(c.cdb.begin(), c.cdb.end());
    r.note = pageRead ? "HID exchange (INFO page)" : "HID exchange";
    r.via = path_;
    r.flags = c.direction;
    r.transferLength = c.length;
    r.reportCount = c.count;
    r.cdbLength = 12;
    r.bytesOut = in ? x.transferred : 0;
    if (out) r.dataOut.assign(c.data.begin(), c.data.begin() + std::min(c.data.size(), CommandRecord::kDataOutKept));
    r.error = x.win32Error;
    if (m) m->log().add(r);

    std::vector<std::vector<uint8_t>> reports;
    if (in && silentPhase_ != "data") {
      const uint32_t payload = inLength_ > 1 ? inLength_ - 1u : 0u;
      for (uint32_t i = 0; i < c.count; ++i) {
        std::vector<uint8_t> report(inLength_, 0);
        const size_t from = static_cast<size_t>(i) * payload;
        if (from < x.data.size())
          std::copy_n(x.data.begin() + from, std::min<size_t>(payload, x.data.size() - from), report.begin() + 1);
        if (shortReport_ == "data" && !report.empty()) report.pop_back();
        reports.push_back(std::move(report));
      }
    }
    if (silentPhase_ != "status" && !(in && silentPhase_ == "data")) {
      std::vector<uint8_t> report(inLength_, 0);
      if (report.size() > 7) report[7] = status;
      if (shortReport_ == "status" && !report.empty()) report.pop_back();
      reports.push_back(std::move(report));
    }
    scriptedReports(reports);
    if (lateMs_ == 0) return deliver(std::move(reports), false);
    // A late answer reaches only a read that still waits when it comes.
    Clock& clock = Clock::instance();
    auto self = self_.lock();
    clock.schedule(clock.nowMs() + lateMs_, [self, reports]() mutable {
      if (self) static_cast<DeviceFunction&>(*self).deliver(std::move(reports), true);
    });
  }

  // The next of the scripted answers, when one is left, in place of the device's own reports: its
  // bytes cut into whole input reports (the last one zero-padded); none when it is empty.
  void scriptedReports(std::vector<std::vector<uint8_t>>& reports) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answersTaken_ >= answerReports_.size() || inLength_ == 0) return;
    const std::vector<uint8_t>& bytes = answerReports_[answersTaken_++];
    reports.clear();
    for (size_t from = 0; from < bytes.size(); from += inLength_) {
      std::vector<uint8_t> report(inLength_, 0);
      std::copy_n(bytes.begin() + from, std::min<size_t>(inLength_, bytes.size() - from), report.begin());
      reports.push_back(std::move(report));
    }
  }

  // An answer ready to go. The device sends one report each polling interval while it has one,
  // whether or not a read waits: the host's class driver polls the interrupt pipe on its own and
  // keeps what comes in its ring of input buffers, where a reader that is late loses the oldest.
  // "reportsAtOnce" puts the whole answer into the ring at once instead.
  void deliver(std::vector<std::vector<uint8_t>> reports, bool onlyToWaiting) {
    std::vector<Ended> ended;
    uint32_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (onlyToWaiting && waiting_.empty()) {
        log("HID late answer dropped", {});
        return;
      }
      if (reportsAtOnce_) {
        dropped = arrive(std::move(reports), ended);
      } else {
        for (auto& r : reports) pipe_.push_back(std::move(r));
        if (!polling_ && !pipe_.empty()) {
          polling_ = true;
          schedulePoll(Clock::instance().nowMs() + kPollIntervalMs);
        }
      }
    }
    finish(dropped, ended);
  }

  // Under mutex_: the host's next poll of the interrupt pipe at `dueMs` on the layer's clock.
  void schedulePoll(uint64_t dueMs) {
    std::weak_ptr<Function> weak = self_;
    Clock::instance().schedule(dueMs, [weak, dueMs]() {
      if (auto self = weak.lock()) static_cast<DeviceFunction&>(*self).poll(dueMs);
    });
  }

  // One poll: the pipe's next report reaches the host. The next poll is one interval after this
  // one's due time, not after the time it ran: polls that a late clock reader finds overdue all
  // happened, and their reports are in the ring (or lost from it) by now.
  void poll(uint64_t dueMs) {
    std::vector<Ended> ended;
    uint32_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pipe_.empty()) {
        polling_ = false;
        return;
      }
      std::vector<std::vector<uint8_t>> one;
      one.push_back(std::move(pipe_.front()));
      pipe_.pop_front();
      dropped = arrive(std::move(one), ended);
      if (pipe_.empty())
        polling_ = false;
      else
        schedulePoll(dueMs + kPollIntervalMs);
    }
    finish(dropped, ended);
  }

  // Under mutex_: reports into the ring. Waiting reads take them first; beyond the ring's input
  // buffers the oldest are lost, as the class driver loses them. The number lost.
  uint32_t arrive(std::vector<std::vector<uint8_t>> reports, std::vector<Ended>& ended) {
    for (auto& r : reports) queue_.push_back(std::move(r));
    while (!waiting_.empty() && !queue_.empty()) {
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      uint32_t bytes = 0;
      const uint32_t error = take(w.buffer, w.length, bytes);
      ended.push_back({std::move(w.done), error, bytes});
    }
    uint32_t dropped = 0;
    for (; queue_.size() > inputBuffers_; ++dropped) queue_.pop_front();
    return dropped;
  }

  // Outside mutex_: the records of lost reports, then the reads that ended.
  void finish(uint32_t dropped, std::vector<Ended>& ended) {
    for (uint32_t i = 0; i < dropped; ++i) log("HID input report dropped", {});
    for (auto& e : ended) e.done(e.error, e.bytes);
  }

  // Under mutex_: whole queued reports into the buffer.
  uint32_t take(uint8_t* buffer, uint32_t length, uint32_t& bytes) {
    bytes = 0;
    if (queue_.front().size() > length) return ERROR_INSUFFICIENT_BUFFER_CODE;
    while (!queue_.empty() && bytes + queue_.front().size() <= length) {
      std::memcpy(buffer + bytes, queue_.front().data(), queue_.front().size());
      bytes += static_cast<uint32_t>(queue_.front().size());
      queue_.pop_front();
    }
    return 0;
  }

  void log(const std::string& note, const std::vector<uint8_t>& command, uint32_t length = 0) {
    CommandRecord r;
    r.transferLength = length;
    r.drive = drive_;
    r.command = command;
    r.note = note;
    r.via = path_;
    if (auto m = machine_.lock()) m->log().add(r);
  }

 public:
  std::weak_ptr<Function> self_;

 private:
  // The function ends with its machine: a test's next machine gets its own.
  std::weak_ptr<Machine> machine_;
  const uint32_t drive_;
  const std::string path_;
  uint32_t mode_ = 2;
  uint16_t inLength_ = kDefaultReportLength;
  uint16_t outLength_ = kDefaultReportLength;
  uint32_t bufferLimit_ = 512;
  std::string silentPhase_;
  uint64_t lateMs_ = 0;
  std::string shortReport_;
  int fixedStatus_ = -1;
  uint32_t openFailures_ = 0;
  uint32_t openError_ = 32;
  bool capsReadable_ = true;
  int64_t readyAfterMs_ = 0;
  uint8_t blockOpcode_ = 0xFF;
  std::vector<std::vector<uint8_t>> answerReports_;

  std::mutex mutex_;
  size_t answersTaken_ = 0;
  // The reports that came and no read has taken yet, at most inputBuffers_ (the system's 32 until
  // HidD_SetNumInputBuffers changes it).
  uint32_t inputBuffers_ = 32;
  std::deque<std::vector<uint8_t>> queue_;
  // Reports of an answer the device has not sent yet, one each poll; polling_ while a poll is
  // scheduled.
  std::deque<std::vector<uint8_t>> pipe_;
  bool polling_ = false;
  bool reportsAtOnce_ = false;
  std::deque<Waiting> waiting_;
  Command pending_;  // a data-out command waiting for its data reports
  uint32_t dataOutLeft_ = 0;
  std::vector<uint8_t> dataOut_;
  uint64_t lastCommandMs_ = 0;
};

// One function per device of each machine of the process, made at its first open.
std::mutex functionsMutex;
std::map<std::pair<const Machine*, uint32_t>, std::shared_ptr<DeviceFunction>> functions;

bool sameMachine(const std::weak_ptr<Machine>& w, const Machine* m) {
  const auto held = w.lock();
  return held && held.get() == m;
}

}  // namespace

std::string interfacePath(const Drive& d) {
  const nlohmann::json* h = hidSection(d);
  if (!h) return {};
  char path[160];
  std::snprintf(path, sizeof path,
                "\\\\?\\hid#vid_%04x&pid_%04x&mi_01#8&%08x&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                usb::vendorId(d), usb::hidProductId(d), d.number());
  return path;
}

void replug(const Machine& m) {
  std::lock_guard<std::mutex> lock(functionsMutex);
  for (auto it = functions.begin(); it != functions.end();)
    it = it->first.first == &m ? functions.erase(it) : std::next(it);
}

std::shared_ptr<Function> open(const std::shared_ptr<Machine>& m, const std::string& path, uint32_t& error) {
  const std::string wanted = lower(path);
  for (Drive* d : m->drives()) {
    const std::string p = interfacePath(*d);
    if (p.empty() || lower(p) != wanted) continue;
    if (!usb::hidPresent(*m, *d)) break;
    std::shared_ptr<DeviceFunction> f;
    {
      std::lock_guard<std::mutex> lock(functionsMutex);
      auto& slot = functions[{m.get(), d->number()}];
      if (!slot || !sameMachine(slot->machine(), m.get())) {
        slot = std::make_shared<DeviceFunction>(m, d->number(), p, *hidSection(*d));
        slot->self_ = slot;
      }
      f = slot;
    }
    if (f->refuseOpen(error)) return nullptr;
    error = 0;
    return f;
  }
  error = 2;  // ERROR_FILE_NOT_FOUND
  return nullptr;
}

}  // namespace sim::hid
