// The identity-string exports: the USB vendor and product ids, the USB manufacturer, product and
// serial strings and the INQUIRY texts of a drive. W35 and W62 drives go to their families'
// bodies; for the older family the export edits the INFO page it read when opening the drive and
// writes it back once.
#include <cctype>
#include <cstring>
#include <string>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/UdvExports.h"
#include "api/UdvRecords.h"
#include "device/InfoPages.h"
#include "features/W35Device.h"
#include "features/W62Device.h"

namespace {

// A row of the product-id table: the product id a drive of that controller and mode takes when
// its vendor id becomes the maker's own.
struct ProductIdRow {
  uint32_t controller;
  uint32_t mode;
  uint32_t pidHigh;
  uint32_t pidLow;
};

constexpr uint32_t kTableEnd = 1;

const ProductIdRow kProductIds[] = {
    {0x9383, 3, 0x70, 0x03},  {0x9383, 7, 0x70, 0x07},  {0x9383, 8, 0x70, 0x08},  {0x9383, 17, 0x70, 0x11},
    {0x9383, 21, 0x70, 0x15}, {0x9383, 28, 0x70, 0x1C}, {0x9383, 30, 0x70, 0x1E}, {0x9383, 255, 0x70, 0xFF},
    {0x9372, 3, 0x71, 0x03},  {0x9372, 7, 0x71, 0x07},  {0x9372, 8, 0x71, 0x08},  {0x9372, 17, 0x71, 0x11},
    {0x9372, 21, 0x71, 0x15}, {0x9372, 28, 0x71, 0x1C}, {0x9372, 30, 0x71, 0x1E}, {0x9372, 255, 0x71, 0xFF},
    {0x7871, 3, 0x72, 0x03},  {0x7871, 7, 0x72, 0x07},  {0x7871, 8, 0x72, 0x08},  {0x7871, 17, 0x72, 0x11},
    {0x7871, 21, 0x72, 0x15}, {0x7871, 28, 0x72, 0x1C}, {0x7871, 30, 0x72, 0x1E}, {0x7871, 255, 0x72, 0xFF},
    {0x9381, 3, 0x73, 0x03},  {0x9381, 7, 0x73, 0x07},  {0x9381, 8, 0x73, 0x08},  {0x9381, 17, 0x73, 0x11},
    {0x9381, 21, 0x73, 0x15}, {0x9381, 28, 0x73, 0x1C}, {0x9381, 30, 0x73, 0x1E}, {0x9381, 255, 0x73, 0xFF},
    {0x9385, 3, 0x74, 0x03},  {0x9385, 7, 0x74, 0x07},  {0x9385, 8, 0x74, 0x08},  {0x9385, 17, 0x74, 0x11},
    {0x9385, 21, 0x74, 0x15}, {0x9385, 28, 0x74, 0x1C}, {0x9385, 30, 0x74, 0x1E}, {0x9385, 255, 0x74, 0xFF},
    {0x9387, 3, 0x75, 0x03},  {0x9387, 7, 0x75, 0x07},  {0x9387, 8, 0x75, 0x08},  {0x9387, 17, 0x75, 0x11},
    {0x9387, 21, 0x75, 0x15}, {0x9387, 28, 0x75, 0x1C}, {0x9387, 30, 0x75, 0x1E}, {0x9387, 255, 0x75, 0xFF},
    {0x9390, 3, 0x76, 0x03},  {0x9390, 7, 0x76, 0x07},  {0x9390, 8, 0x76, 0x08},  {0x9390, 17, 0x76, 0x11},
    {0x9390, 21, 0x76, 0x15}, {0x9390, 28, 0x76, 0x1C}, {0x9390, 30, 0x76, 0x1E}, {0x9390, 255, 0x76, 0xFF},
    {0x9391, 3, 0x77, 0x03},  {0x9391, 21, 0x77, 0x15}, {kTableEnd, 0, 0, 0},
};

// Field widths of the INFO page and of the texts a length of 0 stands for.
constexpr uint32_t kUsbStringWidth = 24;
constexpr uint32_t kVendorWidth = 8;
constexpr uint32_t kProductWidth = 16;
constexpr uint32_t kRevisionWidth = 4;
constexpr uint32_t kSerialMax = 50;
// The manufacturer's second copy stops before the signature word at 196: the controller keeps
// that word in its configuration and the size writers refuse a page without it.
constexpr uint32_t kVendorCopyBytes = page::kSignature - page::kScsiVendor;

constexpr uint32_t kRecordSize = sizeof(UDV_DEVICE_STRING);

// A pair of characters as a byte, the way a base-16 conversion of "0x" and the pair reads it: a
// character that is no hexadecimal digit ends the number.
uint8_t hexPair(const char* two) {
  uint32_t value = 0;
  for (int i = 0; i < 2; ++i) {
    const unsigned char c = static_cast<unsigned char>(two[i]);
    if (!std::isxdigit(c)) break;
    value = value * 16 + static_cast<uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return static_cast<uint8_t>(value);
}

// A length of 0 stands for a text of spaces of the field's full width.
struct Text {
  Text(const char* text, uint32_t length, uint32_t width) : bytes(text), length(length) {
    if (length == 0) {
      blanks.assign(width, ' ');
      bytes = blanks.c_str();
      this->length = width;
    }
  }
  const char* bytes;
  uint32_t length;
  std::string blanks;
};

void putDescriptor(uint8_t* info, uint32_t header, uint32_t width, const char* text, uint32_t length) {
  std::memset(&info[header + 2], 0, width);
  info[header] = static_cast<uint8_t>(2 * length + 2);
  info[header + 1] = 0x03;
  std::memcpy(&info[header + 2], text, length);
}

void putPadded(uint8_t* info, uint32_t at, uint32_t width, const char* text, uint32_t length, uint8_t pad) {
  std::memset(&info[at], pad, width);
  std::memcpy(&info[at], text, length < width ? length : width);
}

// The serial descriptor: characters 0-11 in the even bytes from 98, 12-23 in the odd ones, the
// rest one byte each from 122.
void putSerial(uint8_t* info, const char* text, uint32_t length) {
  uint8_t s[52] = {};
  s[0] = static_cast<uint8_t>(2 * length + 2);
  s[1] = 0x03;
  for (uint32_t k = 0; k < length && k < 24; ++k) s[2 + 2 * (k % 12) + k / 12] = static_cast<uint8_t>(text[k]);
  for (uint32_t k = 24; k < length; ++k) s[26 + (k - 24)] = static_cast<uint8_t>(text[k]);
  std::memcpy(&info[page::kSerial], s, sizeof s);
}

void putVendorId(uint8_t* info, const char* text, bool copy) {
  info[page::kVid + 1] = hexPair(text);
  info[page::kVid] = hexPair(text + 2);
  if (copy) {
    info[page::kVidCopy + 1] = info[page::kVid + 1];
    info[page::kVidCopy] = info[page::kVid];
  }
}

// The opening every identity export shares, with the layout check where the export has one.
UDV_RESULT open(CSCSIFunction& f, uint8_t drive, OpenedPages& o, bool layout) {
  if (const UDV_RESULT r = OpenWithPages(f, drive, o)) return r;
  if (layout) {
    uint32_t count = 0;
    int32_t cdrom = -1, secure = -1, publicLun = -1;
    if (GetLunLayout(&f.session(), o.info[page::kMode], 0, &count, &cdrom, &secure, &publicLun) != 0)
      return UDV_ERR_NO_DEVICE;
  }
  return 0;
}

UDV_RESULT writeInfo(CSCSIFunction& f, const OpenedPages& o) {
  return f.session().commander.WriteInfoPage(o.info) == 0 ? UDV_OK : UDV_ERR_SET_STRING;
}

enum class Family { Older, W35, W62 };

Family family() {
  const sdk::LibraryState& s = sdk::state();
  if (s.olderFamily) return Family::Older;
  return s.w35Family ? Family::W35 : Family::W62;
}

using Body = int (*)(uint8_t, const char*, uint32_t);

// A text setter: the checks, the opening, the family's body (nullptr: the older-family path,
// kNotSupported: 100) or the page edit and its write.
const Body kOlderPath = nullptr;

template <typename Edit>
UDV_RESULT textSetter(const char* name, uint8_t drive, const char* text, uint32_t length, uint32_t max,
                      uint32_t blankWidth, bool layout, Body w35, Body w62, bool w62Refuses, Edit&& edit) {
  return sdk::RunDeviceExport(
      name, drive, [&]() -> UDV_RESULT { return !text || length > max ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = open(f, drive, o, layout)) return r;
        const Text t(text, length, blankWidth);
        const uint32_t n = blankWidth ? t.length : length;
        const char* bytes = blankWidth ? t.bytes : text;
        const Family fam = family();
        if (fam == Family::W35 && w35) return static_cast<UDV_RESULT>(w35(drive, bytes, n));
        if (fam == Family::W62 && w62Refuses) return UDV_ERR_NOT_SUPPORTED;
        if (fam == Family::W62 && w62) return static_cast<UDV_RESULT>(w62(drive, bytes, n));
        edit(o.info, bytes, n);
        return writeInfo(f, o);
      });
}

bool fourHexDigits(const char* text) {
  return text && IsValidHexText(text, 4) == 0;
}

}  // namespace

