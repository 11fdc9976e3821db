// The JMS583 USB-to-NVMe bridge: its NVMe flow in steps, power and readiness requests, I2C
// access to the device on its I2C bus, version query and vendor requests (sim/Jms583Bridge.h).
#include "sim/Jms583Bridge.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/Clock.h"
#include "sim/JsonField.h"
#include "sim/MachineBuilder.h"
#include "sim/NvmeController.h"
#include "transport/Jms583Bridge.h"
#include "transport/NvmeTransport.h"

namespace sim {

namespace {

constexpr uint32_t kBlock = 512;
// The one I2C address that answers; others get a hardware-error sense.
constexpr uint8_t kI2cDevice = 0x48;

// Two hexadecimal digits of `text` at `at`; false (and `out` unchanged) when there are none.
bool hexByte(const std::string& text, size_t at, uint8_t& out) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
  };
  // Checked before indexing, so a text that is too short counts as having no digits.
  if (text.size() < at + 2) return false;
  const int hi = digit(text[at]);
  const int lo = digit(text[at + 1]);
  if (hi < 0 || lo < 0) return false;
  // The first digit is the high half: "1F" gives 1 << 4 | 15, or 1Fh.
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

// Read anew from the drive's spec for each request, so lasting changes belong in State. The
// initial values stand for missing keys.
struct Settings {
  std::string revision = "0305";
  std::array<uint8_t, 4> version{0xC3, 0x01, 0x01, 0x03};
  // Zero makes the first poll succeed; a negative count means the drive never becomes ready by
  // polling or waiting.
  int notReadyPolls = 0;
  std::array<uint8_t, 4> i2cRegisters{0x1F, 0xFF, 0x00, 0xFF};
  std::vector<uint8_t> checkCondition;          // CDB byte 1 of the failing steps
  std::vector<uint8_t> notReadyBytes{4, 5, 6};  // of a kind 12 reply

