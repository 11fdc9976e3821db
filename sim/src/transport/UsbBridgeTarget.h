// Internal: one SCSI command as the bridge sees it, free of Windows structures. The SCSI
// pass-through transport fills it from SCSI_PASS_THROUGH(_DIRECT) and writes the outcome back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class Drive;
struct UsbBridgeConfig;

namespace transport {

constexpr uint8_t kScsiStatusGood = 0x00;
constexpr uint8_t kScsiStatusCheckCondition = 0x02;

struct ScsiExchange {
  std::array<uint8_t, 16> cdb{};
  uint8_t cdbLength = 0;
  enum class Direction { None, In, Out } direction = Direction::None;
  // Data out: what the host sent. Data in: sized to the host's transfer length; the target fills
  // the first `transferred` bytes.
  std::vector<uint8_t> data;
  // Data out: a copy of the host's bytes, made by a target before it changes `data` (empty when
  // none did), for the journal, which keeps what was sent.
  std::vector<uint8_t> sent;
  // Data in of a direct request: the host's pages as the port driver maps them, `data.size()`
  // bytes. A target that moves bulk data (moveSectors) may put its reply there itself, as a device
  // writes into the mapped pages, and sets `inHost`; `data` then stays as it was given, and so
  // does the reply for whatever runs after the target. Null when a fault set on the drive could
  // still cut the transfer after the target ran: the reply then goes through `data` and reaches
  // the host only as far as the transfer got.
  uint8_t* host = nullptr;
  bool inHost = false;
  uint32_t transferred = 0;
  uint8_t status = kScsiStatusGood;
  std::vector<uint8_t> sense;  // with CHECK CONDITION
  std::string note;            // what the command was, for the command log
  uint32_t win32Error = 0;     // set when the request fails as a whole (the device never answers)
  uint32_t timeoutSeconds = 0;  // the request's TimeOutValue; 0 when the caller gives none
};

// The ATA command that a SAT ATA PASS-THROUGH CDB or the bridge's ATA tunnel carries, or -1 for
// any other CDB.
int satAtaCommand(const ScsiExchange& x);

// The NVMe tunnels of a USB-to-NVMe bridge: true when the CDB was one of the bridge's family
// (the outcome is then in `x`).
bool executeNvmeTunnel(Drive& d, const UsbBridgeConfig& cfg, ScsiExchange& x);

// The maker's controller of a "maker-usb" drive (sim/MakerController.h): true when it took the
// command (INQUIRY and its vendor blocks 06h, not the bridge's ATA tunnel 06 F0 71).
bool makerControllerExecute(Drive& d, ScsiExchange& x);
// With command banks set (maker::setCommandBanks): true when the vendor block needs a bank other
// than the loaded one and was refused (CHECK CONDITION in `x`). Runs before scripted answers:
// the firmware refuses a command its bank lacks whatever a test scripted for it.
bool makerBankRefusal(Drive& d, ScsiExchange& x);

// Ends the command with CHECK CONDITION and fixed-format sense of `key`, `asc`, `ascq`.
void fixedSense(ScsiExchange& x, uint8_t key, uint8_t asc, uint8_t ascq);

// The vendor journal and scripted answers of a "maker-usb" drive (sim/VendorController.h).
struct VendorRequest {
  uint8_t dataIn = 0;
  uint32_t transferLength = 0;
  uint32_t timeout = 0;
  std::vector<uint8_t> dataOut;
  std::string via;
};
// True when a scripted answer took the command (the outcome, or a request failure, is in `x`).
bool vendorScriptedAnswer(Drive& d, ScsiExchange& x);
// With "acceptUnknown", turns the stage model's refusal of an unknown vendor CDB into GOOD.
void vendorAcceptUnknown(Drive& d, ScsiExchange& x);
// A copy of a request's data-out bytes as the journal keeps them, made in storage of an entry the
// journal let go of (a journal of whole 64 KiB writes holds 64 MiB: fresh memory for each would
// cost more than the write); empty for a drive that keeps no journal.
std::vector<uint8_t> vendorDataOut(Drive& d, const uint8_t* bytes, size_t length);
// True for a drive whose journal keeps data-out bytes. The pass-through then gives the exchange the
// storage of vendorDataArea (that of an entry the journal let go of when it holds `length` bytes,
// else none) for the bytes the host sends, and the entry takes them when the command is done.
bool vendorKeepsDataOut(const Drive& d);
std::vector<uint8_t> vendorDataArea(Drive& d, size_t length);
// Also keeps the sense of a command that ended in CHECK CONDITION for the REQUEST SENSE after it.
// The request's data-out bytes move into the journal.
void vendorJournal(Drive& d, VendorRequest&& request, const ScsiExchange& x, uint32_t win32Error);
// The sense kept for REQUEST SENSE (empty when the last command did not end in CHECK CONDITION);
// the drive reports it once.
std::vector<uint8_t> vendorTakeSense(Drive& d);

// Moves `blocks` sectors of the image from `lba` for a read or write command whose CDB the caller
// decoded: the transfer length must be exactly blocks x 512 (INVALID FIELD IN CDB otherwise), a
// range past the image ends in LOGICAL BLOCK ADDRESS OUT OF RANGE.
void moveSectors(Drive& d, ScsiExchange& x, bool write, uint64_t lba, uint64_t blocks);

// Runs the command against the drive's image and device core.
void executeScsi(Drive& d, const UsbBridgeConfig& cfg, ScsiExchange& x);

}  // namespace transport
}  // namespace sim
