/*
 * Identifies the attached flash and keeps what is known of it: the ID read through the derived
 * class's slot 6 is looked up in a flash database, and the row found fills the parameter record
 * the command classes work from. A caller's own database and the process-wide one go through the
 * same lookup, which logs an unknown part and refuses a row marked invalid. Around that stand the
 * do-nothing defaults of the optional device operations, an NVMe Identify that opens and closes
 * its own drive handle, and a titled hex dump.
 */
#include "UFWSCSICmd.h"

#include <cstring>

#include "MyFlashInfo.h"
#include "UFWCheck.h"

namespace {
// Larger than the 512 bytes of lookup slots, so one buffer serves both the device's answer and the
// lookup.
constexpr int kFlashIdAreaBytes = 528;
constexpr int kLookupSlotBytes = FH_SLOT_BYTES * FH_LOOKUP_SLOTS;  // 512
constexpr uint32_t kIdentifyBytes = 4096;
constexpr const char* kSettingsFile = "flow.ini";
}  // namespace

// Buffer indexes 2 and 0 are starting values that a derived class replaces through SetBufferAddrs.
// No sequencer is made here, so GetSQLCmd returns null until SetSQLCmd is called.
UFWSCSICmd::UFWSCSICmd(const UFWDeviceDesc* desc, const char* logDir)
    : UFWInterface(desc, logDir),
      _eccBufferAddr(2),
      _dataBufferAddr(0),
      _eccModeOverride(-1),
      _fwSeed(kDefaultFWSeed),
      _addressFactor(1),
      CeGroup(0),
      CeStride(1),
      _FH(std::make_unique<FH_Paramater>()) {}

UFWSCSICmd::UFWSCSICmd(const UFWDeviceDesc* desc, FILE* sharedLog)
    : UFWInterface(desc, sharedLog),
      _eccBufferAddr(2),
      _dataBufferAddr(0),
      _eccModeOverride(-1),
      _fwSeed(kDefaultFWSeed),
      _addressFactor(1),
      CeGroup(0),
      CeStride(1),
      _FH(std::make_unique<FH_Paramater>()) {}

UFWSCSICmd::~UFWSCSICmd() = default;

// These defaults return 0, the success value, so a caller goes on as if the setting had been
// taken.
int UFWSCSICmd::Dev_SetParamT(uint32_t) {
  return 0;
}
// Leaves the value untouched, so the caller must have initialised it.
int UFWSCSICmd::Dev_QueryValue(uint8_t, uint32_t*) {
  return 0;
}
int UFWSCSICmd::Dev_SetParamS(uint32_t) {
  return 0;
}
int UFWSCSICmd::Dev_SetEccMode(uint8_t) {
  return 0;
}
int UFWSCSICmd::Dev_SetParam4(uint8_t) {
  return 0;
}
int UFWSCSICmd::Dev_ReservedHook(void*) {
  return 0;
}
int UFWSCSICmd::Dev_SetFWSeed(uint32_t, uint32_t) {
  return 0;
}
int UFWSCSICmd::Dev_SetEccModeBySize(uint32_t) {
  return 0;
}
int UFWSCSICmd::Dev_PrepareAccess(uint32_t, uint32_t, uint32_t, int32_t, uint8_t) {
  return 0;
}

void UFWSCSICmd::LogFlashNotInDb(const uint8_t* id) {
  Log(1, "\"Flash not in DB %02X%02X%02X%02X%02X%02X%02X%02X\"\n", id[0], id[1], id[2], id[3], id[4], id[5], id[6],
      id[7]);
}

