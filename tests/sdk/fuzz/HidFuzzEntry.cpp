#include "HidFuzzEntry.h"

#include <algorithm>
#include <string>
#include <vector>

#include "ReplyPages.h"
#include "TestMachine.h"
#include "sim/Clock.h"
#include "sim/DescriptionHold.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/HidFunction.h"
#include "transport/ScsiTransport.h"

namespace {

constexpr uint8_t kOperations = 5;
constexpr size_t kMostAnswers = 4;
constexpr uint32_t kSectorBytes = 512;
// Report lengths the device may give, with their ID byte: some the transport refuses (too short
// for the command report or the status byte), the common 65, and the longest it carries.
constexpr uint16_t kInputLengths[] = {2, 8, 9, 29, 64, 65, 513, 1025};
constexpr uint16_t kOutputLengths[] = {28, 29, 65, 1025};
// The longest transfer of each operation the entry asks for: an exchange reads one buffer up to
// 512 bytes and report by report above; a block reads in one piece up to 66048 bytes.
constexpr uint32_t kLongestExchange = 2048;
constexpr uint32_t kLongestBlock = 70000;

std::vector<std::string> answersOf(const uint8_t* p, size_t left) {
  std::vector<std::string> answers;
  while (left >= 2 && answers.size() < kMostAnswers) {
    const size_t length = std::min<size_t>(size_t(p[0]) | size_t(p[1]) << 8, left - 2);
    answers.push_back(fuzzpages::hexOf(std::vector<uint8_t>(p + 2, p + 2 + length)));
    p += 2 + length;
    left -= 2 + length;
  }
  return answers;
}

// A large block's reads wait without a time-out, as the system's synchronous reads do: each
// answer holds at least the reports the command reads (a block's sectors' reports or an
// exchange's data reports, and the status report), padded with zeros, so that a run ends.
void padToReports(std::vector<std::string>& answers, uint32_t length, uint16_t inLength, bool read, bool block) {
  if (inLength < 2) return;
  const uint32_t payload = inLength - 1u;
  const uint32_t sectors = (length + kSectorBytes - 1) / kSectorBytes;
  const uint32_t data = block ? sectors * ((kSectorBytes + payload - 1) / payload) : (length + payload - 1) / payload;
  const uint32_t reports = (read ? data : 0) + 1;
  answers.resize(kMostAnswers);
  for (std::string& a : answers)
    if (a.size() < size_t(reports) * inLength * 2) a.resize(size_t(reports) * inLength * 2, '0');
}

}  // namespace

int FuzzHidReports(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static sim::VirtualTimeScope time;
  // The device, built once; each run plugs it in again with its own report lengths and answers.
  static testsupport::ScopedMachine machine([](sim::MachineBuilder& b) {
    sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1));
    s.sections["sdk"] = {{"family", "older"}, {"device", "sdk-hid"}, {"hid", nlohmann::json::object()}};
    b.addDrive(s);
  });
  // The reports of every input stay in memory: the description is written once, at the end.
  static const bool held = (sim::holdDescription(*machine, true), true);
  (void)held;
  const uint8_t operation = (data[0] & 0x7F) % kOperations;
  const uint8_t mode = (data[0] & 0x7F) / kOperations % 2 + 1;
  const uint16_t inLength = kInputLengths[data[1] % std::size(kInputLengths)];
  const uint16_t outLength = kOutputLengths[(data[1] >> 4) % std::size(kOutputLengths)];
  const bool block = operation >= 3;
  const uint32_t asked = uint32_t(data[2]) | uint32_t(data[3]) << 8 | uint32_t(data[4]) << 16;
  const uint32_t length = asked % ((block ? kLongestBlock : kLongestExchange) + 1);
  std::vector<std::string> answers = answersOf(data + 5, size - 5);
  // A missing report costs the exchange its time-out on each attempt: unless bit 7 of byte 0 is
  // set, every answer is padded to its reports, and the runs stay quick.
  if (block || !(data[0] & 0x80)) padToReports(answers, length, inLength, operation == 0 || operation == 3, block);

  sim::Drive& d = *machine->drive(1);
  d.spec().sections["sdk"]["hid"] = {
      {"mode", mode}, {"inputReportLength", inLength}, {"outputReportLength", outLength}, {"answerReports", answers}};
  machine->save(d);
  sim::hid::replug(*machine);
  const std::string path = sim::hid::interfacePath(*machine->drive(1));
  CSCSITransport t;
  t.SetHidTarget(path.c_str(), static_cast<int32_t>(path.size() + 1), mode);
  // Exactly the transfer's length, so that a write past it shows.
  std::vector<uint8_t> buffer(length);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint8_t vendor[16] = {0xF3, 0x20, 0x01};
  const uint8_t blockCdb[16] = {0xFF, 0x21, 0x05, 0xA0};
  try {
    switch (operation) {
      case 0:
        t.Send(vendor, 1, buffer.data(), length, 10, 16);
        break;
      case 1:
        t.Send(vendor, 0, buffer.data(), length, 10, 16);
        break;
      case 2:
        t.Send(vendor, 2, nullptr, 0, 10, 16);
        break;
      case 3:
        t.HidReadBlock(blockCdb, buffer.data(), length);
        break;
      default:
        t.HidWriteBlock(blockCdb, buffer.data(), length);
        break;
    }
  } catch (int) {
    // The exchange raises the status report's time-out to its caller.
  }
  fuzzpages::forgetRun(*machine);
  return 0;
}

// fuzz_hid runs below 1,000 inputs/s (about 100 measured): an input is the reports the device
// answers, and one exchange or large block runs whole through the transport, report by report,
// against the simulated device (in virtual time, the device built once), whose HID road makes its
// timer thread. (Rate: CPU time past the seeds, leak detection on, 8-core host at load 25-36.)
#if defined(QSTEN2_FUZZ_ENTRY_hid)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzHidReports(data, size);
}
#endif
