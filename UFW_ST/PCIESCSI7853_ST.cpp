/*
 * Carries vendor commands from a 512-byte CDB page down to the drive and reads back the
 * controller's identity. Issue512CdbCmd joins page and data and describes the transfer in a
 * header; MyIssueNVMeCmd hands that to the base class's NVMe request or, on the ATA kinds, builds
 * a 64-byte command with FillNvmeCommand and sends it in steps through SendTunnelAta. The tunnel
 * sends its own keys; on the other kinds Issue512CdbCmd sends none, so the key is up to its
 * caller. IdentifyController leaves the revision text in FWVersionText, where ReadIdentityBytes
 * picks it up.
 */
#include "PCIESCSI7853_ST.h"
#include "USBSCSICmd_ST_Internal.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "UFWCheck.h"
#include "VendorGuardValues.h"

namespace {

// The low two bits of an NVMe opcode give the data direction: 00 none (D0h), 01 to the drive
// (D1h), 10 from the drive (D2h and 06h).
constexpr uint8_t kOpKey = 0xD0;
constexpr uint8_t kOpDataOut = 0xD1;
constexpr uint8_t kOpDataIn = 0xD2;
constexpr uint8_t kOpIdentify = 0x06;
constexpr uint8_t kPageTransfer = 0x66;
constexpr int kHeaderBytes = 64;

// The ATA tunnel's registers.
constexpr uint8_t kAtaKey = 0xE0;
constexpr uint8_t kAtaOut = 0x31;
constexpr uint8_t kAtaIn = 0x21;
// These go in the features register and name the tunnel's phase; submission and data out share
// command 31h and are told apart by them.
constexpr uint8_t kSubmit = 0xF1;
constexpr uint8_t kWriteData = 0xF2;
constexpr uint8_t kReadData = 0xF3;
constexpr uint8_t kDeviceOut = 0xA0;
constexpr uint8_t kDeviceIn = 0xE0;
constexpr uint8_t kAtaStatusErr = 0x01;

using stcmd::PutU32;
using stcmd::GetU32;

}  // namespace

PCIESCSI7853_ST::PCIESCSI7853_ST(const UFWDeviceDesc* desc, const char* logDir) : USBSCSICmd_ST(desc, logDir) {
  InitMembers();
}

PCIESCSI7853_ST::PCIESCSI7853_ST(const UFWDeviceDesc* desc, FILE* sharedLog) : USBSCSICmd_ST(desc, sharedLog) {
  InitMembers();
}

PCIESCSI7853_ST::~PCIESCSI7853_ST() {
  if (_traceFile) std::fclose(_traceFile);
  _traceFile = nullptr;
}

// Both constructors run this once the base is built, so the type code and time-out set here
// replace the base's. The trace file pointer is cleared without a close, so no trace file may be
// open at the call.
void PCIESCSI7853_ST::InitMembers() {
  SetDeviceTypeCode(kDeviceType);
  SetTimeout(kCommandTimeout);
  FlashDriving = 0;
  FlashODT = 0;
  ControlDriving = 0;
  ControlODT = 0;
  LastQcTime = 0;
  std::memset(SectionSectors, 0, sizeof SectionSectors);
  std::memset(SectionCRC, 0, sizeof SectionCRC);
  std::memset(_dummyBuf, 0, sizeof _dummyBuf);
  std::memset(FWVersionText, 0, sizeof FWVersionText);
  std::memset(_scanWindowTail, 0, sizeof _scanWindowTail);
  _scanWindowWord = 0;
  std::memset(_scanWindowMid, 0, sizeof _scanWindowMid);
  std::memset(FlashIdCache, 0, sizeof FlashIdCache);
  _traceFile = nullptr;
}

// Picks the path for the command, key and identify methods alike, so a further tunnelled kind has
// to be added here.
bool PCIESCSI7853_ST::IsAtaKind() const {
  const uint8_t kind = Kind();
  return kind == UFW_KIND_NATIVE_ATA || kind == UFW_KIND_BRIDGE_ATA || kind == UFW_KIND_SAT_ATA;
}

// ---- The command path ----

