#include "features/W62Device.h"

#include <cstring>
#include <functional>
#include <vector>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/LibraryState.h"
#include "api/UdvResult.h"
#include "device/InfoPages.h"
#include "features/IdentityText.h"
#include "features/ScsiFunction.h"
#include "transport/NvmeTunnel.h"

namespace {

constexpr uint32_t kIdentityBytes = 8192;
constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kFlashIdBytes = 512;

// Identity page fields.
constexpr uint32_t kModelNumber = 34;
constexpr uint32_t kModelWidth = 40;
constexpr uint32_t kPciVid = 1024;
constexpr uint32_t kSsvid = 1026;
constexpr uint32_t kUsbVid = 5128;
constexpr uint32_t kUsbPid = 5130;
constexpr uint32_t kProductionLength = 5135;
constexpr uint32_t kSerialLength = 5136;
constexpr uint32_t kManufacturer = 5138;
constexpr uint32_t kProductForm1 = 5162;
constexpr uint32_t kSerial = 5186;
constexpr uint32_t kScsiProduct = 5244;
constexpr uint32_t kScsiVendor = 5260;
constexpr uint32_t kScsiRevision = 5268;
constexpr uint32_t kProductionName = 5358;
constexpr uint32_t kNameWidth = 24;
constexpr uint32_t kWideName = 30;
constexpr uint32_t kScsiProductWidth = 16;
constexpr uint32_t kSerialWidth = 50;

// System page fields.
constexpr uint32_t kFirmwareText = 410;
constexpr uint32_t kIcVersion = 411;
constexpr uint32_t kUsbLink = 2724;

using Body = std::function<int(CSCSIFunction&, DeviceRecord&, CNvmeAdapter&, uint8_t shortForm)>;

// The flow every body runs in: the drive argument, the opening, the layout where asked, the
// adapter in the record's form and the tunnel key; then the body's commands.
int flow(uint8_t drive, bool layout, const Body& body) {
  if (!sdk::state().indexMode && !sdk::IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  try {
    CSCSIFunction f;
    DeviceRecord* record = nullptr;
    uint8_t d = drive;
    if (const int r = OpenDeviceW62(d, f, &record)) return r;
    if (layout && GetLunLayout(&f.session(), record->mode, 0, nullptr, nullptr, nullptr, nullptr) != 0)
      return UDV_ERR_NO_DEVICE;
    CNvmeAdapter adapter;
    const uint8_t shortForm = record->bridge;
    if (adapter.SendKey(drive, shortForm) != 0) return UDV_ERR_COMMAND_FAILED;
    return body(f, *record, adapter, shortForm);
  } catch (int raised) {
    return raised;
  }
}

uint64_t le(const uint8_t* page, uint32_t at, int32_t n) {
  return CNvmeAdapter::ReadLittleEndian(page, at, n);
}

void put(uint8_t* out, uint32_t width, uint64_t v) {
  for (uint32_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the identity page, lets `change` alter it and writes it back.
int rewriteIdentity(uint8_t drive, bool layout, const std::function<int()>& beforeRead,
                    const std::function<int(uint8_t*)>& change) {
  return flow(drive, layout, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    if (const int r = beforeRead()) return r;
    std::vector<uint8_t> page(kIdentityBytes, 0);
    if (a.ReadB1(drive, page.data(), kIdentityBytes, sf) != 0) return static_cast<int>(UDV_ERR_COMMAND_FAILED);
    if (const int r = change(page.data())) return r;
    return a.Write32(drive, page.data(), kIdentityBytes, sf) == 0 ? 0 : static_cast<int>(UDV_ERR_SET_STRING);
  });
}

int none() {
  return 0;
}

int hexRule(const char* text) {
  return IsValidHexText(text, 4) == 0 ? 0 : static_cast<int>(UDV_ERR_INVALID_PARAMETER);
}

// Characters 0-1 to the high byte, 2-3 to the low byte of a little-endian identifier.
void putIdentifier(uint8_t* page, uint32_t at, const char* text) {
  page[at + 1] = identity::hexByte(text);
  page[at] = identity::hexByte(text + 2);
}

// Clears a field and puts `length` bytes of the text at its start.
void putField(uint8_t* page, uint32_t at, uint32_t width, uint8_t fill, const char* text, uint32_t length) {
  std::memset(&page[at], fill, width);
  if (length) std::memcpy(&page[at], text, length);
}

int readPage(uint8_t drive, CNvmeAdapter& a, uint8_t sf, uint32_t sub, std::vector<uint8_t>& page) {
  page.assign(sub == 0xB1 ? kIdentityBytes : kPageBytes, 0);
  int r = 0;
  switch (sub) {
    case 0xB1:
      r = a.ReadB1(drive, page.data(), kIdentityBytes, sf);
      break;
    case 0x80:
      r = a.Read80(drive, page.data(), kPageBytes, sf);
      break;
    case 0x89:
      r = a.Read89(drive, page.data(), kPageBytes, sf);
      break;
    default:
      r = a.Read19(drive, page.data(), kPageBytes, sf);
      break;
  }
  return r == 0 ? 0 : static_cast<int>(UDV_ERR_COMMAND_FAILED);
}

int getter(uint8_t drive, uint8_t* out, uint32_t at, uint32_t n) {
  if (!out) return UDV_ERR_INVALID_PARAMETER;
  return flow(drive, false, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> page;
    if (const int r = readPage(drive, a, sf, 0xB1, page)) return r;
    std::memcpy(out, &page[at], n);
    return 0;
  });
}

// The setters whose width follows the identity form: `length` bytes and blanks to the width.
int formSetter(uint8_t drive, const char* text, uint32_t length, bool product) {
  if (length && !text) return UDV_ERR_INVALID_PARAMETER;
  if (!sdk::state().indexMode && !sdk::IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  uint8_t table[kFlashIdBytes] = {};
  uint32_t width = 0, at = 0;
  return rewriteIdentity(
      drive, true,
      [&] {
        if (const int r = W62_ReadTable90(drive, table)) return r;
        const int form = W62IdentityForm(table);
        if (product) {
          // Outside form 1 the product text is the SCSI product field; the vendor and revision
          // after it are not the product's.
          width = form == 1 ? kNameWidth : kScsiProductWidth;
          at = form == 1 ? kProductForm1 : kScsiProduct;
        } else {
          width = form == 1 ? kNameWidth : kWideName;
          at = kManufacturer;
        }
        return length > width ? static_cast<int>(UDV_ERR_INVALID_PARAMETER) : 0;
      },
      [&](uint8_t* page) {
        putField(page, at, width, ' ', text, length);
        return 0;
      });
}

}  // namespace

int W62RunFlow(uint8_t drive, const W62FlowBody& body) {
  return flow(drive, false, body);
}

int W62IdentityForm(const uint8_t* b) {
  if (b[0] == 0x89 || b[0] == 0x2C) return 0;
  const bool d3 = b[0] == 0xD3 && b[1] == 0x0C && b[2] == 0x42 && b[3] == 0xEE && (b[4] == 0x3C || b[4] == 0x30);
  const bool e3 = b[0] == 0xE3 && b[1] == 0x8D && b[2] == 0x42 && b[3] == 0xEE && (b[4] == 0x3C || b[4] == 0x30);
  const bool f3 = b[0] == 0xF3 && b[1] == 0x8E && b[2] == 0x42 && b[3] == 0xEE && b[4] == 0x3C;
  if (d3 || e3 || f3) return 0;
  if (b[0] == 0x98 || b[0] == 0x45) return 1;
  if ((b[4] & 0x07) == 5) return 1;
  if ((b[4] & 0x0F) == 6) return 2;
  return 0;
}

int W62_ReadTable90(uint8_t drive, uint8_t* out) {
  if (!out) return UDV_ERR_INVALID_PARAMETER;
  return flow(drive, false, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    uint8_t table[kFlashIdBytes] = {};
    std::memset(out, 0, 8);
    if (a.Read90(drive, table, kFlashIdBytes, sf) != 0) return static_cast<int>(UDV_ERR_COMMAND_FAILED);
    for (uint32_t entry = 0; entry < kFlashIdBytes / 8; ++entry) std::memcpy(out + 8 * entry, table + 8 * entry, 8);
    return 0;
  });
}

int W62_GetDeviceInfo(uint8_t drive, UDV_DEVICE_INFO* out) {
  if (!out || out->size != kDeviceInfoSize) return UDV_ERR_INVALID_PARAMETER;
  std::memset(out, 0, sizeof *out);
  out->size = kDeviceInfoSize;
  if (!sdk::state().indexMode && !sdk::IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  try {
    CSCSIFunction f;
    CDeviceSession& session = f.session();
    DeviceRecord* record = nullptr;
    uint8_t d = drive;
    if (const int r = OpenDeviceW62(d, f, &record)) return r;
    uint32_t count = 0;
    int32_t cdrom = -1, secure = -1, publicLun = -1;
    if (GetLunLayout(&session, record->mode, 0, &count, &cdrom, &secure, &publicLun) != 0) return UDV_ERR_NO_DEVICE;
    out->mode = record->mode;
    session.strings.Clear();
    CNvmeAdapter a;
    const uint8_t sf = record->bridge;
    if (a.SendKey(drive, sf) != 0) return UDV_ERR_COMMAND_FAILED;
    std::vector<uint8_t> identityPage, system;
    if (const int r = readPage(drive, a, sf, 0xB1, identityPage)) return r;
    if (const int r = readPage(drive, a, sf, 0x80, system)) return r;
    uint8_t table[kFlashIdBytes] = {};
    if (const int r = W62_ReadTable90(drive, table)) return r;
    LoadStringsFromInfoW62(session, identityPage.data(), system.data(), W62IdentityForm(table));
    // A whole answer may still hold nothing a drive has: its size must fit what the same LUN
    // presents through the short form, before it is reported.
    uint64_t last = 0;
    uint32_t block = 0;
    if (GetCapacityLastLba(f, &last, &block) != 0) return UDV_ERR_HIDDEN_SIZE;
    if (CheckLastLbaWithinCapacity10(f, last, block) != 0) return UDV_ERR_HIDDEN_SIZE;

    const CDevString& s = session.strings;
    std::snprintf(out->vid, sizeof out->vid, "%02X%02X", identityPage[kUsbVid + 1], identityPage[kUsbVid]);
    std::snprintf(out->pid, sizeof out->pid, "%02X%02X", identityPage[kUsbPid + 1], identityPage[kUsbPid]);
    std::memcpy(out->serial, s.serial, strnlen(s.serial, sizeof s.serial - 1));
    std::memcpy(out->manufacturer, s.manufacturer, 24);
    std::memcpy(out->product, s.productName, 24);
    std::memcpy(out->scsiVendor, s.vendor, 8);
    std::memcpy(out->scsiProduct, s.product, 16);
    std::memcpy(out->scsiRevision, s.revision, 4);
    std::memcpy(out->firmware, &system[kFirmwareText], 8);
    out->publicSectors = publicLun >= 0 ? last : 0;
    out->controllerCode = system[kIcVersion] == 'L' ? page::kW62Controller : 0;
    return 0;
  } catch (int raised) {
    return raised;
  }
}

int W62_GetSMARTInfoDetail(uint8_t drive, UDV_SMARTInfoDetail* record) {
  if (!record) return UDV_ERR_INVALID_PARAMETER;
  return flow(drive, false, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> health, p19;
    if (const int r = readPage(drive, a, sf, 0x89, health)) return r;
    if (const int r = readPage(drive, a, sf, 0x19, p19)) return r;
    struct Field {
      uint16_t at;
      uint8_t width;
      bool fromHealth;
      uint16_t source;
      uint8_t sourceWidth;
    };
    static const Field kFields[] = {
        {8, 8, true, 16, 8},      {16, 8, false, 1152, 8},  {24, 8, true, 59, 8},     {32, 4, true, 75, 4},
        {36, 4, true, 83, 4},     {40, 2, false, 1060, 4},  {48, 4, true, 91, 4},     {54, 2, false, 1072, 2},
        {64, 4, false, 1088, 2},  {68, 4, false, 1090, 2},  {72, 4, false, 1092, 2},  {76, 4, false, 1094, 2},
        {80, 4, true, 95, 4},     {88, 8, false, 1168, 8},  {96, 8, false, 1040, 4},  {104, 2, false, 1078, 2},
        {112, 8, false, 1096, 8}, {120, 4, false, 1906, 2}, {124, 4, false, 1908, 2}, {128, 4, false, 1100, 2},
        {132, 4, false, 1102, 2}, {136, 4, false, 1180, 4}, {140, 4, true, 139, 4},   {144, 4, false, 1176, 4},
        {148, 4, false, 1048, 4}, {156, 4, false, 1044, 4}, {160, 4, true, 167, 4},   {164, 4, false, 1052, 4},
        {168, 8, false, 1136, 8}, {176, 8, false, 1144, 8}, {192, 2, true, 48, 2},    {196, 4, false, 1116, 4},
        {200, 4, false, 1052, 4}, {204, 4, false, 1121, 1}, {208, 8, false, 1152, 8}, {216, 4, false, 1104, 4},
    };
    for (const Field& f : kFields) {
      const std::vector<uint8_t>& source = f.fromHealth ? health : p19;
      put(&record->bytes[f.at], f.width, le(source.data(), f.source, f.sourceWidth));
    }
    uint64_t flags = 0;
    for (uint32_t bit = 0; bit < 4; ++bit)
      if (p19[1078 + bit] == 1) flags |= 1ull << bit;
    put(&record->bytes[56], 8, flags);
    return 0;
  });
}

int W62_GetSMARTInfoDetail2(uint8_t drive, W62Page19Record* record) {
  if (!record) return UDV_ERR_INVALID_PARAMETER;
  return flow(drive, false, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> p19;
    if (const int r = readPage(drive, a, sf, 0x19, p19)) return r;
    // Record ranges and the page bytes they copy, little-endian values kept as they stand.
    static const uint16_t kCopies[][3] = {
        {0, 0, 2},     {2, 2, 2},       {4, 4, 8},     {12, 12, 20},   {32, 32, 8},    {40, 40, 16},   {56, 56, 8},
        {64, 64, 30},  {94, 94, 30},    {128, 124, 8}, {136, 132, 8},  {144, 256, 30}, {174, 286, 30}, {204, 316, 2},
        {206, 318, 2}, {208, 320, 4},   {212, 512, 2}, {214, 514, 2},  {216, 516, 40}, {256, 556, 8},  {264, 564, 4},
        {268, 568, 4}, {272, 572, 256}, {528, 828, 8}, {536, 836, 16}, {552, 852, 8},  {560, 860, 8},  {568, 868, 2},
        {570, 912, 2}, {572, 914, 2},   {574, 916, 2}, {576, 918, 2},  {578, 920, 1},
    };
    for (const auto& c : kCopies) std::memcpy(&record->bytes[c[0]], &p19[c[1]], c[2]);
    return 0;
  });
}