  // Nothing when the drive has no JMS583 bridge in front of an NVMe core.
  static bool read(Drive& d, Settings& s) {
    if (!d.nvme()) return false;
    const auto& sections = d.spec().sections;
    const auto b = sections.find("bridge");
    if (b == sections.end() || !b->is_object() || !b->contains("jms583") || !b->at("jms583").is_object()) return false;
    const nlohmann::json& j = b->at("jms583");
    s.revision = jsonField(j, "revision", s.revision);
    const std::string version = jsonField(j, "version", std::string());
    // Each pair is taken on its own: "0405" replaces the first two bytes and leaves the other two
    // at their defaults.
    for (size_t i = 0; i < 4; ++i) hexByte(version, 2 * i, s.version[i]);
    s.notReadyPolls = jsonField(j, "notReadyPolls", s.notReadyPolls);
    if (j.contains("i2cRegisters") && j.at("i2cRegisters").is_array())
      for (size_t i = 0; i < 4 && i < j.at("i2cRegisters").size(); ++i)
        s.i2cRegisters[i] = jsonAs<uint8_t>(j.at("i2cRegisters")[i], "i2cRegisters");
    // Entries other than strings of exactly two hexadecimal digits are skipped silently.
    if (j.contains("checkCondition") && j.at("checkCondition").is_array())
      for (const auto& step : j.at("checkCondition"))
        if (uint8_t v = 0;
            step.is_string() && step.get<std::string>().size() == 2 && hexByte(step.get<std::string>(), 0, v))
          s.checkCondition.push_back(v);
    if (j.contains("notReadyBytes") && j.at("notReadyBytes").is_array()) {
      // A given list replaces the default offsets, so an empty one leaves the reply unmarked even
      // when the drive is not ready.
      s.notReadyBytes.clear();
      for (const auto& at : j.at("notReadyBytes")) {
        const auto byte = jsonAs<uint8_t>(at, "notReadyBytes");
        // This range also bounds the write into the reply block in powerRequest.
        if (byte >= 4 && byte <= 6) s.notReadyBytes.push_back(byte);
      }
    }
    return true;
  }
};

// What the bridge keeps while it has power.
struct State {
  bool initialised = false;
  std::array<uint8_t, 4> i2c{};
  // Power and readiness are separate: a powered core may still refuse the NVMe flow until it is
  // ready.
  bool nvmePowered = true;
  int pollsSincePowerOn = 0;
  uint64_t poweredOnAtMs = 0;
  bool ready = true;
  // Set by step 00h and used up by the step that runs the command.
  bool haveSubmission = false;
  NvmeCommand submission;
  // Set when a command has run, and cleared by reading it, by a new submission or by a kind 1
  // power request.
  bool haveCompletion = false;
  NvmeCompletion completion;
  // It is -1 when no reply is owed.
  int pendingPowerKind = -1;  // a power request whose reply has not been read
  std::vector<uint8_t> dfBlock = std::vector<uint8_t>(kBlock, 0);
};

State& stateOf(Drive& d, const Settings& s) {
  auto& slot = d.bridgeState();
  // Created on first use and kept by the drive between requests. The slot does not know the type,
  // so the cast below relies on it holding a State.
  if (!slot) slot = std::make_shared<State>();
  State& st = *static_cast<State*>(slot.get());
  // The registers take their configured values once; copying them for each request would undo the
  // host's I2C writes.
  if (!st.initialised) {
    st.initialised = true;
    st.i2c = s.i2cRegisters;
  }
  return st;
}

using transport::ScsiExchange;

// Ends a request with fixed-format sense data. Byte 7 counts the bytes after it: 18 - 8 = 10. The
// transferred count returns to zero, so call this after any data has been counted.
void sense(ScsiExchange& x, uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> b(18, 0);
  b[0] = 0x70;
  b[2] = key;
  b[7] = 10;
  b[12] = asc;
  b[13] = ascq;
  x.status = transport::kScsiStatusCheckCondition;
  x.sense = std::move(b);
  x.transferred = 0;
}
void invalidField(ScsiExchange& x) {
  sense(x, 0x05, 0x24, 0x00);
}
void sequenceError(ScsiExchange& x) {
  sense(x, 0x05, 0x2C, 0x00);
}

uint32_t transferLength(const ScsiExchange& x) {
  // Big-endian over CDB bytes 3 to 5: 00h 02h 00h is 512.
  return uint32_t(x.cdb[3]) << 16 | uint32_t(x.cdb[4]) << 8 | x.cdb[5];
}

// The size must match exactly, and the handlers rely on this when they index or copy the data.
bool wants(const ScsiExchange& x, ScsiExchange::Direction dir, uint32_t bytes) {
  return x.direction == dir && x.data.size() == bytes;
}

std::string hex2(unsigned v) {
  char t[3];
  std::snprintf(t, sizeof t, "%02X", v & 0xFF);
  return t;
}

void inquiry(Drive& d, const Settings& s, ScsiExchange& x) {
  // Bit 0 of byte 1 asks for vital product data pages, which are refused here.
  if ((x.cdb[1] & 0x01) || x.direction != ScsiExchange::Direction::In) return invalidField(x);
  uint8_t b[36] = {};
  b[2] = 0x06;
  b[3] = 0x02;
  // The additional length counts what follows byte 4: 36 - 5 = 31.
  b[4] = sizeof(b) - 5;
  auto put = [&](size_t at, size_t width, const std::string& text) {
    // Fields are padded with spaces and carry no terminator; longer text is cut.
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
  };
  put(8, 8, d.spec().vendor);
  put(16, 16, d.spec().product);
  put(32, 4, s.revision);
  // The answer is cut to the smallest of 36 bytes, the CDB's allocation length and the buffer, so
  // an allocation length of 5 returns just the first five bytes.
  const size_t n = std::min({sizeof(b), size_t(x.cdb[3]) << 8 | x.cdb[4], x.data.size()});
  std::memcpy(x.data.data(), b, n);
  x.transferred = static_cast<uint32_t>(n);
}

// Opcodes 00h-02h on namespace 1 are the NVM command set's Flush, Write and Read.
bool ioCommand(const NvmeCommand& c) {
  // Opcode numbers overlap between the two command sets, so the namespace decides: opcode 02h goes
  // to io() with namespace 1 and to admin() with namespace 0.
  return c.opcode() <= nvme::kOpRead && c.nsid == 1;
}

// Runs the submitted command with the data of the step; its completion is kept for step 0Fh.
void runCommand(Drive& d, transport::IoRequest& r, State& st, ScsiExchange& x) {
  // The submission is used up below, so each run needs a new step 00h first.
  if (!st.haveSubmission) return sequenceError(x);
  const NvmeCommand& cmd = st.submission;
  std::vector<uint8_t> data;
  if (x.direction == ScsiExchange::Direction::Out)
    data = x.data;
  else if (x.direction == ScsiExchange::Direction::In)
    data.assign(x.data.size(), 0);
  // A read hands over a zeroed buffer of the requested size, a write the host's data, and a step
  // without data an empty one.
  NvmeCompletion c = ioCommand(cmd) ? d.nvme()->io(cmd, data) : d.nvme()->admin(cmd, data);
  x.note += " NVMe " + hex2(cmd.opcode()) + "h";
  transport::injectedStatus(d, r, cmd.opcode(), c);
  // The data phase moves what the controller returned whatever the status says.
  if (x.direction == ScsiExchange::Direction::In) {
    // At most the controller's byte count is copied, although the transfer is reported at its full
    // length.
    std::memcpy(x.data.data(), data.data(), std::min<size_t>(c.bytes, x.data.size()));
    x.transferred = static_cast<uint32_t>(x.data.size());
  } else if (x.direction == ScsiExchange::Direction::Out) {
    x.transferred = static_cast<uint32_t>(x.data.size());
  }
  st.haveSubmission = false;
  st.completion = c;
  st.haveCompletion = true;
}

// A drive that is not polled becomes ready on its own a while after power-on, unless it never does.
constexpr uint64_t kSelfReadyMs = 2000;

void nvmeFlow(Drive& d, transport::IoRequest& r, const Settings& s, State& st, ScsiExchange& x) {
  // Bit 7 only marks the NVMe flow, so 8Fh becomes step 0Fh.
  const uint8_t step = x.cdb[1] & 0x7F;
  const uint32_t length = transferLength(x);
  // Power and readiness are tested before the step is looked at, so even an unknown step gets a
  // not-ready sense.
  if (!st.nvmePowered) return sense(x, 0x02, 0x04, 0x02);  // not ready, initialising command required
  // Time is compared only on a request, so no timer is needed. A negative poll count is left out,
  // which keeps such a drive not ready.
  if (!st.ready && s.notReadyPolls >= 0 && Clock::instance().nowMs() - st.poweredOnAtMs >= kSelfReadyMs)
    st.ready = true;
  if (!st.ready) return sense(x, 0x02, 0x04, 0x01);  // not ready, becoming ready
  switch (step) {
    case 0x00: {
      x.note = "A1h 80h NVMe submission";
      if (length != kBlock || !wants(x, ScsiExchange::Direction::Out, kBlock)) return invalidField(x);
      if (std::memcmp(x.data.data(), "NVME", 4) != 0) return invalidField(x);
      // The command follows the signature and starts at byte 8 of the block.
      st.submission = NvmeCommand::fromBytes(x.data.data() + 8);
      st.haveSubmission = true;
      // A completion that was not read is dropped, so step 0Fh cannot report the previous
      // command's result for this one.
      st.haveCompletion = false;
      x.transferred = kBlock;
      return;
    }
    case 0x01:
      x.note = "A1h 81h NVMe trigger";
      if (length != 0 || x.direction != ScsiExchange::Direction::None) return invalidField(x);
      return runCommand(d, r, st, x);
    case 0x02:
      x.note = "A1h 82h NVMe read data";
      if (length == 0 || !wants(x, ScsiExchange::Direction::In, length)) return invalidField(x);
      return runCommand(d, r, st, x);
    case 0x03:
      x.note = "A1h 83h NVMe write data";
      if (length == 0 || !wants(x, ScsiExchange::Direction::Out, length)) return invalidField(x);
      return runCommand(d, r, st, x);
    case 0x0F: {
      x.note = "A1h 8Fh NVMe completion";
      if (length != kBlock || !wants(x, ScsiExchange::Direction::In, kBlock)) return invalidField(x);
      // Needs a command that has run, and each completion can be read once.
      if (!st.haveCompletion) return sequenceError(x);
      const NvmeCompletion& c = st.completion;
      std::fill(x.data.begin(), x.data.end(), 0);
      std::memcpy(x.data.data(), "NVME", 4);
      // The completion entry starts at byte 8, so its status field at entry bytes 14 and 15 lands
      // at 22 and 23.
      std::memcpy(&x.data[8], &c.dw0, 4);
      // Status field: phase bit 0, SC bits 1-8, SCT bits 9-11.
      const uint16_t status = static_cast<uint16_t>(1u | uint32_t(c.sc) << 1 | uint32_t(c.sct & 7) << 9);
      // Stored low byte first: SCT 1 with SC 80h gives 1 + 100h + 200h = 0301h, so 01h and then
      // 03h.
      x.data[22] = static_cast<uint8_t>(status);
      x.data[23] = static_cast<uint8_t>(status >> 8);
      st.haveCompletion = false;
      x.transferred = kBlock;
      return;
    }
    default:
      x.note = "A1h " + hex2(x.cdb[1]) + "h";
      return invalidField(x);
  }
}

// Readiness after a power-on: the first `notReadyPolls` polls answer "not ready".
bool pollReady(const Settings& s, State& st) {
  // Counted before the comparison: with notReadyPolls at 2, the first two polls fail and the third
  // succeeds.
  ++st.pollsSincePowerOn;
  if (s.notReadyPolls < 0) return false;
  if (st.pollsSincePowerOn > s.notReadyPolls) st.ready = true;
  return st.ready;
}

// A request takes two steps: 00h sends the kind, then 02h or 0Fh collects the reply that
// pendingPowerKind remembers.
void powerRequest(const Settings& s, State& st, ScsiExchange& x) {
  const uint8_t step = x.cdb[1];
  const uint32_t length = transferLength(x);
  if (step == 0x00) {
    if (length != kBlock || !wants(x, ScsiExchange::Direction::Out, kBlock) ||
        std::memcmp(x.data.data(), "NVME", 4) != 0)
      return invalidField(x);
    // Byte 72 lies just past the 8-byte header and the 64 bytes of an NVMe command.
    const uint8_t kind = x.data[72];
    x.note = "A1h 00h power kind " + std::to_string(kind);
    switch (kind) {
      case 1:
        st.nvmePowered = false;
        st.ready = false;
        // A command or completion from before the power-off must not be used after it.
        st.haveSubmission = st.haveCompletion = false;
        break;
      case 4:
        st.nvmePowered = true;
        // Readiness has to be earned again, by polls or by time, even if the core already had
        // power.
        st.ready = false;
        st.pollsSincePowerOn = 0;
        st.poweredOnAtMs = Clock::instance().nowMs();
        break;
      case 5:
      case 7:
      case 12:
        break;
      default:
        return invalidField(x);
    }
    // Kind 5 has no reply to collect and cancels one still owed. The other kinds replace it.
    st.pendingPowerKind = kind == 5 ? -1 : kind;
    x.transferred = kBlock;
    return;
  }
  if (step != 0x02 && step != 0x0F) {
    x.note = "A1h " + hex2(step) + "h";
    return invalidField(x);
  }
  x.note = "A1h " + hex2(step) + "h power reply";
  if (length != kBlock || !wants(x, ScsiExchange::Direction::In, kBlock)) return invalidField(x);
  const int kind = st.pendingPowerKind;
  const bool readiness = kind == 7 || kind == 12;
  // Kinds 7 and 12 answer through step 02h, kinds 1 and 4 through 0Fh. The wrong step is refused
  // and the reply stays owed.
  if (kind < 0 || readiness != (step == 0x02)) return sequenceError(x);
  st.pendingPowerKind = -1;
  std::fill(x.data.begin(), x.data.end(), 0);
  std::memcpy(x.data.data(), "NVME", 4);
  if (readiness) {
    // Polls made while the power is off are not counted, because pollReady is then not called.
    const bool ready = st.nvmePowered && pollReady(s, st);
    // The two kinds report in opposite senses: kind 7 marks a ready drive, kind 12 one that is not
    // ready.
    if (kind == 7) x.data[4] = ready ? 0x01 : 0x00;
    if (kind == 12 && !ready)
      for (uint8_t at : s.notReadyBytes) x.data[at] = 0x01;
  }
  x.transferred = kBlock;
}

void i2c(State& st, ScsiExchange& x) {
  const bool write = x.cdb[2] == 0xC1;
  const uint8_t device = x.cdb[4];
  const uint8_t reg = x.cdb[6];
  // Big-endian byte count from CDB bytes 7 and 8.
  const uint32_t length = uint32_t(x.cdb[7]) << 8 | x.cdb[8];
  x.note = std::string("FFh 04h I2C ") + (write ? "write " : "read ") + hex2(device) + "h reg " + hex2(reg) + "h";
  if (!write && x.cdb[2] != 0xC0) return invalidField(x);
  const auto dir = write ? ScsiExchange::Direction::Out : ScsiExchange::Direction::In;
  if (length == 0 || !wants(x, dir, length)) return invalidField(x);
  // No device answers at another address: the bridge reports the transfer as failed.
  if (device != kI2cDevice || reg + length > st.i2c.size()) return sense(x, 0x04, 0x44, 0x00);
  // The range check above keeps this inside the four registers: register 2 with length 2 passes,
  // register 3 with length 2 is refused.
  for (uint32_t i = 0; i < length; ++i) {
    if (write)
      st.i2c[reg + i] = x.data[i];
    else
      x.data[i] = st.i2c[reg + i];
  }
  x.transferred = length;
}

}  // namespace

