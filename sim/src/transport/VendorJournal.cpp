// The journal and the scripted answers of the maker's USB drives (sim/VendorController.h).
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/win/errors.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/VendorController.h"
#include "controller7871/Controller7871Hooks.h"
#include "transport/UsbBridgeTarget.h"

namespace sim {
namespace {

struct Script {
  std::vector<uint8_t> prefix;
  std::deque<vendor::Answer> answers;
};

struct VendorState {
  bool loaded = false;  // the "vendor" settings read
  bool acceptUnknown = false;
  std::vector<Script> scripts;
  std::deque<vendor::JournalEntry> journal;
  size_t wholeFrom = 0;            // the first entry with its data-out bytes; older keep short ones
  size_t wholeBytes = 0;           // the long data-out bytes kept, from wholeFrom on
  std::vector<uint8_t> lastSense;  // of the last command, when it ended in CHECK CONDITION
  std::vector<uint8_t> spare;      // the data-out storage of the entry let go of last
};

std::mutex& vendorMutex() {
  static std::mutex m;
  return m;
}

Script& scriptFor(VendorState& st, const std::vector<uint8_t>& prefix) {
  for (auto& s : st.scripts)
    if (s.prefix == prefix) return s;
  st.scripts.push_back(Script{prefix, {}});
  return st.scripts.back();
}

void checkPrefix(const std::vector<uint8_t>& prefix) {
  if (prefix.empty() || prefix.size() > 16) throw std::invalid_argument("a CDB prefix has 1 to 16 bytes");
}

std::vector<uint8_t> bytesOf(const nlohmann::json& j, const char* name) {
  if (!j.is_array()) throw BadField(name, j, "an array of bytes");
  std::vector<uint8_t> out;
  for (const auto& v : j) out.push_back(jsonAs<uint8_t>(v, name));
  return out;
}

void load(const Drive& d, VendorState& st) {
  st.loaded = true;
  const auto it = d.spec().sections.find("vendor");
  if (it == d.spec().sections.end() || !it->is_object()) return;
  st.acceptUnknown = jsonField(*it, "acceptUnknown", false);
  const auto answers = it->find("answers");
  if (answers == it->end()) return;
  if (!answers->is_array()) throw BadField("answers", *answers, "an array of answers");
  for (const auto& a : *answers) {
    if (!a.is_object() || !a.contains("prefix")) throw BadField("answers", a, "an object with a prefix");
    const auto prefix = bytesOf(a["prefix"], "prefix");
    checkPrefix(prefix);
    vendor::Answer ans;
    if (a.contains("data")) {
      ans.kind = vendor::Answer::Kind::Data;
      ans.data = bytesOf(a["data"], "data");
    } else if (a.contains("sense")) {
      const auto sense = bytesOf(a["sense"], "sense");
      if (sense.size() != 3) throw BadField("sense", a["sense"], "[key, asc, ascq]");
      ans = vendor::Answer::checkCondition(sense[0], sense[1], sense[2]);
    } else if (a.contains("status")) {
      ans = vendor::Answer::withStatus(jsonField(a, "status", uint8_t(0)));
    } else if (a.contains("win32Error")) {
      ans = vendor::Answer::failure(jsonField(a, "win32Error", uint32_t(0)));
    }
    ans.delayMs = jsonField(a, "delayMs", uint64_t(0));
    ans.count = jsonField(a, "count", -1);
    scriptFor(st, prefix).answers.push_back(ans);
  }
}

// The caller holds vendorMutex().
VendorState& stateOf(Drive& d) {
  auto& slot = d.vendorState();
  if (!slot) slot = std::make_shared<VendorState>();
  auto& st = *static_cast<VendorState*>(slot.get());
  if (!st.loaded) load(d, st);
  return st;
}

}  // namespace

namespace vendor {

bool isVendorOpcode(uint8_t b0) {
  return b0 == 0x06 || b0 == 0xFF || b0 == 0xCB || b0 == 0xF3 || b0 == 0x0D || b0 == 0x0E;
}

Answer Answer::withData(std::vector<uint8_t> bytes, int count) {
  Answer a;
  a.kind = Kind::Data;
  a.data = std::move(bytes);
  a.count = count;
  return a;
}

Answer Answer::checkCondition(uint8_t key, uint8_t asc, uint8_t ascq, int count) {
  Answer a;
  a.kind = Kind::CheckCondition;
  a.senseKey = key;
  a.asc = asc;
  a.ascq = ascq;
  a.count = count;
  return a;
}

Answer Answer::withStatus(uint8_t status, int count) {
  Answer a;
  a.kind = Kind::Status;
  a.status = status;
  a.count = count;
  return a;
}

Answer Answer::failure(uint32_t win32Error, int count) {
  Answer a;
  a.kind = Kind::Win32Error;
  a.win32Error = win32Error;
  a.count = count;
  return a;
}

std::vector<JournalEntry> journal(Drive& d) {
  std::lock_guard<std::mutex> lock(vendorMutex());
  const auto& j = stateOf(d).journal;
  return std::vector<JournalEntry>(j.begin(), j.end());
}

void clearJournal(Drive& d) {
  std::lock_guard<std::mutex> lock(vendorMutex());
  VendorState& st = stateOf(d);
  st.journal.clear();
  st.wholeFrom = 0;
  st.wholeBytes = 0;
}

void addAnswer(Drive& d, const std::vector<uint8_t>& prefix, const Answer& answer) {
  checkPrefix(prefix);
  std::lock_guard<std::mutex> lock(vendorMutex());
  scriptFor(stateOf(d), prefix).answers.push_back(answer);
}

void clearAnswers(Drive& d) {
  std::lock_guard<std::mutex> lock(vendorMutex());
  stateOf(d).scripts.clear();
}

void setAcceptUnknown(Drive& d, bool on) {
  std::lock_guard<std::mutex> lock(vendorMutex());
  stateOf(d).acceptUnknown = on;
}

}  // namespace vendor

namespace transport {

namespace {
constexpr uint8_t kRequestSenseOp = 0x03;
}  // namespace

bool vendorScriptedAnswer(Drive& d, ScsiExchange& x) {
  if (d.spec().kind != "maker-usb") return false;
  vendor::Answer answer;
  {
    std::lock_guard<std::mutex> lock(vendorMutex());
    VendorState& st = stateOf(d);
    Script* best = nullptr;
    for (auto& s : st.scripts) {
      if (s.answers.empty() || s.prefix.size() > x.cdbLength) continue;
      if (!std::equal(s.prefix.begin(), s.prefix.end(), x.cdb.begin())) continue;
      if (!best || s.prefix.size() > best->prefix.size()) best = &s;
    }
    if (!best) return false;
    answer = best->answers.front();
    if (best->answers.front().count > 0 && --best->answers.front().count == 0) best->answers.pop_front();
  }
  x.note = "scripted answer";
  // The port gives up on a request at its time-out: the drive's late answer never arrives.
  const uint64_t limitMs = uint64_t(x.timeoutSeconds) * 1000;
  if (x.timeoutSeconds && answer.delayMs > limitMs) {
    Clock::instance().sleepMs(limitMs);
    x.note = "scripted answer (timed out)";
    x.win32Error = ERROR_SEM_TIMEOUT;
    return true;
  }
  if (answer.delayMs) Clock::instance().sleepMs(answer.delayMs);
  const bool in = x.direction == ScsiExchange::Direction::In;
  switch (answer.kind) {
    case vendor::Answer::Kind::Good:
      // No data phase: a data-in request ends with all of its bytes left over.
      x.status = kScsiStatusGood;
      x.transferred = in ? 0 : static_cast<uint32_t>(x.data.size());
      if (in) std::fill(x.data.begin(), x.data.end(), 0);
      break;
    case vendor::Answer::Kind::Data:
      x.status = kScsiStatusGood;
      if (in) {
        std::fill(x.data.begin(), x.data.end(), 0);
        const size_t moved = std::min(answer.data.size(), x.data.size());
        std::copy_n(answer.data.begin(), moved, x.data.begin());
        // A shorter answer ends the data phase early: the driver reports what moved.
        x.transferred = static_cast<uint32_t>(moved);
      } else {
        x.transferred = static_cast<uint32_t>(x.data.size());
      }
      break;
    case vendor::Answer::Kind::CheckCondition:
      fixedSense(x, answer.senseKey, answer.asc, answer.ascq);
      break;
    case vendor::Answer::Kind::Status:
      x.status = answer.status;
      x.transferred = 0;
      break;
    case vendor::Answer::Kind::Win32Error:
      x.win32Error = answer.win32Error;
      break;
  }
  return true;
}

std::vector<uint8_t> vendorTakeSense(Drive& d) {
  std::lock_guard<std::mutex> lock(vendorMutex());
  return std::exchange(stateOf(d).lastSense, {});
}

void vendorAcceptUnknown(Drive& d, ScsiExchange& x) {
  if (d.spec().kind != "maker-usb" || !vendor::isVendorOpcode(x.cdb[0])) return;
  if (x.status != kScsiStatusCheckCondition || x.sense.size() < 14 || (x.sense[2] & 0x0F) != 0x05 ||
      x.sense[12] != 0x20 || x.sense[13] != 0x00)
    return;
  {
    std::lock_guard<std::mutex> lock(vendorMutex());
    if (!stateOf(d).acceptUnknown) return;
  }
  x.status = kScsiStatusGood;
  x.sense.clear();
  if (x.direction == ScsiExchange::Direction::In) std::fill(x.data.begin(), x.data.end(), 0);
  x.transferred = static_cast<uint32_t>(x.data.size());
  x.note += " (accepted)";
}

namespace {
bool journalled(const Drive& d) {
  return d.spec().kind == "maker-usb" || d.spec().kind == "power-tower";
}

// Data out of at most 4 KiB (command blocks, parameter pages) stays whole in every entry the
// journal keeps: tests read the blocks of a whole 16 MiB upload. Only longer data counts against
// kJournalDataKept.
constexpr size_t kShortDataOut = 4096;

bool bulky(const vendor::JournalEntry& e) {
  return e.dataOut.size() > kShortDataOut;
}

// The entry keeps the count of its data-out bytes only; their storage serves the next copy (the
// latest let go of: a run of transfers of one size finds storage of that size).
void letBytesGo(VendorState& st, vendor::JournalEntry& e) {
  std::vector<uint8_t> bytes(std::move(e.dataOut));
  st.wholeBytes -= bytes.size();
  st.spare.swap(bytes);
}
}  // namespace

std::vector<uint8_t> vendorDataOut(Drive& d, const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> copy;
  if (!journalled(d) || !length) return copy;
  {
    std::lock_guard<std::mutex> lock(vendorMutex());
    copy.swap(stateOf(d).spare);
  }
  copy.assign(bytes, bytes + length);
  return copy;
}

bool vendorKeepsDataOut(const Drive& d) {
  return journalled(d);
}

std::vector<uint8_t> vendorDataArea(Drive& d, size_t length) {
  std::vector<uint8_t> area;
  if (!journalled(d)) return area;
  std::lock_guard<std::mutex> lock(vendorMutex());
  // Storage of another size stays: a target that runs past the request's length must still run
  // off the end of its area.
  auto& spare = stateOf(d).spare;
  if (spare.capacity() == length) area.swap(spare);
  return area;
}

void vendorJournal(Drive& d, VendorRequest&& request, const ScsiExchange& x, uint32_t win32Error) {
  if (!journalled(d)) return;
  vendor::JournalEntry e;
  e.cdb.assign(x.cdb.begin(), x.cdb.begin() + std::min<size_t>(x.cdbLength, x.cdb.size()));
  e.dataIn = request.dataIn;
  e.transferLength = request.transferLength;
  e.timeout = request.timeout;
  e.dataOut = std::move(request.dataOut);
  e.dataOutLength = static_cast<uint32_t>(e.dataOut.size());
  e.win32Error = win32Error;
  if (!win32Error) {
    e.status = x.status;
    e.sense = x.sense;
    e.transferred = x.transferred;
  }
  e.stage = maker::stage(d);
  e.mode = controller7871Mode(d);
  e.via = std::move(request.via);
  std::lock_guard<std::mutex> lock(vendorMutex());
  VendorState& st = stateOf(d);
  // A request that never reached the drive leaves its sense as it was; REQUEST SENSE took it.
  if (!win32Error && x.cdb[0] != kRequestSenseOp)
    st.lastSense = x.status == kScsiStatusCheckCondition ? x.sense : std::vector<uint8_t>();
  auto& j = st.journal;
  if (bulky(e)) st.wholeBytes += e.dataOut.size();
  j.push_back(std::move(e));
  while (st.wholeBytes > vendor::kJournalDataKept && st.wholeFrom + 1 < j.size()) {
    auto& older = j[st.wholeFrom++];
    if (bulky(older)) letBytesGo(st, older);
  }
  while (j.size() > vendor::kJournalKept) {
    if (st.wholeFrom)
      --st.wholeFrom;
    else if (bulky(j.front()))
      letBytesGo(st, j.front());
    j.pop_front();
  }
}

}  // namespace transport
}  // namespace sim