int W62_ReadSystemInfo(uint8_t drive, UDV_SystemInfo* record) {
  if (!record) return UDV_ERR_INVALID_PARAMETER;
  return flow(drive, false, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> sys;
    if (const int r = readPage(drive, a, sf, 0x80, sys)) return r;
    const uint32_t dies = sys[14];
    const uint32_t planes = sys[15];
    // A page without these counts describes no flash: nothing to divide by.
    if (dies == 0 || planes == 0) return static_cast<int>(UDV_ERR_COMMAND_FAILED);
    const uint32_t blocksPerDie = static_cast<uint32_t>(le(sys.data(), 10, 2)) / dies;
    record->value0 = le(sys.data(), 470, 8);
    record->value8 = static_cast<uint32_t>(le(sys.data(), 462, 2));
    record->value12 = static_cast<uint32_t>(le(sys.data(), 466, 4));
    record->value16 = static_cast<uint16_t>(le(sys.data(), 458, 4));
    record->planes = planes;
    record->diesPerCe = dies;
    record->blocksPerDie = blocksPerDie;
    record->channels = sys[1];
    record->count2 = sys[2];
    record->ceCount = sys[0];
    record->pagesPerBlockBy15 = static_cast<uint32_t>(le(sys.data(), 8, 2)) / 15;
    record->blocksPerPlane = blocksPerDie / planes;
    return 0;
  });
}