int UFWSCSICmd::InitFlashInfoBuf(const char* csvPath, const char* csvBuffer, uint32_t csvLength, int frameDivisor) {
  // A buffer of length 0 without a path counts as no source and falls back on the process-wide
  // database.
  MyFlashInfo* db = (csvBuffer && csvLength >= 1) || csvPath ? SetFlashDatabaseSource(csvPath, csvBuffer, csvLength)
                                                             : MyFlashInfo::Instance();
  uint8_t id[kFlashIdAreaBytes] = {};
  if (Dev_GetFlashID(id) != 0) {
    Log(1, "### Err: FlashGetID fail.\n");
    return 1;
  }
  if (LookUp(db, id) != 0) return 1;
  FH_Paramater& fh = *_FH;
  fh.ChannelNumber() = 1;
  // A divisor of 0 has no frame count: the identification fails instead of dividing.
  if (!UFW_CHECK(frameDivisor != 0)) return 1;
  // Integer division, narrowed to a byte: a 16K page gives 16 frames with divisor 1 and 8 with
  // divisor 2.
  fh.PageFrameCnt = static_cast<uint8_t>(fh.PageSizeK / frameDivisor);
  Log(1, "Parameter:\n");
  Log(1, "    Flash ID=%s/%02X%02X%02X%02X%02X%02X%02X%02X\n", fh.FlashName, id[0], id[1], id[2], id[3], id[4], id[5],
      id[6], id[7]);
  Log(1, "    FlhNumber=%u\n", fh.FlhNumber);
  Log(1, "    DieNumber=%u\n", fh.DieNumber);
  Log(1, "    Plane=%u\n", fh.Plane());
  Log(1, "    MaxBlock=%u\n", fh.MaxBlock());
  Log(1, "    Block_Per_Die=%u\n", fh.Block_Per_Die);
  Log(1, "    PagePerBlock=%u\n", fh.PagePerBlock);
  Log(1, "    PagePerBlockD3=%u\n", fh.PagePerBlockD3);
  Log(1, "    PageSizeK=%u\n", fh.PageSizeK);
  Log(1, "    PageSize=%u\n", fh.PageSize);
  Log(1, "    PageFrameCnt=%u\n", fh.PageFrameCnt);
  Log(1, "    ED3=%u\n", fh.ED3());
  Log(1, "    ECC=%u\n", fh.ECC);
  Log(1, "    Design=%02X\n", fh.Design());
  Log(1, "    bToggle=%02X\n", fh.bToggle());
  return 0;
}

int UFWSCSICmd::FindFlashInDB(const uint8_t* id) {
  // The lookup reads the slots of every chip enable: the ID stands in slot 0 of a zeroed area.
  uint8_t slots[kLookupSlotBytes] = {};
  std::memcpy(slots, id, 8);
  return LookUp(MyFlashInfo::Instance(), slots);
}

int UFWSCSICmd::LookUp(MyFlashInfo* db, const uint8_t* slots) {
  // A null database is handled like an unknown part: logged, result 1.
  if (!db || !db->GetParameter(slots, _FH.get(), kSettingsFile)) {
    LogFlashNotInDb(slots);
    return 1;
  }
  // The record has already been handed to the database by now, so after a result of 1 its contents
  // must not be relied on.
  if (_FH->RowValid() == 0) {
    Log(1, "error CSV\n");
    return 1;
  }
  return 0;
}

int UFWSCSICmd::_static_IdentifyNVMe(uint8_t driveNumber, uint8_t* buffer, uint32_t length, uint32_t type) {
  // Identify moves 4096 bytes: a shorter buffer is refused before anything is sent.
  if (!UFW_CHECK(length == kIdentifyBytes)) return 1;
  HANDLE h = _static_MyCreateHandle(driveNumber, true, UFWTypeKind(type) == UFW_KIND_MINIPORT_NVME);
  if (h == INVALID_HANDLE_VALUE) return 1;
  const uint8_t param[UFW_NVME_PARAM_BYTES] = {};
  const int r =
      _static_MyIssueNVMeCmdHandle(h, param, 0x06, UFW_NVME_FROM_DEVICE, buffer, kIdentifyBytes, 5, true, type);
  // Closed before the result is tested, so success and failure both release the handle.
  CloseDeviceHandle(h);
  if (r == 0) return 0;
  SLog("%s command fail\n", "UFWSCSICmd::_static_IdentifyNVMe");
  return 1;
}

void UFWSCSICmd::LogBytes(const uint8_t* buffer, int length) {
  Log(1, "\n");
  // Each further digit costs one leading dash, which keeps the title equally wide for lengths of
  // two, three and four digits.
  if (length < 100)
    Log(1, "-------------------------%d Byte---------------------\n", length);
  else if (length < 1000)
    Log(1, "------------------------%d Byte---------------------\n", length);
  else
    Log(1, "-----------------------%d Byte---------------------\n", length);
  // The dump's own column header, rows and closing line; the title above takes its first line.
  Log(1, "----- 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n");
  Log(1, "-----------------------------------------------------\n");
  LogBuffer(buffer, length, false);
  Log(1, "----------------------------------------------------\n");
}
