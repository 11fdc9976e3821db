#include "features/W35Device.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

constexpr uint32_t kTableBytes = 6144;
constexpr uint32_t kStatisticsBytes = 4096;
constexpr uint32_t kStatisticsEntry = 16;
constexpr uint32_t kAdvancedBytes = 4096;
constexpr uint32_t kSystemPageBytes = 4096;
constexpr uint32_t kAttemptLimit = 6;

// Identity table fields.
constexpr uint32_t kSerialShort = 6;   // first 20 characters
constexpr uint32_t kUserSectors = 76;  // 8 LE: the drive's user sectors, both areas together
constexpr uint32_t kProductionPlain = 34;
constexpr uint32_t kVid = 1032;  // 2 LE
constexpr uint32_t kPid = 1034;  // 2 LE
constexpr uint32_t kVendorNameLength = 1068;
constexpr uint32_t kVendorName = 1070;
constexpr uint32_t kProductionDescriptor = 1094;
constexpr uint32_t kProductionName = 1096;
constexpr uint32_t kSerialLength = 1120;
constexpr uint32_t kSerial = 1122;
constexpr uint32_t kProductInfo = 1180;
constexpr uint32_t kTableMode = 1196;
constexpr uint32_t kVendorInfo = 1200;
constexpr uint32_t kRevision = 1208;

// Widths of the texts.
constexpr uint32_t kNameWidth = 24;
constexpr uint32_t kVendorInfoWidth = 8;
constexpr uint32_t kProductInfoWidth = 16;
constexpr uint32_t kRevisionWidth = 4;
constexpr uint32_t kSerialWidth = 50;

// Statistics ids.
constexpr uint16_t kEraseLimitId = 0x0710;
constexpr uint16_t kEraseAverageId = 0x020A;
constexpr uint16_t kSpareId = 0x0717;  // its low 16 bits only

constexpr uint32_t kDefaultPageByte455 = 455;

// The opening every body shares: the drive argument, a session bound to the listed drive and its
// INFO and default pages read.
int openDrive(uint8_t drive, CSCSIFunction& f, DeviceRecord** record, uint8_t* info = nullptr,
              uint8_t* defaultPage = nullptr) {
  if (!sdk::state().indexMode && !sdk::IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  uint8_t d = drive;
  return OpenSession(d, f, info, defaultPage, 1, nullptr, record);
}

struct Roles {
  uint32_t count = 0;
  int32_t cdrom = -1, secure = -1, publicLun = -1;
};

int layoutOf(CSCSIFunction& f, uint32_t mode, Roles& roles) {
  return GetLunLayout(&f.session(), mode, 0, &roles.count, &roles.cdrom, &roles.secure, &roles.publicLun) == 0
             ? 0
             : UDV_ERR_NO_DEVICE;
}

// Calls `entry(id, value)` for each of the table's 256 entries in order.
void forEachStatistic(const uint8_t* table, const std::function<void(uint16_t, uint64_t)>& entry) {
  for (uint32_t at = 0; at + kStatisticsEntry <= kStatisticsBytes; at += kStatisticsEntry) {
    const uint16_t id = static_cast<uint16_t>(page::le16(table, at + 2));
    const uint64_t value = page::le32(table, at + 8) | (uint64_t(page::le32(table, at + 12)) << 32);
    entry(id, value);
  }
}

// The health bodies' frame: the opening and the statistics table, then `body` with the table.
int withStatistics(uint8_t drive, const std::function<int(CSCSIFunction&, const uint8_t*)>& body) {
  try {
    CSCSIFunction f;
    if (const int r = openDrive(drive, f, nullptr)) return r;
    std::vector<uint8_t> table(kStatisticsBytes, 0);
    if (f.session().commander.ReadHealthPage(table.data()) != 0) return UDV_ERR_COMMAND_FAILED;
    return body(f, table.data());
  } catch (int raised) {
    return raised;
  }
}

// Remaining life in percent of the erase-count average against its limit, 0 to 100. A limit of 0
// or an average beyond it leaves no life; nothing converts a value out of range.
uint32_t lifePercent(uint32_t average, uint32_t limit) {
  if (limit == 0 || average >= limit) return 0;
  const float used = static_cast<float>(average) / static_cast<float>(limit);
  const float life = (1.0f - used) * 100.0f;
  if (!(life > 0.0f)) return 0;
  return life >= 100.0f ? 100u : static_cast<uint32_t>(life);
}

void putText(uint8_t* table, uint32_t at, const char* text, uint32_t length) {
  if (length) std::memcpy(&table[at], text, length);
}

// Hides or shows the secure LUN again so that the drive re-enumerates with its new table: status
// byte 3 (read before the table was written) tells which; any other value sends nothing.
int reEnumerate(CSCSIFunction& f, uint8_t shown) {
  CDeviceSession& session = f.session();
  if (shown != 0 && shown != 1) return 0;
  session.commander.SynchronizeCache();
  if (shown == 0) {
    if (session.commander.DetachMediaW35() != 0) return UDV_ERR_MEDIA_DETACH;
  } else if (session.commander.AttachMediaW35() != 0) {
    return UDV_ERR_LOGIN_REJECTED;
  }
  uint8_t sense[32] = {};
  session.WaitReady(1, sense, sizeof sense, 30, 300);
  return 0;
}

// The 512-byte sectors the LUN of `role` presents: 1 when the record knows no letter for it, 2
// when it does not answer, else 0 with the count.
int presentedSectors(CSCSIFunction& f, const DeviceRecord& record, int32_t role, uint64_t* sectors) {
  if (role < 0 || static_cast<uint32_t>(role) >= DeviceRecord::kMaxLuns ||
      record.lunLetters[role] == DeviceRecord::kNoLetter)
    return 1;
  CDeviceSession& session = f.session();
  session.SetTarget(record.lunLetters[role], nullptr, sdk::state().indexMode);
  uint64_t count = 0;
  uint16_t block = 0;
  if (session.ReadCapacities(&count, &block, 0) != 0) return 2;
  *sectors = count * (block / 512);
  return 0;
}

}  // namespace