int W62_GetUSBSpeed(uint8_t drive, UDV_USBSpeed* record) {
  if (!record) return UDV_ERR_INVALID_PARAMETER;
  return flow(drive, false, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> sys;
    if (const int r = readPage(drive, a, sf, 0x80, sys)) return r;
    const uint32_t w = static_cast<uint32_t>(le(sys.data(), kUsbLink, 2));
    record->mode = w & 0x07;
    record->bit3 = (w >> 3) & 0x01;
    record->lanes = (w >> 4) & 0x03;
    record->linkCode = (w >> 6) & 0x0F;
    record->rate = (w >> 10) & 0x3F;
    return 0;
  });
}

int W62_SetPID(uint8_t drive, const char* text) {
  return rewriteIdentity(drive, true, none, [&](uint8_t* page) {
    if (const int r = hexRule(text)) return r;
    putIdentifier(page, kUsbPid, text);
    return 0;
  });
}

int W62_SetVID(uint8_t drive, const char* text) {
  return rewriteIdentity(
      drive, true, [&] { return hexRule(text); },
      [&](uint8_t* page) {
        putIdentifier(page, kUsbVid, text);
        return 0;
      });
}

namespace {

int pciIdentifier(uint8_t drive, const char* text, uint32_t length, uint32_t at) {
  if (length == 0 || !text) return UDV_ERR_INVALID_PARAMETER;
  return rewriteIdentity(
      drive, true, [&] { return hexRule(text); },
      [&](uint8_t* page) {
        putIdentifier(page, at, text);
        return 0;
      });
}

// A text of at most `width` characters (checked before the page is read).
int textSetter(uint8_t drive, bool layout, const char* text, uint32_t length, uint32_t width,
               const std::function<void(uint8_t*, const char*, uint32_t)>& change) {
  if (length && !text) return UDV_ERR_INVALID_PARAMETER;
  return rewriteIdentity(
      drive, layout, [&] { return length > width ? static_cast<int>(UDV_ERR_INVALID_PARAMETER) : 0; },
      [&](uint8_t* page) {
        change(page, text, length);
        return 0;
      });
}

}  // namespace

