// The firmware-updater library's tests share one fixture: virtual time, a temporary current folder
// (the run log lies under it), a fixed Ethernet interface, the debug output captured, and a machine
// with the W35 drive (the 7871 controller behind the maker's bridge) in a chosen running mode or a
// W62 bridge on its USB4 link.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetworkInterfaces.h"
#include "USBSCSI7871.h"
#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Controller7871.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/UpdaterDrives.h"
#include "sim/UsbBridge.h"
#include "sim/VendorController.h"

namespace fwtest {

using Bytes = std::vector<uint8_t>;
using sim::c7871::Mode;

inline Bytes cdb16(std::initializer_list<uint8_t> head) {
  Bytes c(16, 0);
  std::copy(head.begin(), head.end(), c.begin());
  return c;
}

// Lower-case hexadecimal text of the bytes, as the simulated drives' settings take them.
inline std::string hexOf(const Bytes& b) {
  std::string s;
  for (const uint8_t v : b) {
    char t[3];
    std::snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The lines the code sent to the debug output while the object lived.
class DebugCapture {
 public:
  DebugCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    current() = this;
    previous_ = qInstallMessageHandler(&DebugCapture::handle);
  }
  ~DebugCapture() {
    qInstallMessageHandler(previous_);
    std::lock_guard<std::mutex> lock(mutex());
    current() = nullptr;
  }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  QStringList lines() const {
    std::lock_guard<std::mutex> lock(mutex());
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines_.clear();
  }
  bool has(const QString& line) const { return lines().contains(line); }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static DebugCapture*& current() {
    static DebugCapture* c = nullptr;
    return c;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> lock(mutex());
    if (current()) current()->lines_.append(text);
  }
  QtMessageHandler previous_ = nullptr;
  QStringList lines_;
};

// A new temporary folder as the current one for the object's life.
class ScopedCurrentFolder {
 public:
  ScopedCurrentFolder() {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  ~ScopedCurrentFolder() { std::filesystem::current_path(previous_); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path previous_;
};

inline QList<fwupdater::NetworkInterfaceEntry> oneEthernet() {
  return {{QNetworkInterface::Loopback, "00:00:00:00:00:00"},
          {QNetworkInterface::Wifi, "66:77:88:99:AA:BB"},
          {QNetworkInterface::Ethernet, "00:11:22:AA:BB:CC"},
          {QNetworkInterface::Ethernet, "00:11:22:DD:EE:FF"}};
}

class UpdaterTest : public ::testing::Test {
 protected:
  sim::VirtualTimeScope time;
  ScopedCurrentFolder folder;
  DebugCapture debug;
  std::unique_ptr<testsupport::ScopedMachine> m;

  void SetUp() override { fwupdater::setNetworkInterfaceSource(oneEthernet); }
  void TearDown() override {
    fwupdater::setNetworkInterfaceSource(nullptr);
    platform::clearLocalTime();
  }

  static sim::DriveSpec w35(Mode mode) {
    sim::DriveSpec d = testsupport::small(sim::presets::makerNvmeBridge(0, "KLU"));
    d.sections["controller7871"] = {{"startMode", static_cast<unsigned>(mode)}};
    d.sections["flash"] = {{"id", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72}}, {"ces", 2}};
    return d;
  }
  void build(const std::vector<sim::DriveSpec>& drives) {
    m.reset();
    m = std::make_unique<testsupport::ScopedMachine>([&](sim::MachineBuilder& b) {
      for (const auto& d : drives) b.addDrive(d);
    });
  }
  void build(Mode mode) { build({w35(mode)}); }
  // A W62 bridge on its USB4 link; `sdk` is merged into its "sdk" section.
  void buildUsb4(const nlohmann::json& sdk = nlohmann::json::object()) {
    sim::DriveSpec d = testsupport::small(sim::updater::presets::w62Bridge(0, "usb4"));
    d.sections["sdk"].update(sdk);
    build({d});
  }
  sim::Drive& drive(uint32_t n = 0) { return *(*m)->drive(n); }
  // The first tunnelled command block (06 FE C1) whose block `matches` goes through; the data phase
  // that follows it (06 FE C3) fails, and its one retry with it.
  void failTunnelledDataPhase(std::function<bool(const Bytes&)> matches) {
    auto armed = std::make_shared<bool>(false);
    (*m)->log().setObserver([this, matches, armed](const sim::CommandRecord& r) {
      if (*armed || r.command.size() < 3 || r.command[2] != 0xC1 || r.dataOut.size() < 16 || !matches(r.dataOut))
        return;
      *armed = true;
      sim::Fault f;
      f.kind = sim::Fault::Kind::FailRequest;
      f.opcode = 0x06FEC3;
      f.remaining = 2;
      drive().faults().add(f);
    });
  }
  std::vector<sim::vendor::JournalEntry> journal(uint32_t n = 0) { return sim::vendor::journal(drive(n)); }
  std::vector<sim::CommandRecord> requests() { return (*m)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT); }
  void fault(sim::Fault f) { drive().faults().add(f); }
  static sim::Fault failing(int opcode, uint32_t error, int remaining = -1) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::FailRequest;
    f.opcode = opcode;
    f.win32Error = error;
    f.remaining = remaining;
    return f;
  }
  static uint64_t now() { return sim::Clock::instance().nowMs(); }
};

// Parameter byte p of a flash-information row sits at record byte 39 + p.
constexpr int P(int recordByte) { return recordByte - 39; }

// A usable flash-information row: 2 dies, 64 pages of 16 KiB (with spare), 128 blocks, one plane,
// 4 levels a cell; `over` replaces or adds parameter bytes.
inline std::map<int, uint8_t> plainRow(std::map<int, uint8_t> over = {}) {
  std::map<int, uint8_t> p = {{P(41), 4},    {P(43), 1},    {P(50), 1}, {P(56), 64}, {P(70), 128},
                              {P(72), 0x00}, {P(73), 0x40}, {P(84), 1}, {P(59), 40}};
  for (const auto& [k, v] : over) p[k] = v;
  return p;
}

// A command object on a drive of the machine built, with what it logs, and helpers to read the
// drive's journal.
class CommandObjectTest : public UpdaterTest {
 protected:
  std::unique_ptr<USBSCSI7871> c;
  QStringList emitted;