int W35AreaTotal(CSCSIFunction& f, const DeviceRecord& record, int32_t publicLun, int32_t secureLun,
                 SecureShown secureShown, const uint64_t* publicSectors, uint64_t* total) {
  // What the HID road reads for any page is the INFO page: no total to take from it.
  if (sdk::state().hidMode) return UDV_ERR_HIDDEN_SIZE;
  uint64_t value = 0;
  if (GetRdPageValue64(f, &value, nullptr) != 0) return UDV_ERR_HIDDEN_SIZE;
  // The flash bounds the total whatever the LUNs show: the identity table holds the drive's user
  // sectors, which both areas share. A secure area that no LUN presents (hidden, or one LUN that
  // shows the public area now) is judged by it alone.
  {
    std::vector<uint8_t> table(kTableBytes, 0);
    if (f.session().commander.ReadStringTable(table.data()) != 0) return UDV_ERR_COMMAND_FAILED;
    const uint64_t userSectors =
        page::le32(table.data(), kUserSectors) | (uint64_t(page::le32(table.data(), kUserSectors + 4)) << 32);
    if (value > userSectors) return UDV_ERR_HIDDEN_SIZE;
  }
  // A public area beyond the total does not add up: the secure size would wrap.
  if (publicSectors && *publicSectors > value) return UDV_ERR_HIDDEN_SIZE;
  // A LUN that shows both areas in turn shows only one of them.
  if (publicLun != secureLun) {
    uint64_t shownPublic = 0, shownSecure = 0;
    int publicAnswer = 1, secureAnswer = 1;
    if (publicLun >= 0) {
      publicAnswer = presentedSectors(f, record, publicLun, &shownPublic);
      if (publicAnswer == 2) return UDV_ERR_COMMAND_FAILED;
      if (publicAnswer == 0 && publicSectors && *publicSectors > shownPublic) return UDV_ERR_HIDDEN_SIZE;
    }
    if (secureLun >= 0 && secureShown != SecureShown::No) {
      secureAnswer = presentedSectors(f, record, secureLun, &shownSecure);
      if (secureAnswer == 2 && secureShown == SecureShown::Yes) return UDV_ERR_COMMAND_FAILED;
    }
    if (secureAnswer == 0) {
      // The secure area is the rest of the total: within its LUN where the public area is known,
      // else the two areas together within the two LUNs.
      if (publicSectors) {
        if (value - *publicSectors > shownSecure) return UDV_ERR_HIDDEN_SIZE;
      } else if (publicAnswer == 0 && value > shownPublic + shownSecure) {
        return UDV_ERR_HIDDEN_SIZE;
      }
    }
  }
  *total = value;
  return 0;
}

