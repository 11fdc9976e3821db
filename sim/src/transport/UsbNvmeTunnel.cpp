// The NVMe tunnels of USB-to-NVMe bridges: vendor CDBs that carry an Identify or Get Log Page to
// the NVMe controller core behind the bridge. Three families:
//   "jms583"  A1h 80h sends a command block (data out: "NVME", the opcode at byte 8, the command
//             dwords from byte 8 on), A1h 82h returns the answer of the stored block (data in)
//   "e6"      E6h with the opcode in byte 1, CNS or log identifier in byte 3, NUMDL in byte 7
//   "e4"      E4h with the length in bytes 1-2 (little-endian), the opcode in byte 3 and CNS in
//             byte 4; its log request always reads the SMART / Health log
// and the faults a bridge shows ("tunnelFault"): "zeros" (the answer is all zero), "echo" (the
// JMS583 form answers with the command block it was sent), "fail" (CHECK CONDITION).
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/Drive.h"
#include "sim/NvmeController.h"
#include "sim/UsbBridge.h"
#include "transport/UsbBridgeTarget.h"

namespace sim::transport {

namespace {

constexpr uint8_t kOpGetLogPage = 0x02;
constexpr uint8_t kOpIdentify = 0x06;
constexpr uint8_t kLogHealth = 0x02;

void refuse(ScsiExchange& x, uint8_t asc) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = 0x05;  // ILLEGAL REQUEST
  s[7] = 10;
  s[12] = asc;
  x.status = kScsiStatusCheckCondition;
  x.sense = std::move(s);
  x.transferred = 0;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The command blocks the JMS583 form has received, per drive, until their answer is read.
std::mutex g_pendingMutex;
std::map<const Drive*, std::vector<uint8_t>> g_pending;

// Runs the command on the core; the answer fills the host's buffer.
void runAdmin(Drive& d, const UsbBridgeConfig& cfg, const NvmeCommand& cmd, ScsiExchange& x) {
  if (cfg.tunnelFault == "fail") return refuse(x, 0x44);
  std::vector<uint8_t> data(x.data.size(), 0);
  const NvmeCompletion c = d.nvme()->admin(cmd, data);
  if (!c.ok()) return refuse(x, 0x24);
  if (cfg.tunnelFault != "zeros") std::copy(data.begin(), data.end(), x.data.begin());
  x.transferred = static_cast<uint32_t>(x.data.size());
}

NvmeCommand identify(uint8_t cns) {
  NvmeCommand c;
  c.cdw0 = kOpIdentify;
  c.cdw10 = cns;
  return c;
}

NvmeCommand healthLog(uint32_t numdl) {
  NvmeCommand c;
  c.cdw0 = kOpGetLogPage;
  c.nsid = 0xFFFFFFFFu;
  c.cdw10 = kLogHealth | numdl << 16;
  return c;
}

void jms583(Drive& d, const UsbBridgeConfig& cfg, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  if (c[1] == 0x80) {
    x.note = "A1h 80h NVMe command";
    if (x.direction != ScsiExchange::Direction::Out || x.data.size() < 64 || std::memcmp(x.data.data(), "NVME", 4))
      return refuse(x, 0x24);
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending[&d] = x.data;
    x.transferred = static_cast<uint32_t>(x.data.size());
    return;
  }
  x.note = "A1h 82h NVMe data";
  if (c[1] != 0x82 || x.direction != ScsiExchange::Direction::In) return refuse(x, 0x24);
  std::vector<uint8_t> block;
  {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    const auto it = g_pending.find(&d);
    if (it == g_pending.end()) return refuse(x, 0x2C);  // command sequence error
    block = std::move(it->second);
    g_pending.erase(it);
  }
  if (cfg.tunnelFault == "echo") {
    const size_t n = std::min(block.size(), x.data.size());
    std::memcpy(x.data.data(), block.data(), n);
    x.transferred = static_cast<uint32_t>(x.data.size());
    return;
  }
  // The block holds the submission entry's dwords from its opcode on: byte 8 is CDW0.
  NvmeCommand cmd;
  cmd.cdw0 = block[8];
  cmd.nsid = le32(&block[12]);
  cmd.cdw10 = le32(&block[48]);
  cmd.cdw11 = le32(&block[52]);
  if (cmd.opcode() != kOpIdentify && cmd.opcode() != kOpGetLogPage) return refuse(x, 0x24);
  runAdmin(d, cfg, cmd, x);
}

void e6(Drive& d, const UsbBridgeConfig& cfg, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  x.note = "E6h NVMe tunnel";
  if (x.direction != ScsiExchange::Direction::In) return refuse(x, 0x24);
  if (c[1] == kOpIdentify && x.data.size() == 4096) return runAdmin(d, cfg, identify(c[3]), x);
  if (c[1] == kOpGetLogPage && c[3] == kLogHealth && x.data.size() == 512) return runAdmin(d, cfg, healthLog(c[7]), x);
  refuse(x, 0x24);
}

void e4(Drive& d, const UsbBridgeConfig& cfg, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  x.note = "E4h NVMe tunnel";
  const size_t length = size_t(c[1]) | size_t(c[2]) << 8;
  if (x.direction != ScsiExchange::Direction::In || length != x.data.size()) return refuse(x, 0x24);
  if (c[3] == kOpIdentify && length == 4096) return runAdmin(d, cfg, identify(c[4]), x);
  if (c[3] == kOpGetLogPage && length == 512) return runAdmin(d, cfg, healthLog(0x7F), x);
  refuse(x, 0x24);
}

}  // namespace

bool executeNvmeTunnel(Drive& d, const UsbBridgeConfig& cfg, ScsiExchange& x) {
  if (cfg.nvmeTunnel.empty() || !d.nvme()) return false;
  const uint8_t op = x.cdb[0];
  if (cfg.nvmeTunnel == "jms583" && op == 0xA1 && (x.cdb[1] == 0x80 || x.cdb[1] == 0x82)) {
    jms583(d, cfg, x);
    return true;
  }
  if (cfg.nvmeTunnel == "e6" && op == 0xE6) {
    e6(d, cfg, x);
    return true;
  }
  if (cfg.nvmeTunnel == "e4" && op == 0xE4) {
    e4(d, cfg, x);
    return true;
  }
  return false;
}

}  // namespace sim::transport