int PCIESCSI7853_ST::FillNvmeCommand(const uint8_t* block, int direction, int opcode, int length, uint8_t* command) {
  // A null block counts as zeros. Only the fields set below are written, so the caller must pass
  // in a zeroed command.
  uint8_t zero[UFW_NVME_PARAM_BYTES] = {};
  const uint8_t* b = block ? block : zero;
  auto dword = [command](int i, uint32_t v) { PutU32(command + 4 * i, v); };
  command[0] = static_cast<uint8_t>(opcode);
  switch (opcode) {
    case 0x06:
      dword(1, 0);
      break;
    case 0x11:
      // The dword count goes out less one: 4096 bytes give 1023.
      dword(10, static_cast<uint32_t>(length / 4 - 1));
      dword(11, 0);
      break;
    case 0x00:
    case 0x01:
    case 0x02:
      // The start block comes from four bytes only, so its high half in dword 11 stays 0.
      dword(11, 0);
      dword(1, 1);
      if (opcode != 0x00) {
        dword(10, GetU32(b));
        // The block count in bytes 8-9 also goes out less one: 8 becomes 7, and 0 wraps to FFFFh.
        dword(12, static_cast<uint16_t>((b[8] | b[9] << 8) - 1));
      }
      break;
    default:
      // Unlike opcode 11h, this is the full dword count: 512 bytes give 128.
      if (direction == kFromDrive || direction == kToDrive) dword(10, static_cast<uint32_t>(length / 4));
      break;
  }
  const bool vendor = (opcode >= 0xC0 && opcode <= 0xC2) || (opcode >= 0xD0 && opcode <= 0xD2);
  // The block fills dwords 12-15, so the transfer size that Issue512CdbCmd puts at byte 4 lands in
  // dword 13.
  if (vendor)
    for (int i = 0; i < 4; ++i) dword(12 + i, GetU32(b + 4 * i));
  return 0;
}

int PCIESCSI7853_ST::MyIssueNVMeCmd(const uint8_t* param, uint8_t opcode, int direction, uint8_t* buffer,
                                    uint32_t length, int timeout, bool quiet) {
  if (!IsAtaKind()) return IssueNVMeCmd(param, opcode, direction, buffer, length, timeout, quiet);
  // A caller error is refused before the key: a submitted command without its data phase would
  // leave the drive's tunnel waiting.
  if (direction != kNoData && direction != kFromDrive && direction != kToDrive) {
    UFW_FAIL("0");
    return 1;
  }
  if (direction != kNoData && length && !UFW_CHECK(buffer != nullptr)) return 1;

  // The submission: the 64-byte command, then zeros to a whole sector.
  alignas(8) uint8_t submission[kPageBytes] = {};
  FillNvmeCommand(param, direction, opcode, static_cast<int>(length), submission);

  auto ata = [this](uint8_t features, uint8_t count, uint8_t device, uint8_t command, int dir, uint8_t* data,
                    uint32_t bytes) {
    const uint8_t registers[7] = {features, count, 0, 0, 0, device, command};
    return SendTunnelAta(registers, dir, data, bytes);
  };

  if (SetAPKeyATA() != 0) return 1;
  if (ata(kSubmit, 1, kDeviceOut, kAtaOut, UFW_ATA_DATA_OUT, submission, kPageBytes) != 0) return 1;
  if (SetAPKeyATA() != 0) return 1;
  // The count is in whole sectors and one byte wide: 65536 bytes give 128, and 255 sectors is the
  // largest count it holds.
  const uint8_t count = static_cast<uint8_t>(length / kPageBytes);
  int result = 0;
  if (direction == kNoData) {
    alignas(8) uint8_t zeros[kPageBytes] = {};
    result = ata(kWriteData, 1, kDeviceOut, kAtaOut, UFW_ATA_DATA_OUT, zeros, kPageBytes);
  } else if (direction == kToDrive) {
    result = ata(kWriteData, count, kDeviceOut, kAtaOut, UFW_ATA_DATA_OUT, buffer, length);
  } else {
    result = ata(kReadData, count, kDeviceIn, kAtaIn, UFW_ATA_DATA_IN, buffer, length);
  }
  return result != 0 ? 1 : 0;
}