  // A command object on drive `n` of the machine built, its journal and the command log cleared.
  void open(uint32_t n = 0) {
    c = std::make_unique<USBSCSI7871>();
    QObject::connect(c.get(), &USBSCSI7871::emitLog, [this](const QString& t) { emitted << t; });
    const HANDLE h = c->MyCreateHandle(static_cast<int>(n));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    c->Set_SCSI_Handle(h);
    clear();
  }
  void open(Mode mode) {
    build(mode);
    open();
  }
  void clear() {
    sim::vendor::clearJournal(drive());
    (*m)->log().clear();
    emitted.clear();
  }
  // Scripts every command whose CDB starts with `prefix` to be answered GOOD without the drive's own
  // models, as a drive answers: a data-in phase gets every byte its CDB asks for (zeros), a data-out
  // phase gives the drive all of its bytes. A GOOD answer without data would move no byte in, which
  // a sender that checks its length rightly takes for a short answer.
  void answerWhole(const Bytes& prefix) {
    static constexpr size_t kMostAnswered = 65536;  // more than any data-in phase these tests send
    sim::vendor::addAnswer(drive(), prefix, sim::vendor::Answer::withData(Bytes(kMostAnswered, 0)));
  }
  // The CDBs the drive received, each as long as its request's CDB length.
  std::vector<Bytes> cdbs() {
    std::vector<Bytes> v;
    for (const auto& e : journal()) v.push_back(e.cdb);
    return v;
  }
  // The sub-codes of the USB3 tunnel's stages in the journal, "C0 C2 C3".
  std::string stages() {
    std::string s;
    for (const auto& e : journal()) {
      if (e.cdb.size() < 3 || e.cdb[0] != 0x06 || e.cdb[1] != 0xFE) continue;
      char t[4];
      std::snprintf(t, sizeof t, "%02X ", e.cdb[2]);
      s += t;
    }
    return s;
  }
};

// A vendor command block: opcode, the data length in bytes (bytes 40-43 hold it in words), byte 48
// and further bytes.
inline Bytes block(uint8_t opcode, uint32_t bytes, uint8_t sub, std::initializer_list<std::pair<size_t, uint8_t>> set = {}) {
  Bytes b(512, 0);
  b[0] = opcode;
  const uint32_t words = bytes / 4;
  for (int i = 0; i < 4; ++i) b[40 + i] = uint8_t(words >> (8 * i));
  b[48] = sub;
  for (const auto& [at, v] : set) b[at] = v;
  return b;
}

}  // namespace fwtest
