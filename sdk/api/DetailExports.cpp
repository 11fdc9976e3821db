// The device detail exports: the allocation unit, the raw flash identification, the smallest
// per-die figure, the controller and flash texts of the advanced-information record and the USB
// link figures.
#include <cstdio>
#include <cstring>

#include "api/DeviceOpen.h"
#include "api/DetailRecords.h"
#include "api/ExportFrame.h"
#include "api/UdvExports.h"
#include "api/UdvRecords.h"
#include "device/Discovery.h"
#include "device/InfoPages.h"
#include "features/W62Device.h"

namespace {

constexpr uint32_t kReplyBytes = 512;
constexpr uint32_t kAdvancedReplyBytes = 4096;
constexpr uint32_t kMaxDies = 263;  // the last figure that still lies inside a 528-byte page
// In the form GetLowestDieInfo computes: first version byte times 10000 plus the second times 100.
constexpr uint32_t kOldestVersion = 71000;
constexpr uint32_t kOldestDate = 20100712;
constexpr uint32_t kAdvancedControllerCode = 455;
constexpr uint32_t kAdvancedVersion = 410;

// Clears the whole 33-byte slot first, so nothing the caller left there survives behind a short
// text. Longer texts are cut to 32 characters and the closing zero.
void putText(uint8_t* record, uint32_t at, const char* text) {
  std::memset(record + at, 0, kAdvancedTextBytes);
  std::snprintf(reinterpret_cast<char*>(record + at), kAdvancedTextBytes, "%s", text);
}

}  // namespace