UDV_RESULT WINAPI UDV_SetPID(uint8_t drive, const char* text) {
  return sdk::RunDeviceExport(
      "UDV_SetPID", drive, [&]() -> UDV_RESULT { return fourHexDigits(text) ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = open(f, drive, o, true)) return r;
        if (family() == Family::W35) return static_cast<UDV_RESULT>(W35_SetPID(drive, text));
        if (family() == Family::W62) return static_cast<UDV_RESULT>(W62_SetPID(drive, text));
        // The maker's own vendor id goes with the product ids of its table only.
        if (page::le16(o.info, page::kVid) == kMakerVendorId) return UDV_ERR_SET_STRING;
        o.info[page::kPid + 1] = hexPair(text);
        o.info[page::kPid] = hexPair(text + 2);
        return writeInfo(f, o);
      });
}

UDV_RESULT WINAPI UDV_SetVID(uint8_t drive, const char* text) {
  return sdk::RunDeviceExport(
      "UDV_SetVID", drive, [&]() -> UDV_RESULT { return fourHexDigits(text) ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = open(f, drive, o, true)) return r;
        if (family() == Family::W35) return static_cast<UDV_RESULT>(W35_SetVID(drive, text));
        if (family() == Family::W62) return static_cast<UDV_RESULT>(W62_SetVID(drive, text));
        const uint32_t mode = o.info[page::kMode];
        putVendorId(o.info, text, false);
        if (page::le16(o.info, page::kVid) == kMakerVendorId) {
          const uint32_t controller = page::be16(o.defaultPage, page::kControllerCode);
          for (const ProductIdRow* row = kProductIds; row->controller != kTableEnd; ++row) {
            if (row->controller != controller || row->mode != mode) continue;
            o.info[page::kPid + 1] = static_cast<uint8_t>(row->pidHigh);
            o.info[page::kPid] = static_cast<uint8_t>(row->pidLow);
            break;
          }
        }
        return writeInfo(f, o);
      });
}