int W62_SetPCIVID(uint8_t drive, const char* text, uint32_t length) {
  return pciIdentifier(drive, text, length, kPciVid);
}

int W62_SetSSVID(uint8_t drive, const char* text, uint32_t length) {
  return pciIdentifier(drive, text, length, kSsvid);
}

int W62_SetProductionName(uint8_t drive, const char* text, uint32_t length) {
  static const char kBlanks[] = "                        ";
  if (length == 0) {
    text = kBlanks;
    length = kNameWidth;
  }
  return textSetter(drive, true, text, length, kNameWidth, [](uint8_t* page, const char* t, uint32_t n) {
    putField(page, kProductionName, kNameWidth, 0, t, n);
    page[kProductionLength] = static_cast<uint8_t>(n);
  });
}

int W62_SetProductInfo(uint8_t drive, const char* text, uint32_t length) {
  return formSetter(drive, text, length, true);
}

int W62_SetManufacturerName(uint8_t drive, const char* text, uint32_t length) {
  return formSetter(drive, text, length, false);
}

int W62_SetSerialNumber(uint8_t drive, const char* text, uint32_t length) {
  return textSetter(drive, true, text, length, kSerialWidth, [](uint8_t* page, const char* t, uint32_t n) {
    putField(page, kSerial, kSerialWidth, 0, t, n);
    page[kSerialLength] = static_cast<uint8_t>(n);
  });
}

