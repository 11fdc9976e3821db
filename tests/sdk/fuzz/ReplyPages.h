// What the fuzz entries that answer from a simulated maker drive share: the pages cut from the
// input, their hex form for the drive's scripted answers, and the machine built once and listed.
#pragma once

#include <cstddef>
#include <cstdint>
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

inline std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 15];
  }
  return s;
}

// `length` bytes: the slice at `from`, repeated.
inline std::vector<uint8_t> filled(const uint8_t* from, size_t slice, size_t length) {
  std::vector<uint8_t> page(length);
  for (size_t i = 0; i < length; ++i) page[i] = from[i % slice];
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