UDV_RESULT WINAPI UDV_SetVendorName(uint8_t drive, const char* text, uint32_t length) {
  return textSetter("UDV_SetVendorName", drive, text, length, kUsbStringWidth, kUsbStringWidth, true, W35_SetVendorName,
                    kOlderPath, false, [](uint8_t* info, const char* t, uint32_t n) {
                      putDescriptor(info, page::kManufacturer, kUsbStringWidth, t, n);
                      putPadded(info, page::kScsiVendor, kVendorCopyBytes, t, n, ' ');
                    });
}

UDV_RESULT WINAPI UDV_SetVendorInfo(uint8_t drive, const char* text, uint32_t length) {
  return textSetter(
      "UDV_SetVendorInfo", drive, text, length, kVendorWidth, kVendorWidth, true, W35_SetVendorInfo, kOlderPath, true,
      [](uint8_t* info, const char* t, uint32_t n) { putPadded(info, page::kScsiVendor, kVendorWidth, t, n, ' '); });
}

UDV_RESULT WINAPI UDV_SetProductionName(uint8_t drive, const char* text, uint32_t length) {
  return textSetter("UDV_SetProductionName", drive, text, length, kUsbStringWidth, kUsbStringWidth, true,
                    W35_SetProductionName, W62_SetProductionName, false, [](uint8_t* info, const char* t, uint32_t n) {
                      putDescriptor(info, page::kProductName, kUsbStringWidth, t, n);
                    });
}