int W62_SetModelNumber(uint8_t drive, const char* text, uint32_t length) {
  if (length == 0 || !text) return UDV_ERR_INVALID_PARAMETER;
  return textSetter(drive, true, text, length, kModelWidth, [](uint8_t* page, const char* t, uint32_t n) {
    putField(page, kModelNumber, kModelWidth, 0, t, n);
  });
}

int W62_SetInquiryVenderName(uint8_t drive, const char* text, uint32_t length) {
  if (length > 8 || (length && !text)) return UDV_ERR_INVALID_PARAMETER;
  return textSetter(drive, false, text, length, 8,
                    [](uint8_t* page, const char* t, uint32_t n) { putField(page, kScsiVendor, 8, 0, t, n); });
}

int W62_SetInquiryRevision(uint8_t drive, const char* text, uint32_t length) {
  if (length > 4 || (length && !text)) return UDV_ERR_INVALID_PARAMETER;
  return textSetter(drive, false, text, length, 4,
                    [](uint8_t* page, const char* t, uint32_t n) { putField(page, kScsiRevision, 4, 0, t, n); });
}

int W62_GetPCIVID(uint8_t drive, uint8_t* out) {
  return getter(drive, out, kPciVid, 2);
}
int W62_GetSSVID(uint8_t drive, uint8_t* out) {
  return getter(drive, out, kSsvid, 2);
}
int W62_GetModelNumber(uint8_t drive, uint8_t* out) {
  return getter(drive, out, kModelNumber, kModelWidth);
}
int W62_GetManufacturerName(uint8_t drive, uint8_t* out) {
  return getter(drive, out, kManufacturer, kNameWidth);
}
int W62_GetInquiryRevision(uint8_t drive, uint8_t* out) {
  return getter(drive, out, kScsiRevision, 4);
}