int PCIESCSI7853_ST::SetAPKey() {
  // The ATA key needs a register command of its own, because the tunnel in MyIssueNVMeCmd itself
  // starts with a key.
  if (IsAtaKind()) return SetAPKeyATA();
  uint8_t block[UFW_NVME_PARAM_BYTES] = {};
  PutU32(block + 4, vendorguard::kAccessKey);
  return MyIssueNVMeCmd(block, kOpKey, kNoData, nullptr, 0, kKeyTimeout, false);
}

int PCIESCSI7853_ST::SetAPKeyATA() {
  // The key is spread lowest byte first: 12345678h would go out as 78h, 56h, 34h, 12h in count and
  // LBA low, mid, high.
  const uint8_t registers[7] = {0,
                                static_cast<uint8_t>(vendorguard::kAccessKey),
                                static_cast<uint8_t>(vendorguard::kAccessKey >> 8),
                                static_cast<uint8_t>(vendorguard::kAccessKey >> 16),
                                static_cast<uint8_t>(vendorguard::kAccessKey >> 24),
                                vendorguard::kAccessKeyDevice,
                                kAtaKey};
  return SendTunnelAta(registers, UFW_ATA_NO_DATA, nullptr, 0);
}

int PCIESCSI7853_ST::SendTunnelAta(const uint8_t* registers, int direction, uint8_t* data, uint32_t bytes) {
  const uint8_t previous[UFW_TASKFILE_BYTES] = {};
  uint8_t current[UFW_TASKFILE_BYTES] = {};
  std::memcpy(current, registers, 7);
  // Starts as zeros, so a status the transport leaves unfilled reads as no error. Byte 6 holds the
  // command on the way out and the status on the way back.
  uint8_t returned[UFW_TASKFILE_BYTES] = {};
  const int result =
      MyIssueATACmd(previous, current, returned, direction, data, bytes, true, false, GetTimeout(), false);
  if (result != 0) return result;
  // The native pass-through completes a command the drive aborted: only its status tells.
  return (returned[6] & kAtaStatusErr) ? 1 : 0;
}

int PCIESCSI7853_ST::IdentifyController(uint8_t* buffer, int32_t length) {
  if (IsAtaKind()) {
    alignas(8) uint8_t identify[kPageBytes] = {};
    const int result = IdentifyATA(GetHandle(), identify, kPageBytes, GetDeviceType());
    // Words 23-26, each word's second byte first.
    for (int i = 0; i < 4; ++i) {
      // ATA strings hold two characters a word in swapped order: bytes 46 and 47 reading "1S"
      // become "S1". The text is rewritten even when the IDENTIFY failed, so the result must be
      // checked before using it.
      FWVersionText[2 * i] = static_cast<char>(identify[46 + 2 * i + 1]);
      FWVersionText[2 * i + 1] = static_cast<char>(identify[46 + 2 * i]);
    }
    FWVersionText[7] = 0;
    return result;
  }
  // The identify moves 4096 bytes: a smaller buffer would be overrun.
  if (!UFW_CHECK(buffer != nullptr)) return 1;
  if (length < static_cast<int32_t>(kIdentifyBytes)) {
    UFW_FAIL("len>=sizeof(ADMIN_IDENTIFY_CONTROLLER)");
    return 1;
  }
  SetAPKey();
  const uint8_t block[UFW_NVME_PARAM_BYTES] = {};
  if (MyIssueNVMeCmd(block, kOpIdentify, kFromDrive, buffer, kIdentifyBytes, kKeyTimeout, false) != 0) return 1;
  // Bytes 64-71 of the NVMe controller identity are the firmware revision; its eighth character
  // gives way to the terminator.
  std::memcpy(FWVersionText, buffer + 64, 8);
  FWVersionText[7] = 0;
  return 0;
}

int PCIESCSI7853_ST::ReadIdentityBytes(uint8_t* out, uint32_t) {
  if (!UFW_CHECK(out != nullptr)) return 1;
  if (SetAPKey() != 0) return 1;
  // Full size because IdentifyController refuses less on the NVMe kinds. On the ATA kinds it stays
  // unfilled, which is why the answer is taken from FWVersionText.
  std::unique_ptr<uint8_t[]> identify(new (std::nothrow) uint8_t[kIdentifyBytes]());
  if (!identify) return 1;
  if (IdentifyController(identify.get(), kIdentifyBytes) != 0) return 1;
  std::memcpy(out, FWVersionText, 7);
  return 0;
}