namespace presets {
DriveSpec jms583Enclosure(uint32_t number) {
  DriveSpec s = nvmeSsd(number);
  s.kind = "uasp-nvme";
  s.adapterBusType = 7;
  s.deviceBusType = 7;
  s.trimEnabled = false;
  // The USB storage adapter takes buffers at any address (the bridge's I2C requests move one byte).
  s.alignmentMask = 0;
  // The NVMe section must take the model and serial before the lines below overwrite them with the
  // bridge's own, which INQUIRY reports.
  s.sections["nvme"]["model"] = s.product;
  s.sections["nvme"]["serial"] = s.serial;
  s.vendor = "JMS583";
  s.product = "USB NVMe Bridge";
  s.serial = "0000000000005830";
  // An empty object is enough to switch the bridge on, with the defaults of Settings.
  s.sections["bridge"] = {{"jms583", nlohmann::json::object()}};
  return s;
}
}  // namespace presets

namespace transport {

int jms583StepId(Drive& d, const ScsiExchange& x) {
  if (x.cdb[0] != 0xA1) return -1;
  Settings s;
  // Joins opcode and step into one number, so A1h with 80h gives A180h. It is -1 for other opcodes
  // and for drives without this bridge.
  return Settings::read(d, s) ? 0xA100 | x.cdb[1] : -1;
}

// False means the bridge does not handle the request and the caller must. True means x holds the
// outcome, which may be an error with sense data.
bool jms583Execute(Drive& d, IoRequest& r, ScsiExchange& x) {
  Settings s;
  if (!Settings::read(d, s)) return false;
  State& st = stateOf(d, s);
  const uint8_t* c = x.cdb.data();
  // Starts from success with no data; the handlers then set what differs.
  x.status = kScsiStatusGood;
  x.sense.clear();
  x.transferred = 0;
  // Configured failures come before the handlers, so a failing step changes none of the bridge's
  // state.
  if (c[0] == 0xA1 && std::find(s.checkCondition.begin(), s.checkCondition.end(), c[1]) != s.checkCondition.end()) {
    x.note = "A1h " + hex2(c[1]) + "h";
    sense(x, 0x04, 0x44, 0x00);
    return true;
  }
  switch (c[0]) {
    case 0x12:
      x.note = "INQUIRY";
      inquiry(d, s, x);
      return true;
    case 0xA1:
      // Bit 7 of the step byte separates the NVMe flow from the power requests that share this
      // opcode.
      if (c[1] & 0x80)
        nvmeFlow(d, r, s, st, x);
      else
        powerRequest(s, st, x);
      return true;
    case 0xE0:
      if (c[1] != 0xF4 || c[2] != 0xE7) return false;
      x.note = "E0h F4h E7h version";
      if (!wants(x, ScsiExchange::Direction::In, 16)) {
        invalidField(x);
        return true;
      }
      std::fill(x.data.begin(), x.data.end(), 0);
      // The version fills bytes 12 to 15 of the 16-byte reply, and the rest is zero.
      std::copy(s.version.begin(), s.version.end(), x.data.begin() + 12);
      x.transferred = 16;
      return true;
    case 0xFF:
      if (c[1] != 0x04) return false;
      i2c(st, x);
      return true;
    case 0x06:
      if (c[1] != 0xF0 || c[2] != 0x84) return false;
      x.note = "06h F0h 84h power " + std::string(c[6] ? "on" : "off");
      if (x.direction != ScsiExchange::Direction::None) {
        invalidField(x);
        return true;
      }
      st.nvmePowered = c[6] != 0;
      // Power-on by this request makes the drive ready at once, unlike kind 4, which requires
      // polls or waiting.
      st.ready = st.nvmePowered;
      return true;
    case 0xDF:
      if (c[1] == 0x01) {
        x.note = "DFh 01h";
        if (!wants(x, ScsiExchange::Direction::Out, kBlock)) {
          invalidField(x);
          return true;
        }
        // The block is kept as sent, and DFh 10h returns it. Before the first write that reply is
        // all zeros.
        st.dfBlock = x.data;
        x.transferred = kBlock;
        return true;
      }
      if (c[1] == 0x10) {
        x.note = "DFh 10h";
        if (!wants(x, ScsiExchange::Direction::In, kBlock)) {
          invalidField(x);
          return true;
        }
        x.data = st.dfBlock;
        x.transferred = kBlock;
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace transport
}  // namespace sim