UDV_RESULT WINAPI UDV_SetProductInfo(uint8_t drive, const char* text, uint32_t length) {
  return textSetter("UDV_SetProductInfo", drive, text, length, kProductWidth, kProductWidth, true, W35_SetProductInfo,
                    W62_SetProductInfo, false, [](uint8_t* info, const char* t, uint32_t n) {
                      putPadded(info, page::kScsiProduct, kProductWidth, t, n, ' ');
                    });
}

UDV_RESULT WINAPI UDV_SetInquiryRevision(uint8_t drive, const char* text, uint32_t length) {
  return textSetter("UDV_SetInquiryRevision", drive, text, length, kRevisionWidth, 0, true, W35_SetInquiryRevision,
                    W62_SetInquiryRevision, false, [](uint8_t* info, const char* t, uint32_t n) {
                      putPadded(info, page::kScsiRevision, kRevisionWidth, t, n, 0);
                    });
}

UDV_RESULT WINAPI UDV_SetSerialNumber(uint8_t drive, const char* text, uint32_t length) {
  return textSetter("UDV_SetSerialNumber", drive, text, length, kSerialMax, 0, false, W35_SetSerialNumber,
                    W62_SetSerialNumber, false, putSerial);
}

UDV_RESULT WINAPI UDV_GetInquiryRevision(uint8_t drive, uint8_t* out) {
  return sdk::RunDeviceExport(
      "UDV_GetInquiryRevision", drive, [&]() -> UDV_RESULT { return out ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = open(f, drive, o, false)) return r;
        if (family() == Family::W62) {
          uint8_t revision[kRevisionWidth] = {};
          const int r = W62_GetInquiryRevision(drive, revision);
          if (r == 0) std::memcpy(out, revision, kRevisionWidth);
          return static_cast<UDV_RESULT>(r);
        }
        std::memcpy(out, &o.info[page::kScsiRevision], kRevisionWidth);
        return UDV_OK;
      });
}

namespace {

// The fields of the update record: flag byte, first text byte, the bytes the text may use in
// the record (it is measured there and never past the record's end) and its longest text.
struct RecordField {
  uint32_t flag;
  uint32_t at;
  uint32_t room;
  uint32_t max;
};
constexpr RecordField kVidField = {4, 5, 5, 4};
constexpr RecordField kPidField = {10, 11, 5, 4};
constexpr RecordField kSerialField = {16, 17, kSerialMax + 1, kSerialMax};  // may run into later fields
constexpr RecordField kManufacturerField = {52, 53, 25, kUsbStringWidth};
constexpr RecordField kProductField = {78, 79, 25, kUsbStringWidth};
constexpr RecordField kVendorField = {104, 105, 9, kVendorWidth};
constexpr RecordField kInquiryProductField = {114, 115, 17, kProductWidth};

uint32_t measure(const uint8_t* record, const RecordField& field) {
  const uint32_t room = field.at + field.room <= kRecordSize ? field.room : kRecordSize - field.at;
  return static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(record + field.at), room));
}