// The caller's value is written only after the unit was read, so a failure leaves it as it was.
UDV_RESULT WINAPI UDV_GetUnitSize(uint8_t drive, uint32_t* unitSize) {
  return sdk::RunDeviceExport(
      "UDV_GetUnitSize", drive, [&]() -> UDV_RESULT { return unitSize ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = OpenWithPages(f, drive, o)) return r;
        uint8_t rd[page::kPageBytes] = {};
        uint32_t unit = 0;
        if (GetUnitSize(f, &unit, rd, sizeof rd) != 0) return UDV_ERR_COMMAND_FAILED;
        // Keeps the page just read in the listed record too, so the current list holds the fresh
        // copy after this call.
        if (o.listed) std::memcpy(o.listed->rdPage, rd, sizeof o.listed->rdPage);
        *unitSize = unit;
        return UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_Get_Flash_ID(uint8_t drive, uint8_t* buffer, int32_t length) {
  return sdk::RunDeviceExport(
      "UDV_Get_Flash_ID", drive,
      [&]() -> UDV_RESULT { return !buffer || length < 4 || length > 32 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        uint8_t d = drive;
        // Opened with the filter on but without page buffers: only the family flags this sets are
        // needed, and they must be set before the state is read below.
        if (const int r = OpenDevice(d, f, nullptr, nullptr, 1, nullptr, nullptr)) return static_cast<UDV_RESULT>(r);
        const sdk::LibraryState& s = sdk::state();
        // The bridge family has no flash identification command: zeros would pass for the
        // drive's answer.
        if (!s.olderFamily && !s.w35Family) return UDV_ERR_NOT_SUPPORTED;
        uint8_t reply[kReplyBytes] = {};
        CSCSICommander& c = f.session().commander;
        // The two families answer to different commands, yet both replies are handed out raw from
        // their first byte.
        const int r = s.olderFamily ? c.ReadFlashId(0, reply) : c.ReadFlashInfo90(reply);
        if (r != 0) return UDV_ERR_COMMAND_FAILED;
        std::memcpy(buffer, reply, static_cast<size_t>(length));
        return UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_GetLowestDieInfo(uint8_t drive, uint32_t* value) {
  return sdk::RunDeviceExport(
      "UDV_GetLowestDieInfo", drive, [&]() -> UDV_RESULT { return value ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = OpenWithPages(f, drive, o)) return r;
        uint32_t count = 0;
        int32_t cdrom = -1, secure = -1, publicLun = -1;
        // Only success matters here; the layout figures are not used further on.
        if (GetLunLayout(&f.session(), o.info[page::kMode], 0, &count, &cdrom, &secure, &publicLun) != 0)
          return UDV_ERR_NO_DEVICE;
        const uint8_t* p = o.defaultPage;
        // The third version byte does not count. Bytes 7 and 10 give 71000, the oldest version
        // accepted; date bytes 10, 7 and 12 give 20100712, the oldest date.
        const uint32_t version = p[page::kFirmwareVersion] * 10000u + p[page::kFirmwareVersion + 1] * 100u;
        const uint32_t date =
            (p[page::kFirmwareDate] + 2000u) * 10000u + p[page::kFirmwareDate + 1] * 100u + p[page::kFirmwareDate + 2];
        // Both must be recent enough. A drive OpenDevice recognises from INQUIRY alone leaves the
        // page zero, which makes version 0 and date 20000000, so it is turned away here.
        if (version < kOldestVersion || date < kOldestDate) return UDV_ERR_NO_DEVICE;
        uint8_t di[page::kPageBytes] = {};
        if (f.session().commander.ReadDiPage(di) != 0) return UDV_ERR_COMMAND_FAILED;
        const uint32_t dies = page::le16(di, page::kDiDieCount);
        // Figures past the page would be read from beyond it: such a page describes no die table.
        if (dies > kMaxDies) return UDV_ERR_COMMAND_FAILED;
        // Above any 16-bit figure, so the first one read replaces it. With a die count of zero it
        // stays and becomes the answer.
        uint32_t lowest = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < dies; ++i) {
          // Figures are two bytes each from offset 2. The largest index allowed, 262, reads bytes
          // 526 and 527, the last two of the page.
          const uint32_t figure = page::le16(di, 2 + 2 * i);
          if (figure < lowest) lowest = figure;
        }
        *value = lowest;
        return UDV_OK;
      });
}

// The caller marks the record by putting 204 in its first four bytes. Six texts of 33 bytes follow
// from offset 4 and end at 202, leaving the last two bytes for the flash figure and the LUN byte.
UDV_RESULT WINAPI UDV_GetDeviceAdvancedInfo(uint8_t drive, uint8_t* record) {
  return sdk::RunDeviceExport(
      "UDV_GetDeviceAdvancedInfo", drive,
      [&]() -> UDV_RESULT {
        uint32_t size = 0;
        if (record) std::memcpy(&size, record, sizeof size);
        return !record || size != kAdvancedInfoSize ? UDV_ERR_INVALID_PARAMETER : 0;
      },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = OpenWithPages(f, drive, o)) return r;
        const bool w35 = sdk::state().w35Family != 0;
        const uint8_t* p = o.defaultPage;
        char version[kAdvancedTextBytes] = {};
        // Version bytes are shown in hex: 0x07, 0x10, 0x00 reads "07.10.00". This holds for every
        // family but W35, whose text replaces it below.
        std::snprintf(version, sizeof version, "%02X.%02X.%02X", p[page::kFirmwareVersion],
                      p[page::kFirmwareVersion + 1], p[page::kFirmwareVersion + 2]);
        CSCSICommander& c = f.session().commander;
        if (w35) {
          uint8_t advanced[kAdvancedReplyBytes] = {};
          if (c.ReadAdvancedInfo(advanced) != 0) return UDV_ERR_COMMAND_FAILED;
          const uint8_t* v = advanced + kAdvancedVersion;
          // Eight characters from the advanced reply behind a leading space. A zero byte among
          // them ends the text early, because putText copies it as a string.
          std::snprintf(version, sizeof version, " %c%c%c%c%c%c%c%c", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        }
        char date[kAdvancedTextBytes] = {};
        // Date bytes are shown in decimal, so 10, 7 and 12 give "2010-07-12".
        std::snprintf(date, sizeof date, "20%02d-%02d-%02d", p[page::kFirmwareDate], p[page::kFirmwareDate + 1],
                      p[page::kFirmwareDate + 2]);
        char name[kAdvancedTextBytes] = {};
        // W35 keeps this byte at a place of its own; elsewhere it is the low byte of the
        // big-endian controller code, so a low byte of 0x18 gives "9362-18".
        std::snprintf(name, sizeof name, "9362-%02X", p[w35 ? kAdvancedControllerCode : page::kControllerCode + 1]);
        putText(record, kAdvancedController, name);
        putText(record, kAdvancedFirmware, version);
        putText(record, kAdvancedDate, date);

        char maker[kFlashTextBytes + 1] = {}, id[kFlashTextBytes + 1] = {}, cell[kFlashTextBytes + 1] = {},
                                     iface[kFlashTextBytes + 1] = {};
        uint8_t figure = 0;
        // Fails after the first three texts are already in the record, so its contents count only
        // when the call returns UDV_OK.
        if (DecodeFlashId(c, maker, id, cell, iface, &figure, nullptr) != 0) return UDV_ERR_COMMAND_FAILED;
        record[kAdvancedFlashFigure] = figure;
        record[kAdvancedLun] = p[page::kLun];
        putText(record, kAdvancedMaker, maker);
        putText(record, kAdvancedCell, cell);
        putText(record, kAdvancedFlashId, id);
        return UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_GetUSBSpeed(uint8_t drive, UDV_USBSpeed* speed) {
  return sdk::RunDeviceExport(
      "UDV_GetUSBSpeed", drive,
      [&]() -> UDV_RESULT {
        if (!speed || speed->size != sizeof(UDV_USBSpeed)) return UDV_ERR_INVALID_PARAMETER;
        // Cleared in the parameter check, before the drive is opened, so a later failure leaves
        // zeros and not old figures. The size must be put back because the clearing wipes it.
        std::memset(speed, 0, sizeof *speed);
        speed->size = sizeof(UDV_USBSpeed);
        return UDV_OK;
      },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = OpenWithPages(f, drive, o)) return r;
        // The flag is fresh from OpenWithPages. This family goes through its own function, which
        // takes the drive and not the opened session.
        if (sdk::state().w62Family) return static_cast<UDV_RESULT>(W62_GetUSBSpeed(drive, speed));
        uint8_t p[page::kPageBytes] = {};
        if (f.session().commander.ReadInfoPage("", p) != 0) return UDV_ERR_COMMAND_FAILED;
        // Sets this one field; the others keep the zeros from the check.
        speed->linkCode = p[page::kLinkCode];
        return UDV_OK;
      });
}
