/*
 * Ties a drive argument to its entry in the current device list and gets the caller's session
 * ready for commands. The openers share two steps in fixed order: bind finds the entry and
 * attaches a copy to the session, then aim points the session at the drive or the HID path.
 * OpenDevice goes on to choose the controller family, from INQUIRY texts first and from the pages
 * otherwise, and stores it in the shared library state, where exports read it afterwards. The
 * other openers leave the family alone.
 */
#include "api/DeviceOpen.h"

#include <cstring>

#include "api/LibraryState.h"
#include "api/UdvResult.h"
#include "device/Discovery.h"
#include "device/InfoPages.h"

namespace {

constexpr uint32_t kInquiryBytes = 512;

// Compares only as many bytes as the text has, since INQUIRY fields are padded and carry no
// closing zero.
bool begins(const uint8_t* bytes, const char* text) {
  return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

// The flags are written together so that a family left from an earlier drive is cleared; each
// caller sets exactly one.
void setFamily(uint32_t older, uint32_t w35, uint32_t w62) {
  sdk::state().olderFamily = older;
  sdk::state().w35Family = w35;
  sdk::state().w62Family = w62;
}

// The standard INQUIRY through a commander of its own aimed at the drive argument; a failure
// leaves the data zero.
void inquire(uint8_t drive, uint8_t* data) {
  std::memset(data, 0, kInquiryBytes);
  CSCSICommander c;
  if (c.SetTarget(drive, nullptr, sdk::state().indexMode) == 0) c.Inquiry(data);
}

// Steps every opening shares: the listed record in the current list, its copy attached to the
// session, and the session aimed at the drive (or at the device's HID path in HID mode).
int bind(uint8_t drive, CDeviceSession& session, DeviceRecord** listed) {
  CDeviceList* list = sdk::state().current;
  uint32_t index = 0;
  if (!list || list->FindByDrive(drive, listed, &index) != 0) return UDV_ERR_NO_DEVICE;
  DeviceRecord copy = **listed;
  session.AttachRecord(copy);
  session.passThroughAllowed = sdk::state().hidMode ? 0 : 1;
  return 0;
}

int aim(uint8_t drive, CDeviceSession& session, const DeviceRecord& listed) {
  if (sdk::state().hidMode) {
    // Without a path there is nothing to aim at in HID mode, and the drive argument is no
    // substitute.
    if (listed.hidPath[0] == 0) return UDV_ERR_NOT_READY;
    session.SetTargetKind(kTargetHidPath);
    return 0;
  }
  session.SetTarget(drive, nullptr, sdk::state().indexMode);
  return 0;
}

// Reads a page into the caller's buffer when given, and keeps a copy in `local`.
int readPage(CDeviceSession& session, const char* name, uint8_t* out, uint8_t* local) {
  std::memset(local, 0, page::kPageBytes);
  if (session.commander.ReadInfoPage(name, local) != 0) return UDV_ERR_COMMAND_FAILED;
  // The caller's buffer is written only after a successful read; `local` is zero after a failed
  // command unless the command itself wrote to it.
  if (out) std::memcpy(out, local, page::kPageBytes);
  return 0;
}

}  // namespace

int OpenDevice(uint8_t& drive, CSCSIFunction& function, uint8_t* infoOut, uint8_t* pageOut, uint8_t filter,
               uint8_t* variantOut, DeviceRecord** recordOut) {
  CDeviceSession& session = function.session();
  DeviceRecord* listed = nullptr;
  if (int r = bind(drive, session, &listed)) return r;
  if (int r = aim(drive, session, *listed)) return r;
  if (recordOut) *recordOut = listed;

  uint8_t q[kInquiryBytes];
  // After a failed INQUIRY the buffer is zero, none of the texts match, and the pages decide the
  // family.
  inquire(drive, q);
  const bool vendorGiven = q[8] != 0;
  // Vendor text starts at byte 8 and product text at byte 16. A match returns before any page is
  // read, so the caller's page buffers and variant stay untouched and the filter is not applied.
  if ((vendorGiven && (begins(&q[8], "Sandisk") || begins(&q[8], "SANDISK"))) || begins(&q[16], "9452")) {
    setFamily(0, 0, 1);
    listed->bridge = 0;
    return 0;
  }
  if (begins(&q[8], "NVMe") && begins(&q[16], "USB DISK 4")) {
    setFamily(0, 0, 1);
    listed->bridge = 1;
    return 0;
  }

  uint8_t info[page::kPageBytes] = {};
  uint8_t d[page::kPageBytes] = {};
  // Read only for the filter; otherwise `info` stays zero, which is why the family byte below is
  // trusted only with `filter` set.
  if (filter && readPage(session, "INFO", infoOut, info) != 0) return UDV_ERR_COMMAND_FAILED;
  if ((filter || variantOut) && readPage(session, "", pageOut, d) != 0) return UDV_ERR_COMMAND_FAILED;
  if (variantOut) GetLayoutVariant(&session, variantOut, d);
  if (filter) {
    uint8_t match = 0;
    if (MatchDeviceFilters(session, drive, &match, BuiltInFilters(), info, d) != 0) return UDV_ERR_COMMAND_FAILED;
    if (!match) return UDV_ERR_NO_DEVICE;
  }
  // Needed even without a filter or variant, when the default page has not been read yet and `d`
  // is still zero.
  if (readPage(session, "", nullptr, d) != 0) return UDV_ERR_COMMAND_FAILED;
  const uint32_t code = page::be16(d, page::kControllerCode);
  // Either sign is enough for W35, and it is tested before the W62 code. A code matching neither
  // falls to the older family.
  const bool w35 = (filter && info[page::kFamily] == page::kW35Family) || code == page::kW35Controller;
  if (w35)
    setFamily(0, 1, 0);
  else if (code == page::kW62Controller)
    setFamily(0, 0, 1);
  else
    setFamily(1, 0, 0);
  return 0;
}

int OpenSession(uint8_t& drive, CSCSIFunction& function, uint8_t* infoOut, uint8_t* pageOut, uint8_t readPages,
                uint8_t* variantOut, DeviceRecord** recordOut) {
  // Turns a raised code into the return value, so callers have one way to check for failure.
  try {
    CDeviceSession& session = function.session();
    DeviceRecord* listed = nullptr;
    if (int r = bind(drive, session, &listed)) return r;
    if (int r = aim(drive, session, *listed)) return r;
    uint8_t info[page::kPageBytes];
    uint8_t d[page::kPageBytes];
    if (readPages && readPage(session, "INFO", infoOut, info) != 0) return UDV_ERR_COMMAND_FAILED;
    if ((readPages || variantOut) && readPage(session, "", pageOut, d) != 0) return UDV_ERR_COMMAND_FAILED;
    if (variantOut) GetLayoutVariant(&session, variantOut, d);
    if (recordOut) *recordOut = listed;
    return 0;
  } catch (int raised) {
    return raised;
  }
}

int OpenDeviceW62(uint8_t& drive, CSCSIFunction& function, DeviceRecord** recordOut) {
  try {
    CDeviceSession& session = function.session();
    DeviceRecord* listed = nullptr;
    if (int r = bind(drive, session, &listed)) return r;
    uint8_t q[kInquiryBytes];
    inquire(drive, q);
    // Marks the list's entry before aiming, so the marks remain even when aim fails.
    if (begins(&q[8], "NVMe") && begins(&q[16], "USB DISK 4")) {
      listed->w62Path = 1;
      listed->bridge = 1;
    }
    if (int r = aim(drive, session, *listed)) return r;
    if (recordOut) *recordOut = listed;
    return 0;
  } catch (int raised) {
    return raised;
  }
}

UDV_RESULT OpenWithPages(CSCSIFunction& function, uint8_t drive, OpenedPages& opened) {
  // OpenDevice takes the drive by reference, so it gets a copy here.
  uint8_t d = drive;
  return static_cast<UDV_RESULT>(OpenDevice(d, function, opened.info, opened.defaultPage, 1, nullptr, &opened.listed));
}