int PCIESCSI7853_ST::Issue512CdbCmd(const uint8_t* page, uint8_t* data, int32_t length, int32_t mode,
                                    uint32_t timeout) {
  // A command that never left must not read as done.
  if (mode != kPageAndDataOut && mode != kPageOutDataIn && mode != kPageOnly) {
    UFW_FAIL("0");
    return -2;
  }
  if (!UFW_CHECK(page != nullptr) || !UFW_CHECK(length >= 0) || (length > 0 && !UFW_CHECK(data != nullptr))) return -2;
  // One page plus the data rounded up to whole pages: length 0 gives 512, 100 gives 1024, 1024
  // gives 1536. The buffer is zeroed, so the padding goes out as zeros.
  const uint32_t padded = (static_cast<uint32_t>(length) + kPageBytes + kPageBytes - 1) / kPageBytes * kPageBytes;
  std::unique_ptr<uint8_t[]> transfer(new (std::nothrow) uint8_t[padded]());
  if (!transfer) return -2;
  std::memcpy(transfer.get(), page, kPageBytes);
  if (length > 0) std::memcpy(transfer.get() + kPageBytes, data, static_cast<size_t>(length));

  uint8_t header[kHeaderBytes] = {kPageTransfer};
  PutU32(header + 4, padded);
  // Without this a read of zero bytes would follow the page.
  if (mode == kPageOutDataIn && length == 0) mode = kPageOnly;
  bool failed = false;
  switch (mode) {
    case kPageOnly:
      failed = MyIssueNVMeCmd(header, kOpDataOut, kToDrive, transfer.get(), kPageBytes, timeout, false) != 0;
      break;
    case kPageOutDataIn:
      // Only the page goes out here, so the header's size drops from the padded total to 512; for
      // the read it becomes the caller's exact length.
      PutU32(header + 4, kPageBytes);
      failed = MyIssueNVMeCmd(header, kOpDataOut, kToDrive, transfer.get(), kPageBytes, timeout, false) != 0;
      header[0] = kPageTransfer;
      PutU32(header + 4, static_cast<uint32_t>(length));
      // The answer is asked for whatever the page transfer reported.
      if (MyIssueNVMeCmd(header, kOpDataIn, kFromDrive, data, static_cast<uint32_t>(length), timeout, false) != 0)
        failed = true;
      break;
    default:
      failed = MyIssueNVMeCmd(header, kOpDataOut, kToDrive, transfer.get(), padded, timeout, false) != 0;
      break;
  }
  return failed ? -2 : 0;
}

int PCIESCSI7853_ST::ST_Set_Parameter(uint8_t, HANDLE, uint8_t, uint8_t* block) {
  if (!UFW_CHECK(block != nullptr)) return -2;
  uint8_t page[kPageBytes] = {0x06, 0xF6, 0xBB};
  // Written into the caller's own block, which therefore changes. Only the low byte of each member
  // is sent.
  block[224] = static_cast<uint8_t>(FlashDriving);
  block[225] = static_cast<uint8_t>(FlashODT);
  block[226] = static_cast<uint8_t>(ControlDriving);
  block[227] = static_cast<uint8_t>(ControlODT);
  // The 1024 bytes and the page leave as one transfer of 1536.
  return Issue512CdbCmd(page, block, 1024, kPageAndDataOut, _stTimeout);
}

void PCIESCSI7853_ST::TraceToFile(const char* format, ...) {
  if (!_traceFile) return;
  char text[kTraceChars];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text is printed through "%s" so that a percent sign in it is not taken as a
  // format again.
  std::fprintf(_traceFile, "%s", text);
  std::fflush(_traceFile);
}

// ---- Added operations ----

uint32_t PCIESCSI7853_ST::GetFixedCode() {
  return kFixedCode;
}

// Does nothing here; a derived class can override it.
void PCIESCSI7853_ST::CodeWriteHook() {}