namespace {

enum class ModeFrom { Record, Table, None };

// One setter's edit of the identity table: `change` (which may refuse the table) and where the
// mode that decides the re-enumeration comes from.
struct TableEdit {
  ModeFrom modeFrom;
  std::function<int(uint8_t*)> change;
};

// The setters' frame: open, layout, the table read, every edit in turn, one write-back and one
// re-enumeration, so that a drive takes all the edits of a call or none of them.
int applyEdits(uint8_t drive, const std::vector<TableEdit>& edits) {
  try {
    CSCSIFunction f;
    DeviceRecord* record = nullptr;
    if (const int r = openDrive(drive, f, &record)) return r;
    Roles roles;
    if (const int r = layoutOf(f, record->mode, roles)) return r;
    std::vector<uint8_t> table(kTableBytes, 0);
    if (f.session().commander.ReadStringTable(table.data()) != 0) return UDV_ERR_SET_STRING;
    for (const TableEdit& e : edits)
      if (const int r = e.change(table.data())) return r;
    bool presentAgain = false;
    for (const TableEdit& e : edits) {
      const uint32_t mode = e.modeFrom == ModeFrom::Table ? table[kTableMode] : record->mode;
      if (e.modeFrom != ModeFrom::None && mode != 3) presentAgain = true;
    }
    // The status the re-enumeration acts on is read before the table is written: a drive that
    // cannot tell it refuses the change with its old identity, rather than failing with the new
    // one already written.
    uint8_t st[8] = {};
    if (presentAgain &&
        f.session().commander.GetStatusW35(&st[0], &st[1], &st[2], &st[3], &st[4], &st[5], &st[6], &st[7]) != 0)
      return UDV_ERR_COMMAND_FAILED;
    if (f.session().commander.WriteStringPage(table.data()) != 0) return UDV_ERR_SET_STRING;
    if (!presentAgain) return 0;
    return reEnumerate(f, st[3]);
  } catch (int raised) {
    return raised;
  }
}

// One setter: `before` (checks that need no command), then its edit.
int updateTable(uint8_t drive, ModeFrom modeFrom, const std::function<int()>& before,
                const std::function<int(uint8_t*)>& change) {
  if (!sdk::state().indexMode && !sdk::IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  if (const int r = before()) return r;
  return applyEdits(drive, {{modeFrom, change}});
}

int noCheck() {
  return 0;
}

// A text setter's checks: a text within its width (length 0: `blankWidth` blanks instead).
int textSetter(uint8_t drive, const char* text, uint32_t length, uint32_t width, uint32_t blankWidth,
               const std::function<void(uint8_t*, const char*, uint32_t)>& change) {
  static const char kBlanks[] = "                        ";
  if (length > width) return UDV_ERR_INVALID_PARAMETER;
  if (length && !text) return UDV_ERR_INVALID_PARAMETER;
  if (length == 0 && blankWidth) {
    text = kBlanks;
    length = blankWidth;
  }
  return updateTable(drive, ModeFrom::Record, noCheck, [=](uint8_t* t) {
    change(t, text, length);
    return 0;
  });
}

// A text of the update record, measured within its field: above `limit` characters gives -1.
int64_t measured(const UDV_DEVICE_STRING* record, uint32_t at, uint32_t limit) {
  const uint32_t room = static_cast<uint32_t>(sizeof record->bytes) - at;
  const char* text = reinterpret_cast<const char*>(&record->bytes[at]);
  const size_t n = strnlen(text, room < limit + 1 ? room : limit + 1);
  return n > limit ? -1 : static_cast<int64_t>(n);
}

}  // namespace

int W35_GetSMARTInfo(uint8_t drive, UDV_SMARTInfo* info) {
  if (!info) return UDV_ERR_INVALID_PARAMETER;
  return withStatistics(drive, [&](CSCSIFunction& f, const uint8_t* table) {
    // Statistic ids and the words they fill (the record is packed: written by offset).
    static const struct {
      uint16_t id;
      size_t at;
    } kWords[] = {
        {0x0E03, offsetof(UDV_SMARTInfo, totalBlocks)},
        {0x0300, offsetof(UDV_SMARTInfo, badBlocks)},
        {0x0301, offsetof(UDV_SMARTInfo, initialBad)},
        {0x0302, offsetof(UDV_SMARTInfo, grownBad)},
        {kSpareId, offsetof(UDV_SMARTInfo, minimumSpare)},
        {0x0206, offsetof(UDV_SMARTInfo, eraseSum)},
        {kEraseAverageId, offsetof(UDV_SMARTInfo, eraseAverage)},
        {0x020D, offsetof(UDV_SMARTInfo, eraseMinimum)},
        {0x0208, offsetof(UDV_SMARTInfo, eraseMaximum)},
        {kEraseLimitId, offsetof(UDV_SMARTInfo, eraseLimit)},
    };
    uint8_t* words = reinterpret_cast<uint8_t*>(info);
    forEachStatistic(table, [&](uint16_t id, uint64_t value) {
      for (const auto& w : kWords) {
        if (w.id != id) continue;
        const uint32_t v = id == kSpareId ? static_cast<uint16_t>(value) : static_cast<uint32_t>(value);
        std::memcpy(words + w.at, &v, sizeof v);
      }
    });
    info->goodBlocks = info->totalBlocks - info->badBlocks;
    info->lifePercent = lifePercent(info->eraseAverage, info->eraseLimit);
    uint8_t flash[512] = {};
    if (f.session().commander.ReadFlashInfo90(flash) != 0) return static_cast<int>(UDV_ERR_COMMAND_FAILED);
    info->flashInfo = page::be32(flash, 76);
    uint8_t rd[page::kPageBytes] = {};
    if (f.session().commander.ReadInfoPage("RD", rd) != 0) return static_cast<int>(UDV_ERR_COMMAND_FAILED);
    info->rdHealth = rd[page::kRdHealth];
    return 0;
  });
}

int W35_GetSMARTInfoExtended(uint8_t drive, UDV_SMARTInfoExtended* info) {
  if (!info) return UDV_ERR_INVALID_PARAMETER;
  return withStatistics(drive, [&](CSCSIFunction&, const uint8_t* table) {
    forEachStatistic(table, [&](uint16_t id, uint64_t value) {
      switch (id) {
        case 0x0607:
          info->value4 = static_cast<uint32_t>(value);
          break;
        case 0x0712:
          info->flag8 = static_cast<uint8_t>(value);
          break;
        case 0x0501:
          info->value9 = static_cast<uint16_t>(value);
          break;
        case 0xF017:
          info->value11 = static_cast<uint16_t>(value);
          break;
        case 0x0400:
          info->value19 = value / 2048;
          break;
        case 0x0410:
          info->value27 = value / 2048;
          break;
        default:
          break;
      }
    });
    return 0;
  });
}

int W35_GetDeviceInfo(uint8_t drive, UDV_DEVICE_INFO* out) {
  if (!sdk::state().indexMode && !sdk::IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  if (!out || out->size != kDeviceInfoSize) return UDV_ERR_INVALID_PARAMETER;
  std::memset(out, 0, sizeof *out);
  out->size = kDeviceInfoSize;
  try {
    CSCSIFunction f;
    CDeviceSession& session = f.session();
    uint8_t info[page::kPageBytes] = {};
    uint8_t d[page::kPageBytes] = {};
    DeviceRecord* record = nullptr;
    if (const int r = openDrive(drive, f, &record, info, d)) return r;
    Roles roles;
    if (const int r = layoutOf(f, record->mode, roles)) return r;
    out->mode = record->mode;

    session.strings.Clear();
    std::vector<uint8_t> table(kTableBytes, 0);
    if (session.commander.ReadStringTable(table.data()) != 0) return UDV_ERR_SET_STRING;
    LoadStringsFromInfoW35(session, table.data());

    if (session.commander.ReadInfoPage("", d) != 0) return UDV_ERR_COMMAND_FAILED;
    out->firmwareCode = static_cast<uint16_t>(page::be16(d, page::kFirmwareCode));
    // Over HID the commander reads the INFO page whatever page it names, and does not reach the
    // advanced information: the RD page is neither read nor kept, the area behind the public one
    // (which only its total measures) is not reported, and the firmware text stays the identity
    // table's.
    const bool hid = sdk::state().hidMode != 0;
    if (!hid) {
      uint8_t rd[page::kPageBytes] = {};
      if (session.commander.ReadInfoPage("RD", rd) != 0) return UDV_ERR_COMMAND_FAILED;
      std::memcpy(record->rdPage, rd, sizeof record->rdPage);
    }
    uint8_t st[8] = {};
    if (session.commander.GetStatusW35(&st[0], &st[1], &st[2], &st[3], &st[4], &st[5], &st[6], &st[7]) != 0)
      return UDV_ERR_COMMAND_FAILED;
    const uint64_t publicSectors =
        roles.publicLun >= 0 ? uint64_t(page::le16(info, page::kW35AreaSize)) * 0x800000u : 0;
    uint64_t total = 0;
    if (!hid) {
      if (const int r = W35AreaTotal(f, *record, roles.publicLun, roles.secure,
                                     st[3] == 1 ? SecureShown::Yes : SecureShown::No, &publicSectors, &total))
        return r;
      session.SetTarget(drive, nullptr, sdk::state().indexMode);
    }

    out->passwordSet = st[0] == 1 ? 1 : 0;
    out->unlocked = out->passwordSet && st[3] == 1 ? 1 : 0;
    out->attemptLimit = kAttemptLimit;
    if (out->passwordSet) out->attemptCounter = st[2];

    const CDevString& s = session.strings;
    std::memcpy(out->serial, s.serial, strnlen(s.serial, 128));
    std::memcpy(out->manufacturer, s.manufacturer, 24);
    std::memcpy(out->product, s.productName, 24);
    std::memcpy(out->scsiVendor, s.vendor, 8);
    std::memcpy(out->scsiProduct, s.product, 16);
    std::memcpy(out->scsiRevision, s.revision, 4);
    std::memcpy(out->firmware, s.firmware, 10);
    std::memcpy(out->vid, s.vid, 5);
    std::memcpy(out->pid, s.pid, 5);

    if (!hid) {
      std::vector<uint8_t> advanced(kAdvancedBytes, 0);
      if (session.commander.ReadAdvancedInfo(advanced.data()) != 0) return UDV_ERR_COMMAND_FAILED;
      std::memset(out->firmware, 0, sizeof out->firmware);
      std::memcpy(out->firmware, &advanced[410], 8);
    }
    out->controllerCode = uint32_t(d[page::kControllerCode]) * 256 + d[kDefaultPageByte455];
    out->publicSectors = publicSectors;
    out->secureSectors = roles.secure >= 0 && !hid ? total - publicSectors : 0;
    return 0;
  } catch (int raised) {
    return raised;
  }
}

int W35_SetPID(uint8_t drive, const char* text) {
  return updateTable(drive, ModeFrom::Record, noCheck, [=](uint8_t* t) {
    if (page::le16(t, kVid) == kMakerVendorId) return static_cast<int>(UDV_ERR_SET_STRING);
    if (IsValidHexText(text, 4) != 0) return static_cast<int>(UDV_ERR_INVALID_PARAMETER);
    t[kPid + 1] = identity::hexByte(text);
    t[kPid] = identity::hexByte(text + 2);
    return 0;
  });
}

int W35_SetVID(uint8_t drive, const char* text) {
  return updateTable(
      drive, ModeFrom::Table,
      [&] { return IsValidHexText(text, 4) == 0 ? 0 : static_cast<int>(UDV_ERR_INVALID_PARAMETER); },
      [=](uint8_t* t) {
        t[kVid + 1] = identity::hexByte(text);
        t[kVid] = identity::hexByte(text + 2);
        return 0;
      });
}

int W35_SetVendorName(uint8_t drive, const char* text, uint32_t length) {
  return textSetter(drive, text, length, kNameWidth, kNameWidth, [](uint8_t* t, const char* s, uint32_t n) {
    std::memset(&t[kVendorName], 0, kNameWidth);
    t[kVendorNameLength] = static_cast<uint8_t>(n);
    putText(t, kVendorName, s, n);
  });
}

int W35_SetVendorInfo(uint8_t drive, const char* text, uint32_t length) {
  return textSetter(drive, text, length, kVendorInfoWidth, kVendorInfoWidth, [](uint8_t* t, const char* s, uint32_t n) {
    std::memset(&t[kVendorInfo], ' ', kVendorInfoWidth);
    putText(t, kVendorInfo, s, n);
  });
}

int W35_SetProductionName(uint8_t drive, const char* text, uint32_t length) {
  return textSetter(drive, text, length, kNameWidth, kNameWidth, [](uint8_t* t, const char* s, uint32_t n) {
    std::memset(&t[kProductionName], 0, kNameWidth);
    t[kProductionDescriptor] = static_cast<uint8_t>(2 * n + 2);
    t[kProductionDescriptor + 1] = 3;
    putText(t, kProductionName, s, n);
    std::memset(&t[kProductionPlain], 0, kNameWidth);
    putText(t, kProductionPlain, s, n);
  });
}

int W35_SetProductInfo(uint8_t drive, const char* text, uint32_t length) {
  return textSetter(drive, text, length, kProductInfoWidth, kProductInfoWidth,
                    [](uint8_t* t, const char* s, uint32_t n) {
                      std::memset(&t[kProductInfo], ' ', kProductInfoWidth);
                      putText(t, kProductInfo, s, n);
                    });
}

int W35_SetInquiryRevision(uint8_t drive, const char* text, uint32_t length) {
  return textSetter(drive, text, length, kRevisionWidth, 0, [](uint8_t* t, const char* s, uint32_t n) {
    std::memset(&t[kRevision], 0, kRevisionWidth);
    putText(t, kRevision, s, n);
  });
}

int W35_SetSerialNumber(uint8_t drive, const char* text, uint32_t length) {
  if (length > kSerialWidth || (length && !text)) return UDV_ERR_INVALID_PARAMETER;
  return updateTable(drive, ModeFrom::None, noCheck, [=](uint8_t* t) {
    std::memset(&t[kSerialLength], 0, kSerialWidth + 2);
    std::memset(&t[kSerialShort], 0, 20);
    t[kSerialLength] = static_cast<uint8_t>(length);
    putText(t, kSerial, text, length);
    putText(t, kSerialShort, text, length < 20 ? length : 20);
    return 0;
  });
}

int W35_UpdateDeviceString(uint8_t drive, const UDV_DEVICE_STRING* record) {
  if (!record) return UDV_ERR_INVALID_PARAMETER;
  const uint8_t* b = record->bytes;
  const char* text = reinterpret_cast<const char*>(b);
  struct Text {
    uint32_t flag, at, limit;
    int (*set)(uint8_t, const char*, uint32_t);
  };
  static const Text kTexts[] = {
      {52, 53, kNameWidth, W35_SetVendorName},     {104, 105, kVendorInfoWidth, W35_SetVendorInfo},
      {78, 79, kNameWidth, W35_SetProductionName}, {114, 115, kProductInfoWidth, W35_SetProductInfo},
      {16, 17, kSerialWidth, W35_SetSerialNumber},
  };
  // Every flagged text is measured within the record before anything is sent.
  int64_t lengths[5] = {};
  for (size_t i = 0; i < 5; ++i) {
    if (!b[kTexts[i].flag]) continue;
    const uint32_t limit = kTexts[i].limit;
    // The serial may run into the fields after its own, up to its 50 characters.
    lengths[i] = kTexts[i].flag == 16 ? static_cast<int64_t>(strnlen(text + 17, kSerialWidth))
                                      : measured(record, kTexts[i].at, limit);
    if (lengths[i] < 0) return UDV_ERR_INVALID_PARAMETER;
  }
  if (b[10] && W35_SetPID(drive, text + 11) != 0) return UDV_ERR_SET_STRING;
  if (b[4] && W35_SetVID(drive, text + 5) != 0) return UDV_ERR_SET_STRING;
  for (size_t i = 0; i < 5; ++i) {
    if (!b[kTexts[i].flag]) continue;
    if (kTexts[i].set(drive, text + kTexts[i].at, static_cast<uint32_t>(lengths[i])) != 0) return UDV_ERR_SET_STRING;
  }
  return 0;
}

namespace {

int systemPage(uint8_t drive, bool rewrite) {
  try {
    CSCSIFunction f;
    if (const int r = openDrive(drive, f, nullptr)) return r;
    CNvmepassCommand tunnel;
    std::vector<uint8_t> page(kSystemPageBytes, 0);
    if (tunnel.SendKey(drive) != 0) return UDV_ERR_COMMAND_FAILED;
    if (tunnel.Read80(drive, page.data(), kSystemPageBytes) != 0) return UDV_ERR_COMMAND_FAILED;
    if (rewrite && tunnel.Write32(drive, page.data(), kSystemPageBytes) != 0) return UDV_ERR_COMMAND_FAILED;
    return 0;
  } catch (int raised) {
    return raised;
  }
}

}  // namespace

int W35_ReadSystemPage(uint8_t drive) {
  return systemPage(drive, false);
}

int W35_RewriteSystemPage(uint8_t drive) {
  return systemPage(drive, true);
}
