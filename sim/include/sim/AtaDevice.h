// The ATA device core of a simulated SATA SSD. It speaks task-file registers and data blocks
// only; the transports (SATA pass-through, SAT behind USB bridges) translate Windows requests.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/AtaMaintenance.h"
#include "sim/AtaSecurity.h"

namespace sim {

class DiskImage;
class FaultSet;

struct AtaTaskFile {
  uint8_t features = 0;  // error on return
  uint8_t count = 0;
  uint8_t lbaLow = 0;
  uint8_t lbaMid = 0;
  uint8_t lbaHigh = 0;
  uint8_t device = 0;
  uint8_t command = 0;  // status on return
};

struct AtaRequest {
  AtaTaskFile current;
  AtaTaskFile previous;  // the high-order registers of a 48-bit command
  bool is48Bit = false;
  enum class Direction { None, In, Out } direction = Direction::None;
  // Data out: what the host sent. Data in: sized by the host's transfer length; the device
  // fills what it returns.
  std::vector<uint8_t> data;
};

struct AtaResponse {
  AtaTaskFile current;  // status in `command`, error in `features`
  AtaTaskFile previous;
  uint32_t dataBytes = 0;  // bytes the device transferred
};

struct AtaSmartAttribute {
  uint8_t id = 0;
  uint16_t flags = 0;
  uint8_t value = 0;
  uint8_t worst = 0;
  uint8_t threshold = 0;
  uint64_t raw = 0;  // 48 bits are reported
};

struct AtaDeviceConfig {
  std::string model;
  std::string serial;
  std::string firmware;
  uint64_t sectors = 0;  // user capacity in 512-byte sectors
  bool lba48 = true;
  bool dma = true;
  bool ncq = true;
  bool trim = true;
  bool smart = true;         // feature set supported
  bool smartEnabled = true;  // switched by SMART ENABLE / DISABLE OPERATIONS, kept across power cycles
  bool security = true;
  bool selfTest = true;
  bool downloadMicrocode = true;
  uint16_t majorVersion = 0x0FF0;                        // word 80: ATA/ATAPI-4 to ACS-4
  uint16_t minorVersion = 0x011B;                        // word 81
  uint16_t sataCapabilities = 0x0008 | 0x0004 | 0x0002;  // word 76: Gen1..Gen3 (NCQ bit added from `ncq`)
  uint16_t formFactor = 0x0003;                          // word 168: 2.5 inch
  uint16_t rotationRate = 0x0001;                        // word 217: non-rotating media
  uint16_t securityEraseMinutes = 2;                     // word 89 (units of 2 minutes)
  uint16_t enhancedSecurityEraseMinutes = 2;             // word 90
  std::vector<AtaSmartAttribute> attributes;
  // The maker's vendor tunnel ("vendorTunnel"): the key command E0h carries "tunnelKey" in count
  // and LBA low, mid and high and "tunnelDevice" in DEVICE; 31h with FEATURES F1h (submission) or
  // F2h (data out) and 21h with FEATURES F3h and DEVICE E0h (data in: "tunnelReply", an array of
  // bytes, zeros past it) each need a good key just before them, and a data phase needs a
  // submission before it; otherwise the device aborts. A data phase moves the host's transfer,
  // whatever SECTOR COUNT says.
  bool vendorTunnel = false;
  uint32_t tunnelKey = 0;
  uint8_t tunnelDevice = 0;
  std::vector<uint8_t> tunnelReply;
  // What the security feature set keeps across power cycles: passwords, enabled, level.
  AtaSecurityConfig securityState;
  AtaSelfTestLog selfTestLog;

  static AtaDeviceConfig fromJson(const nlohmann::json& j);
  nlohmann::json toJson() const;
};

// One command of the vendor tunnel as the device received it.
struct AtaTunnelRecord {
  AtaTaskFile registers;
  std::vector<uint8_t> dataOut;
  uint32_t dataBytes = 0;  // what the host's transfer held
  bool accepted = false;
};

// What stands behind the vendor tunnel when a controller model runs the NVMe commands it carries
// (sim/Controller7853.h); without one, a data phase answers "tunnelReply".
class AtaTunnelTarget {
 public:
  virtual ~AtaTunnelTarget() = default;
  // A key command came: `good` when the device took it.
  virtual void keyTaken(bool good) = 0;
  // Runs the submitted command (the 512 bytes of the submission, the 64-byte NVMe command first)
  // with its data phase: data out as the host sent it, data in sized by the host's transfer and
  // filled here. False: the device aborts the data phase.
  virtual bool run(const std::vector<uint8_t>& submission, std::vector<uint8_t>& data, bool dataIn) = 0;
  // The revision IDENTIFY DEVICE reports in words 23-26 now; empty: the configured one.
  virtual std::string revision() = 0;
};

// ATA status and error bits.
constexpr uint8_t kAtaStatusErr = 0x01;
constexpr uint8_t kAtaStatusDrq = 0x08;
constexpr uint8_t kAtaStatusDsc = 0x10;
constexpr uint8_t kAtaStatusDrdy = 0x40;
constexpr uint8_t kAtaStatusBsy = 0x80;
constexpr uint8_t kAtaErrorAbrt = 0x04;
constexpr uint8_t kAtaErrorIdnf = 0x10;
constexpr uint8_t kAtaErrorUnc = 0x40;
constexpr uint8_t kAtaErrorIcrc = 0x80;

// Commands are dispatched on the opcode in dispatch(); a feature set adds its cases there and
// a handler of its own, and keeps its persistent state in the config so that it is saved with
// the machine.
class AtaDevice {
 public:
  AtaDevice(AtaDeviceConfig cfg, DiskImage& image, FaultSet& faults);

