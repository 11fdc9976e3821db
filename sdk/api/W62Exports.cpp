// The exports only the W62 family answers and the library's unexported W62 entry points: one
// frame around a W62 body each, 100 for the other families.
#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/UdvExports.h"
#include "api/W62Entries.h"
#include "device/InfoPages.h"
#include "features/W62Device.h"

namespace {

// The frame: state and drive checks, the opening with the filter, then the body on a W62 drive.
template <typename Body>
UDV_RESULT w62Only(const char* name, uint8_t drive, Body&& body) {
  // The empty first lambda returns 0, so this frame adds no argument check of its own: pointers
  // and lengths reach the body as the caller gave them. Both the frame and the bodies capture by
  // reference, which holds only because they run before w62Only returns; a callable kept for later
  // would read dead arguments.
  return sdk::RunDeviceExport(
      name, drive, []() -> UDV_RESULT { return 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        // Both page buffers and the record pointer serve the opening alone. Nothing below reads
        // them, and a body that needs page data has to get it itself.
        uint8_t info[page::kPageBytes] = {};
        uint8_t defaultPage[page::kPageBytes] = {};
        DeviceRecord* record = nullptr;
        // The opening gets its own copy of the drive number. The body uses the one captured in the
        // entry point, so whatever OpenDevice leaves in opened does not reach it.
        uint8_t opened = drive;
        // A failed opening ends the call with its own code before the family is looked at: if
        // OpenDevice gives 21, the caller sees 21 and not 100, whatever the drive is.
        if (const int r = OpenDevice(opened, f, info, defaultPage, 1, nullptr, &record)) return r;
        // The flag comes from the library-wide state, not from the record just opened, so keep
        // this test after the opening. On another family the body is not run and the caller's
        // output stays untouched by it.
        if (!sdk::state().w62Family) return UDV_ERR_NOT_SUPPORTED;
        // The body receives neither f nor the pages, only the drive number and the caller's
        // arguments. Its int result goes back with its value unchanged.
        return static_cast<UDV_RESULT>(body());
      });
}

}  // namespace

// No length accompanies out here or in the other text and ID getters, so the caller must provide
// all the room the body writes.
UDV_RESULT WINAPI UDV_GetManufacturerName(uint8_t drive, uint8_t* out) {
  return w62Only("UDV_GetManufacturerName", drive, [&] { return W62_GetManufacturerName(drive, out); });
}
UDV_RESULT WINAPI UDV_GetModelNumber(uint8_t drive, uint8_t* out) {
  return w62Only("UDV_GetModelNumber", drive, [&] { return W62_GetModelNumber(drive, out); });
}
UDV_RESULT WINAPI UDV_GetPCIVID(uint8_t drive, uint8_t* out) {
  return w62Only("UDV_GetPCIVID", drive, [&] { return W62_GetPCIVID(drive, out); });
}
// The untouched bytes make the result a blend with the caller's memory; clear all 220 bytes first
// if old values must not show through.
UDV_RESULT WINAPI UDV_GetSMARTInfoDetail(uint8_t drive, UDV_SMARTInfoDetail* record) {
  return w62Only("UDV_GetSMARTInfoDetail", drive, [&] { return W62_GetSMARTInfoDetail(drive, record); });
}
UDV_RESULT WINAPI UDV_GetSSVID(uint8_t drive, uint8_t* out) {
  return w62Only("UDV_GetSSVID", drive, [&] { return W62_GetSSVID(drive, out); });
}
// This record has no size word: value0 fills its first eight bytes. The caller must therefore
// supply the full 52 bytes, of which 18-19 keep their old content.
UDV_RESULT WINAPI UDV_ReadSystemInfo(uint8_t drive, UDV_SystemInfo* record) {
  return w62Only("UDV_ReadSystemInfo", drive, [&] { return W62_ReadSystemInfo(drive, record); });
}
// The setters pass length on as given, without measuring text or looking for a terminator.
UDV_RESULT WINAPI UDV_SetInquiryVenderName(uint8_t drive, const char* text, uint32_t length) {
  return w62Only("UDV_SetInquiryVenderName", drive, [&] { return W62_SetInquiryVenderName(drive, text, length); });
}
UDV_RESULT WINAPI UDV_SetManufacturerName(uint8_t drive, const char* text, uint32_t length) {
  return w62Only("UDV_SetManufacturerName", drive, [&] { return W62_SetManufacturerName(drive, text, length); });
}
UDV_RESULT WINAPI UDV_SetModelNumber(uint8_t drive, const char* text, uint32_t length) {
  return w62Only("UDV_SetModelNumber", drive, [&] { return W62_SetModelNumber(drive, text, length); });
}
UDV_RESULT WINAPI UDV_SetPCIVID(uint8_t drive, const char* text, uint32_t length) {
  return w62Only("UDV_SetPCIVID", drive, [&] { return W62_SetPCIVID(drive, text, length); });
}
UDV_RESULT WINAPI UDV_SetSSVID(uint8_t drive, const char* text, uint32_t length) {
  return w62Only("UDV_SetSSVID", drive, [&] { return W62_SetSSVID(drive, text, length); });
}

