/*
 * Keeps a list of faults to inject and decides, question by question, whether one of them fires
 * now. The first fitting entry in insertion order wins; a remaining count takes it off the list
 * once it is used up. Two take overloads funnel into a third that matches on the request's
 * details, while the two range lookups compare byte offsets. Matching and counting down happen
 * under one mutex, so two threads cannot both use up the last firing.
 */
#include "sim/Fault.h"

#include <algorithm>

namespace sim {

void FaultSet::add(const Fault& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({f, 0});
}

void FaultSet::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::optional<Fault> FaultSet::take(Fault::Kind kind, uint32_t ioctl, int opcode, uint64_t request,
                                    const std::vector<uint8_t>* command) {
  // An opcode of -1 gives an empty list, so a fault tied to a specific opcode cannot match.
  return take(kind, ioctl, &opcode, opcode != -1 ? 1 : 0, request, command);
}

std::optional<Fault> FaultSet::take(Fault::Kind kind, uint32_t ioctl, const std::vector<int>& opcodes, uint64_t request,
                                    const std::vector<uint8_t>* command) {
  return take(kind, ioctl, opcodes.data(), opcodes.size(), request, command);
}

// Each request asks several times whether a fault fires; a list made for each question cost an
// allocation each time.
std::optional<Fault> FaultSet::take(Fault::Kind kind, uint32_t ioctl, const int* opcodes, size_t opcodeCount,
                                    uint64_t request, const std::vector<uint8_t>* command) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int* const opcodesEnd = opcodes + opcodeCount;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    Fault& f = it->fault;
    if (f.kind != kind) continue;
    if (f.ioctl != 0 && f.ioctl != ioctl) continue;
    // A fault's own -1 matches whatever opcodes the request has.
    if (f.opcode != -1 && std::find(opcodes, opcodesEnd, f.opcode) == opcodesEnd) continue;
    // A missing command, or one shorter than the prefix, is no match.
    if (!f.cdbPrefix.empty() && (!command || command->size() < f.cdbPrefix.size() ||
                                 !std::equal(f.cdbPrefix.begin(), f.cdbPrefix.end(), command->begin())))
      continue;
    // A request already let pass neither counts again nor fires later on its way.
    if (request != 0 && it->passedRequest == request) continue;
    // With after at 2, requests 7 and 8 pass and 9 fires. Request 0 is never recognised as the
    // same one, so each question counts.
    if (f.after > 0) {
      --f.after;
      it->passedRequest = request;
      continue;
    }
    // Copied first, because erasing the entry would leave f dangling.
    Fault fired = f;
    // A remaining of 0 never counts down, so that fault keeps firing.
    if (f.remaining > 0 && --f.remaining == 0) faults_.erase(it);
    return fired;
  }
  return std::nullopt;
}

bool FaultSet::has(Fault::Kind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(faults_.begin(), faults_.end(), [kind](const Entry& e) { return e.fault.kind == kind; });
}

bool FaultSet::ioErrorAt(uint64_t offset, uint64_t length, uint64_t* first, uint32_t* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const Fault& f = it->fault;
    if (f.kind != Fault::Kind::IoErrorAt) continue;
    // A fault of length 0 covers one byte.
    const uint64_t end = f.offset + (f.length ? f.length : 1);
    if (offset < end && f.offset < offset + length) {
      // The first bad byte inside the request: a fault at 4096 and a request for 200 bytes from
      // 4000 give 4096.
      if (first) *first = std::max(offset, f.offset);
      if (error) *error = f.win32Error;
      if (it->fault.remaining > 0 && --it->fault.remaining == 0) faults_.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<Fault> FaultSet::takeAt(Fault::Kind kind, uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const Fault& f = it->fault;
    if (f.kind != kind) continue;
    const uint64_t end = f.offset + (f.length ? f.length : 1);
    // A query of length 0 counts as one byte, so it hits a fault that starts right at its offset.
    if (!(offset < end && f.offset < offset + std::max<uint64_t>(length, 1))) continue;
    Fault fired = f;
    if (it->fault.remaining > 0 && --it->fault.remaining == 0) faults_.erase(it);
    return fired;
  }
  return std::nullopt;
}

}  // namespace sim