const char* textOf(const uint8_t* record, const RecordField& field) {
  return reinterpret_cast<const char*>(record + field.at);
}

bool startsWithNoCase(const char* text, uint32_t length, const char* prefix) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(prefix));
  if (length < n) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

UDV_RESULT checkRecord(const UDV_DEVICE_STRING* record) {
  if (!record) return UDV_ERR_INVALID_PARAMETER;
  const uint8_t* b = record->bytes;
  uint32_t size = 0;
  std::memcpy(&size, b, sizeof size);
  if (size != kRecordSize) return UDV_ERR_INVALID_PARAMETER;
  for (const RecordField* field : {&kVidField, &kPidField}) {
    const uint32_t n = measure(b, *field);
    if (n && IsValidHexText(textOf(b, *field), n) != 0) return UDV_ERR_INVALID_PARAMETER;
  }
  // These vendor ids are refused whether or not the record asks to set one; the same value in
  // lower-case digits is the same id.
  const uint32_t vidLength = measure(b, kVidField);
  if (startsWithNoCase(textOf(b, kVidField), vidLength, "F1D0") ||
      startsWithNoCase(textOf(b, kVidField), vidLength, "F1D1"))
    return UDV_ERR_INVALID_PARAMETER;
  return 0;
}

// The older family's edit of the flagged fields; 20 before anything is written when a text is too
// long.
UDV_RESULT updateOlder(CSCSIFunction& f, OpenedPages& o, const uint8_t* b) {
  bool applied = false;
  auto field = [&](const RecordField& fd, uint32_t* length) {
    if (!b[fd.flag]) return false;
    *length = measure(b, fd);
    if (*length > fd.max) sdk::Raise(UDV_ERR_INVALID_PARAMETER);
    applied = true;
    return true;
  };
  uint32_t n = 0;
  if (field(kVidField, &n)) putVendorId(o.info, textOf(b, kVidField), true);
  if (field(kPidField, &n)) {
    o.info[page::kPid + 1] = hexPair(textOf(b, kPidField));
    o.info[page::kPid] = hexPair(textOf(b, kPidField) + 2);
  }
  if (b[kSerialField.flag] && measure(b, kSerialField) > 0 && field(kSerialField, &n))
    putSerial(o.info, textOf(b, kSerialField), n);
  if (field(kManufacturerField, &n))
    putDescriptor(o.info, page::kManufacturer, kUsbStringWidth, textOf(b, kManufacturerField), n);
  if (field(kProductField, &n)) putDescriptor(o.info, page::kProductName, kUsbStringWidth, textOf(b, kProductField), n);
  if (field(kVendorField, &n)) putPadded(o.info, page::kScsiVendor, kVendorWidth, textOf(b, kVendorField), n, ' ');
  if (field(kInquiryProductField, &n))
    putPadded(o.info, page::kScsiProduct, kProductWidth, textOf(b, kInquiryProductField), n, ' ');
  return applied ? writeInfo(f, o) : UDV_OK;
}

}  // namespace

UDV_RESULT WINAPI UDV_UpdateDeviceString(uint8_t drive, const UDV_DEVICE_STRING* record) {
  return sdk::RunDeviceExport(
      "UDV_UpdateDeviceString", drive, [&]() { return checkRecord(record); },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = open(f, drive, o, false)) return r;
        if (family() == Family::W35) return static_cast<UDV_RESULT>(W35_UpdateDeviceString(drive, record));
        if (family() == Family::W62) return static_cast<UDV_RESULT>(W62_UpdateDeviceString(drive, record));
        return updateOlder(f, o, record->bytes);
      });
}