int W62_UpdateDeviceString(uint8_t drive, const UDV_DEVICE_STRING* record) {
  if (!record) return UDV_ERR_INVALID_PARAMETER;
  const uint8_t* b = record->bytes;
  const char* text = reinterpret_cast<const char*>(b);
  constexpr uint32_t kEnd = sizeof record->bytes;
  // Each text ends at its terminating zero, its field's end or, for the serial, 50 characters;
  // nothing past the record is read.
  auto length = [&](uint32_t at, uint32_t fieldEnd) {
    return static_cast<uint32_t>(strnlen(text + at, (fieldEnd < kEnd ? fieldEnd : kEnd) - at));
  };
  struct Step {
    uint32_t flag, at, end;
    int (*set)(uint8_t, const char*, uint32_t);
  };
  static const Step kSteps[] = {
      {78, 79, 114, W62_SetProductionName},
      {114, 115, 132, W62_SetProductInfo},
      {16, 17, 17 + kSerialWidth, W62_SetSerialNumber},
      {132, 133, 150, W62_SetPCIVID},
      {150, 151, 168, W62_SetSSVID},
      {168, 169, kEnd, W62_SetModelNumber},
  };
  if (b[10] && W62_SetPID(drive, text + 11) != 0) return UDV_ERR_SET_STRING;
  if (b[4] && W62_SetVID(drive, text + 5) != 0) return UDV_ERR_SET_STRING;
  for (const Step& s : kSteps)
    if (b[s.flag] && s.set(drive, text + s.at, length(s.at, s.end)) != 0) return UDV_ERR_SET_STRING;
  return 0;
}
