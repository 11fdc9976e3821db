// What the fuzz entries that answer from a simulated maker drive share: the pages cut from the
// input, their hex form for the drive's scripted answers, and the machine built once and listed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MakerMachines.h"
#include "api/LibraryState.h"
#include "api/UdvRecords.h"
#include "sim/DescriptionHold.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/VendorController.h"

namespace fuzzpages {

// A byte's two digits at a time, written through a pointer: the pages' text is a large part of
// what an input costs before its commands run.
inline std::string hexOf(const uint8_t* bytes, size_t n) {
  static const auto pairs = [] {
    static const char* digits = "0123456789abcdef";
    std::array<char, 512> t{};
    for (size_t i = 0; i < 256; ++i) {
      t[2 * i] = digits[i >> 4];
      t[2 * i + 1] = digits[i & 15];
    }
    return t;
  }();
  std::string s(2 * n, '0');
  char* out = &s[0];
  for (size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, pairs.data() + 2 * bytes[i], 2);
  return s;
}

inline std::string hexOf(const std::vector<uint8_t>& bytes) {
  return hexOf(bytes.data(), bytes.size());
}

// `length` bytes: the slice at `from`, repeated. Copied in doubling blocks: a byte at a time, with
// a division each, this was a good part of an input's time for the pages of tens of kilobytes.
inline std::vector<uint8_t> filled(const uint8_t* from, size_t slice, size_t length) {
  std::vector<uint8_t> page(length);
  if (slice == 0 || length == 0) return page;
  size_t have = std::min(slice, length);
  std::memcpy(page.data(), from, have);
  // The bytes so far are whole slices (or all there is), so their copy continues the repetition.
  while (have < length) {
    const size_t n = std::min(have, length - have);
    std::memcpy(page.data() + have, page.data(), n);
    have += n;
  }
  return page;
}

// A device-string record of letters, as a caller fills every text of it.
inline UDV_DEVICE_STRING letters() {
  UDV_DEVICE_STRING s = {};
  for (size_t i = 0; i < sizeof s.bytes; ++i) s.bytes[i] = static_cast<uint8_t>('A' + i % 26);
  return s;
}

// Changes a key of the first drive's "sdk" section, as sdktest::setSdkKey does, taking the value
// over: an input's pages are large, and copying them is a good part of a run.
inline void setSdkKey(sim::Machine& m, const char* key, nlohmann::json&& value) {
  sim::Drive& d = *m.drives()[0];
  d.spec().sections["sdk"][key] = std::move(value);
  m.save(d);
}

// What a run leaves in the machine's records (the command log, each drive's vendor journal): gone
// by the end of the run, so that the next starts alike and a run's own allocations are freed
// within it, as the fuzzer's leak check expects of an input that leaks nothing.
inline void forgetRun(sim::Machine& m) {
  m.log().clear();
  for (sim::Drive* d : m.drives()) sim::vendor::clearJournal(*d);
}

// The machine, built and its drives listed once; again when the library was closed in between
// (the normal run's other cases close it).
class ListedMachine {
 public:
  explicit ListedMachine(std::function<testsupport::ScopedMachine*()> build) : build_(std::move(build)) {}
  // Ends the machine: the next open builds it again.
  void close() { machine_.reset(); }
  sim::Machine& open() {
    if (!machine_ || !sdk::state().initialised) {
      machine_.reset();
      machine_.reset(build_());
      // The answers of every input stay in memory: the description is written once, at the end.
      sim::holdDescription(**machine_, true);
      sdktest::initAndList();
    }
    return **machine_;
  }

 private:
  std::function<testsupport::ScopedMachine*()> build_;
  std::unique_ptr<testsupport::ScopedMachine> machine_;
};

}  // namespace fuzzpages