// This body is W62_GetSMARTInfoDetail2, not the one behind UDV_GetSMARTInfoDetail. It takes the
// 579-byte record, so a 220-byte buffer will not do.
UDV_RESULT W62Entry_ReadPage19(uint8_t drive, W62Page19Record* record) {
  return w62Only("page 0x19", drive, [&] { return W62_GetSMARTInfoDetail2(drive, record); });
}
UDV_RESULT W62Entry_JumpISP(uint8_t drive, uint32_t mode) {
  return w62Only("ISP jump", drive, [&] { return W62_JumpISP(drive, mode); });
}
UDV_RESULT W62Entry_ReadCounters(uint8_t drive, uint64_t offset, uint64_t* out) {
  return w62Only("counters", drive, [&] { return W62_ReadCounters(drive, offset, out); });
}
UDV_RESULT W62Entry_ReadLogDirectory(uint8_t drive, W62LogDirectoryEntry* table) {
  return w62Only("log directory", drive, [&] { return W62_ReadLogDirectory(drive, table); });
}
UDV_RESULT W62Entry_ReadFlashIds(uint8_t drive, uint8_t* out) {
  return w62Only("flash ids", drive, [&] { return W62_ReadTable90(drive, out); });
}
UDV_RESULT W62Entry_SendCommand40(uint8_t drive, const uint8_t* record, uint32_t length, uint8_t* data) {
  return w62Only("command 0x40", drive, [&] { return W62_SendCommand40(drive, record, length, data); });
}
// The 224-byte copy lives in this call's frame, long enough for the body. Changes to it vanish on
// return, while writes to buffer land in the caller's memory.
UDV_RESULT W62Entry_SendParameterBlock(uint8_t drive, W62ParameterRecord record, uint32_t length, uint8_t* buffer) {
  return w62Only("parameter block", drive, [&] { return W62_SendParameterBlock(drive, record.bytes, length, buffer); });
}
UDV_RESULT W62Entry_ReadLog10(uint8_t drive, W62Log10Entry* table, uint32_t* size) {
  return w62Only("log 0x10", drive, [&] { return W62_ReadLog10(drive, table, size); });
}
UDV_RESULT W62Entry_ReadLog32(uint8_t drive, W62Log32Entry* table, uint32_t* size) {
  return w62Only("log 0x32", drive, [&] { return W62_ReadLog32(drive, table, size); });
}
UDV_RESULT W62Entry_ReadLog26(uint8_t drive, uint8_t* area, W62Log26Record* records) {
  return w62Only("log 0x26", drive, [&] { return W62_ReadLog26(drive, area, records); });
}
UDV_RESULT W62Entry_DumpMapping(uint8_t drive, uint8_t* mapping, W62VirtualBlock* virtualBlocks) {
  return w62Only("mapping dump", drive, [&] { return W62_DumpL2PBVBMapping(drive, mapping, virtualBlocks); });
}
UDV_RESULT W62Entry_SecureFirmwareUpdate(uint8_t drive, uint32_t mode) {
  return w62Only("secure update", drive, [&] { return W62_SecureFirmwareUpdate(drive, mode); });
}
UDV_RESULT W62Entry_ReadSecurityState(uint8_t drive, uint32_t* out) {
  return w62Only("security state", drive, [&] { return W62_ReadSecurityState(drive, out); });
}
UDV_RESULT W62Entry_Inquiry(uint8_t drive, uint32_t* out) {
  return w62Only("bridge INQUIRY", drive, [&] { return W62_Inquiry(drive, out); });
}
UDV_RESULT W62Entry_SendC7(uint8_t drive) {
  return w62Only("command 0xC7", drive, [&] { return W62_SendC7(drive); });
}
UDV_RESULT W62Entry_DumpDriveLog(uint8_t drive, uint32_t dumpType, uint32_t subType) {
  // Going through Guarded instead of w62Only leaves out this file's opening and family test, so
  // the 100 of the other entries does not arise in this wrapper.
  return sdk::Guarded("drive-log dump",
                      [&] { return static_cast<UDV_RESULT>(W62_DumpDriveLog(drive, dumpType, subType)); });
}
UDV_RESULT W62Entry_ChunkedCopy(uint8_t drive, uint32_t total, const uint8_t* source) {
  return w62Only("chunked copy", drive, [&] { return W62_ChunkedCopy(drive, total, source); });
}
UDV_RESULT W62Entry_ReadSystemTable(uint8_t drive, uint32_t* out) {
  return w62Only("system table", drive, [&] { return W62_ReadSystemTable(drive, out); });
}
UDV_RESULT W62Entry_Send03(uint8_t drive) {
  return w62Only("command 0x03", drive, [&] { return W62_Send03(drive); });
}
// The result is a 32-bit word, so out needs four bytes of room although the label speaks of a
// byte.
UDV_RESULT W62Entry_ReadIdentity(uint8_t drive, uint32_t* out) {
  return w62Only("identity byte read", drive, [&] { return W62_ReadIdentity(drive, out); });
}
// Only the low eight bits of a wider argument survive the conversion to flag: 256 arrives as 0 and
// 257 as 1.
UDV_RESULT W62Entry_WriteIdentity(uint8_t drive, uint8_t flag) {
  return w62Only("identity byte write", drive, [&] { return W62_WriteIdentity(drive, flag); });
}
// The offset comes last here, whereas W62Entry_ReadCounters takes it before the output pointer.
UDV_RESULT W62Entry_CommandA0(uint8_t drive, uint8_t* out, uint64_t offset) {
  return w62Only("command 0xA0", drive, [&] { return W62_CommandA0(drive, out, offset); });
}