  // Sectors of data the command moves, as the device sees it (0 for non-data commands); the
  // transports check the host's transfer length against it.
  static uint32_t dataSectors(const AtaRequest& req);
  // True when the command's data goes from the device to the host.
  static bool movesDataIn(const AtaRequest& req);

  AtaResponse execute(AtaRequest& req);

  // The registers of a command that completed after moving `bytes`, or that the device ended
  // with ERR and `error` (no data moved). Transports that refuse a command themselves (a
  // bridge, say) answer with the same registers a drive would.
  static AtaResponse completed(const AtaRequest& req, uint32_t bytes);
  static AtaResponse aborted(const AtaRequest& req, uint8_t error = kAtaErrorAbrt);

  std::array<uint8_t, 512> identifyData() const;
  std::array<uint8_t, 512> smartData() const;
  std::array<uint8_t, 512> smartThresholds() const;

  AtaDeviceConfig& config() { return cfg_; }
  const AtaDeviceConfig& config() const { return cfg_; }
  AtaSecurity& security() { return security_; }

  // Multiplies the durations of long commands (the security erase).
  void setTimeScale(double scale) { timeScale_ = scale; }
  // True once after a command changed what the configuration keeps, so that the transport saves
  // the machine.
  bool takeStateChanged() {
    const bool changed = stateChanged_;
    stateChanged_ = false;
    return changed;
  }
  // The running self-test, host logs and microcode.
  AtaMaintenanceState& maintenance() { return maint_; }
  // True for the tunnel's data commands, which move the host's transfer as it stands.
  bool movesHostTransfer(const AtaRequest& req) const;
  // The tunnel commands received, oldest first (the newest 64).
  std::vector<AtaTunnelRecord> tunnelCommands() const;
  void clearTunnelCommands();
  void setTunnelTarget(std::shared_ptr<AtaTunnelTarget> target) { tunnelTarget_ = std::move(target); }

 private:
  AtaResponse dispatch(AtaRequest& req);
  AtaResponse returnBlock(AtaRequest& req, const std::array<uint8_t, 512>& block) const;
  AtaResponse smartCommand(AtaRequest& req);
  AtaResponse mediaAccess(AtaRequest& req);
  AtaResponse securityCommand(AtaRequest& req);  // AtaSecurity.cpp
  // AtaMaintenance.cpp
  AtaResponse offlineImmediate(AtaRequest& req);
  AtaResponse smartLog(AtaRequest& req);
  AtaResponse downloadMicrocode(AtaRequest& req);
  bool isTunnelCommand(const AtaRequest& req) const;
  AtaResponse tunnelCommand(AtaRequest& req);
  void advanceSelfTest();
  uint8_t selfTestStatus() const;

  AtaDeviceConfig cfg_;
  DiskImage& image_;
  FaultSet& faults_;
  std::array<uint8_t, 512> hostBuffer_{};  // READ / WRITE BUFFER; lost at power off, as on a drive
  AtaSecurity security_{cfg_.security, cfg_.securityState};
  double timeScale_ = 1.0;
  bool stateChanged_ = false;
  AtaMaintenanceState maint_;
  bool tunnelArmed_ = false;    // a good key since the last tunnel command
  bool tunnelPending_ = false;  // a submission waits for its data phase
  std::deque<AtaTunnelRecord> tunnelLog_;
  std::vector<uint8_t> tunnelSubmission_;  // the submission waiting for its data phase
  std::shared_ptr<AtaTunnelTarget> tunnelTarget_;
  mutable std::mutex mutex_;
};

// Bytes of an ATA string field: two characters per word, the first in the high byte.
void putAtaString(uint8_t* words, size_t bytes, const std::string& text);
// The integrity word 255: signature A5h and the byte that makes the block sum to zero.
void sealIdentify(std::array<uint8_t, 512>& block);

}  // namespace sim
