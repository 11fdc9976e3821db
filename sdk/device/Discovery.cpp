/*
 * Recognises the supported drives and folds them into devices in two passes. The first pass sends
 * each candidate an INQUIRY, then reads the pages the filters need and notes the outcome in a
 * Marks slot. The second pass visits the slots marked as ours, reads the pages again and joins
 * drives with the same serial into one record. Drives marked W62 go through CNvmeAdapter, which is
 * sent its key before any page read and which follows the library-wide index mode, so that mode is
 * set for the length of a scan. The last functions decode the flash ID and send parameter commands
 * through a commander the caller has already aimed.
 */
#include "device/Discovery.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/LibraryState.h"
#include "device/InfoPages.h"
#include "transport/NvmeTunnel.h"

const uint32_t kBuiltInFirmwareCodes[5] = {0xC0D7, 0xFFD1, 0xFF02, 0xFF07, 0xFF08};
// Modes are compared with a single page byte, so an entry above 255 could not match.
const uint32_t kBuiltInModes[8] = {7, 8, 21, 255, 3, 28, 30, 17};

// The filters only point at the two static arrays, so the returned copy stays valid. The counts
// are written by hand and have to follow the array sizes.
ScanFilters BuiltInFilters() {
  ScanFilters f;
  f.firmwareCodes = kBuiltInFirmwareCodes;
  f.firmwareCount = 5;
  f.modes = kBuiltInModes;
  f.modeCount = 8;
  return f;
}

namespace {

// Bounds three things at once: the mark slots, the physical drive numbers tried and the records
// filled in the caller's table.
constexpr uint32_t kMarks = 32;
constexpr uint32_t kInquiryBytes = 512;
constexpr uint32_t kSystemPageBytes = 4096;
constexpr uint32_t kIdentityPageBytes = 8192;
// This offset and the two ID offsets lie beyond 4096, which is why the identity page is read at
// 8192 bytes.
constexpr uint32_t kIdentityMode = 5290;
constexpr uint32_t kIdentityVid = 5128;
constexpr uint32_t kIdentityPid = 5130;
constexpr uint32_t kSystemController = 411;
constexpr uint32_t kSystemFirmware = 410;
constexpr uint32_t kSystemDate = 502;

bool listed(const uint32_t* list, uint32_t count, uint32_t value) {
  for (uint32_t i = 0; i < count; ++i)
    if (list[i] == value) return true;
  return false;
}

// Both IDs have to sit at the same index: vids {1, 2} with pids {3, 4} accept 1/3 and 2/4 but not
// 1/4.
bool pairListed(const ScanFilters& f, uint32_t vid, uint32_t pid) {
  for (uint32_t i = 0; i < f.pairCount; ++i)
    if (f.vids[i] == vid && f.pids[i] == pid) return true;
  return false;
}

// A list given with a count but no entries counts as absent: nothing to compare with.
bool on(const uint32_t* list, uint32_t count) {
  return list && count;
}
bool pairsOn(const ScanFilters& f) {
  return f.vids && f.pids && f.pairCount;
}

// A commander aimed at the drive, or at the session's HID path when the session goes through HID.
void aim(CSCSICommander& c, CDeviceSession& session, uint8_t drive, uint8_t indexMode) {
  // On a HID session the path alone selects the device, so the drive and the index mode are not
  // used.
  if (session.GetTargetKind() == kTargetHidPath)
    c.SetHidTarget(session.commander.GetHidPath(), sizeof session.record.hidPath, session.commander.GetHidMode());
  else
    c.SetTarget(drive, nullptr, indexMode);
}

// Compares without the text's terminator, because INQUIRY fields are fixed-width and not
// zero-terminated. Case matters.
bool begins(const uint8_t* bytes, const char* text) {
  return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

// The product field is 16 bytes at offset 16. A longer filter is cut to 16 and a shorter one
// matches as a prefix: length 3 compares bytes 16 to 18 only.
bool productMatches(const uint8_t* inquiry, const char* product, uint32_t length) {
  const uint32_t n = length < 16 ? length : 16;
  return std::memcmp(&inquiry[16], product, n) == 0;
}

// The prefix fills bytes 36 to 39 and the digits 40 to 43. The prefix must have at least four
// characters, since four are always compared.
bool firmwareTag(const uint8_t* inquiry, const char* prefix) {
  return inquiry[36] != 0 && std::memcmp(&inquiry[36], prefix, 4) == 0 &&
         std::memcmp(&inquiry[40], kFirmwareTagNumber, 4) == 0;
}

// The tunnel addresses the drive by the library's index mode; a scan of one kind sets it for its
// own run and puts it back.
class IndexModeScope {
 public:
  explicit IndexModeScope(uint8_t mode) : saved_(sdk::state().indexMode) { sdk::state().indexMode = mode; }
  ~IndexModeScope() { sdk::state().indexMode = saved_; }
  // A copy would restore the saved mode a second time, perhaps after another scope had changed it.
  IndexModeScope(const IndexModeScope&) = delete;
  IndexModeScope& operator=(const IndexModeScope&) = delete;

 private:
  uint8_t saved_;
};

// Findings of the first pass by slot: the letter's index (C is 2) or the physical drive number.
// The second pass looks at a slot only when `ours` is set, so the other two marks may stand alone
// for a drive the filters turned down.
struct Marks {
  uint8_t ours[kMarks] = {};
  uint8_t w62[kMarks] = {};
  uint8_t bridge[kMarks] = {};
};

// Phase 1 for one drive: classification, the W62 decision and the filters. Every drive starts
// from its own findings, so a drive after a W62 or bridge drive is judged by its own answers.
void examine(CDeviceSession& session, uint8_t drive, uint32_t slot, Marks& marks, const ScanFilters& f,
             uint8_t indexMode) {
  uint8_t bridge = 0;
  uint8_t w62 = 0;
  // A failure or a foreign drive just leaves the slot unmarked, and the scan carries on with the
  // next drive.
  if (ClassifyInquiry(session, drive, f.product, f.productLength, &bridge, &w62, indexMode) != 0) return;
  marks.bridge[slot] = bridge;
  // INQUIRY does not reveal every W62 drive, so the default page's controller code settles the
  // cases it left open. A drive that cannot deliver that page is dropped.
  if (!bridge && !w62) {
    CSCSICommander c;
    aim(c, session, drive, indexMode);
    uint8_t p[page::kPageBytes] = {};
    if (c.ReadInfoPage("", p) != 0) return;
    if (page::be16(p, page::kControllerCode) == page::kW62Controller) w62 = 1;
  }
  uint8_t checked = 0;
  if (!w62) {
    if (ReadInfoForScan(session, drive, &checked, f, indexMode) != 0) return;
  } else {
    // Marked before the filters run, because the second pass needs it to choose the adapter over
    // the ordinary page reads.
    marks.w62[slot] = 1;
    if (ReadInfoForScanW62(session, drive, &checked, f, bridge, indexMode) != 0) return;
    std::printf("byCheckedResult %d\n", checked);
  }
  if (checked) marks.ours[slot] = 1;
}

// The default and INFO pages of a drive in phase 2, and the serial text of the default page.
bool readPagesAndSerial(CSCSICommander& c, uint8_t* d, uint8_t* info, char* serial) {
  if (c.ReadInfoPage("", d) != 0 || c.ReadInfoPage("INFO", info) != 0) return false;
  ExtractSerial(d, serial);
  return true;
}

// Phase 2 for one drive: the drive joins the device of its serial or starts a new one. `found`
// counts the devices in the table.
void group(CDeviceSession& session, uint8_t drive, uint32_t slot, const Marks& marks, DeviceRecord* const* table,
           int& found, uint8_t indexMode) {
  if (found >= static_cast<int>(kMarks)) return;  // the table is full
  CSCSICommander c;
  aim(c, session, drive, indexMode);
  if (marks.w62[slot]) {
    // A bridge that refuses its key now is left out; the others are still listed.
    CNvmeAdapter adapter;
    if (adapter.SendKey(drive, marks.bridge[slot]) != 0) return;
    // W62 drives are not merged by serial: each takes a record of its own.
    DeviceRecord* r = table[found++];
    r->lunLetters[0] = drive;
    // No INFO page is read on this path, so the mode is fixed. In GetLunLayout, mode 3 has a
    // single public LUN at position 0, which agrees with the slot filled above.
    r->mode = 3;
    r->w62Path = 1;
    r->bridge = marks.bridge[slot];
    return;
  }
  if (indexMode)
    std::printf("i = %d, a_byOurDrives= %d\n", drive, marks.ours[slot]);
  else
    std::printf("driveIndex = %d, a_byOurDrives= %d\n", static_cast<int>(slot), marks.ours[slot]);
  uint8_t d[page::kPageBytes] = {};
  uint8_t info[page::kPageBytes] = {};
  char serial[128] = {};
  if (!readPagesAndSerial(c, d, info, serial)) return;
  const uint8_t lun = d[page::kLun];
  if (lun >= DeviceRecord::kMaxLuns) return;  // the record has no slot for it
  // Only a drive that reports a serial may join an earlier record. Otherwise two drives without
  // one could compare equal and be merged into one device.
  if (d[page::kSerialPresent] != 0) {
    for (int i = 0; i < found; ++i) {
      DeviceRecord* r = table[i];
      // W62 records get no serial here, so they are passed over.
      if (r->w62Path || std::memcmp(r->serial, serial, sizeof serial) != 0) continue;
      // Only the letter is added; mode, variant and firmware code stay those of the device's first
      // drive. E at LUN 0 and F at LUN 1 with one serial give one record with both letters, and
      // `found` grows once.
      r->lunLetters[lun] = drive;
      return;
    }
  }
  DeviceRecord* r = table[found++];
  r->lunLetters[lun] = drive;
  r->mode = info[page::kMode];
  r->layoutVariant = d[page::kLayoutVariant] == 11 ? 1 : 0;
  std::memcpy(r->serial, serial, sizeof serial);
  r->firmwareCode = static_cast<uint16_t>(page::be16(d, page::kFirmwareCode));
}

// Bit 0 stands for A, so a mask of 0x0C means that C and D are present.
bool letterPresent(DWORD mask, uint32_t index) {
  return (mask >> index) & 1u;
}

bool scannedType(uint8_t letter) {
  // GetDriveTypeA expects a root path with its trailing backslash, such as "C:\".
  const char root[4] = {static_cast<char>(letter), ':', '\\', 0};
  const UINT type = GetDriveTypeA(root);
  return type == DRIVE_REMOVABLE || type == DRIVE_FIXED || type == DRIVE_CDROM;
}

// Phase 1 over the letters C to Z present whose drive type is removable, fixed or CD-ROM.
void examineLetters(CDeviceSession& session, Marks& marks, const ScanFilters& f) {
  const DWORD mask = GetLogicalDrives();
  // Starts at 2 to pass over A and B. The slot equals the letter's index, so the second pass can
  // rebuild the letter as 'A' + i.
  for (uint32_t i = 2; i < 26; ++i) {
    const uint8_t letter = static_cast<uint8_t>('A' + i);
    if (letterPresent(mask, i) && scannedType(letter)) examine(session, letter, i, marks, f, 0);
  }
}

// The physical drive opens and answers its storage property with at least 40 bytes: 1; it
// answers shorter: 0; it cannot be opened or does not answer: -1 (the walk ends).
int probePhysicalDrive(uint32_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%u", n);
  // Sharing for read and write is allowed because others may already hold the drive open; without
  // it the open would fail.
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "Failed to open %s. Error: %lu\n", name, static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  uint8_t reply[1024] = {};
  DWORD returned = 0;
  const BOOL ok =
      DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, reply, sizeof reply, &returned, nullptr);
  // Closed before the reply is judged, so both returns below leave no handle open.
  CloseHandle(h);
  if (!ok) return -1;
  return returned < 40 ? 0 : 1;
}

}  // namespace

// The tests run in a fixed order and the first that accepts decides. `bridge` and `w62` are only
// ever set to 1, so the caller has to pass them in as 0. A failed INQUIRY returns the commander's
// own code.
int ClassifyInquiry(CDeviceSession&, uint8_t drive, const char* product, uint32_t productLength, uint8_t* bridge,
                    uint8_t* w62, uint8_t indexMode) {
  CSCSICommander c;
  c.SetTarget(drive, nullptr, indexMode);
  uint8_t q[kInquiryBytes] = {};
  if (int r = c.Inquiry(q)) return r;
  const bool filtered = product && productLength;
  if (firmwareTag(q, "OVMP")) {
    // Without a product filter this tag settles the result at once: one product is rejected, one
    // is marked W62 and the rest are accepted as ordinary drives.
    if (!filtered) {
      if (begins(&q[16], "PwrControl")) return kInquiryRejected;
      if (begins(&q[16], "9452")) *w62 = 1;
      return 0;
    }
    // A product that does not match falls through, so one of the later tests may still accept the
    // drive.
    if (productMatches(q, product, productLength)) return 0;
  }
  if (q[36] != 0 && std::memcmp(&q[36], "bNAND123", 8) == 0) return 0;
  if (firmwareTag(q, "QKAP")) {
    // Goes to every drive that reaches this tag, before the product filter is applied, and its
    // result does not affect the classification.
    c.SendVendor1D();
    if (!filtered || productMatches(q, product, productLength)) return 0;
  }
  if (q[32] != 0 && std::memcmp(&q[32], "OVMP", 4) == 0) {
    if (!filtered || productMatches(q, product, productLength)) return 0;
  }
  // Bytes 8 to 15 are the vendor field. This test and the next one do not apply the product
  // filter.
  if (begins(&q[8], "Sandisk") || begins(&q[8], "SANDISK")) {
    *w62 = 1;
    return 0;
  }
  if (begins(&q[8], "NVMe") && begins(&q[16], "USB DISK 4")) {
    std::printf("Inquiry NVMe USB DISK 4\n");
    *bridge = 1;
    *w62 = 1;
    return 0;
  }
  return kInquiryNotOurs;
}

int MatchDeviceFilters(CDeviceSession&, uint8_t, uint8_t* match, const ScanFilters& f, const uint8_t* info,
                       const uint8_t* d) {
  // Starts as a match and each active list can only take it away, so with no lists at all every
  // drive matches. An active list whose page is null counts as a mismatch.
  bool ok = true;
  if (on(f.controllerCodes, f.controllerCount))
    ok = ok && d && listed(f.controllerCodes, f.controllerCount, page::be16(d, page::kControllerCode));
  if (on(f.firmwareCodes, f.firmwareCount))
    ok = ok && d && listed(f.firmwareCodes, f.firmwareCount, page::be16(d, page::kFirmwareCode));
  if (on(f.modes, f.modeCount)) ok = ok && info && listed(f.modes, f.modeCount, info[page::kMode]);
  if (pairsOn(f)) ok = ok && d && pairListed(f, page::le16(d, page::kVid), page::le16(d, page::kPid));
  if (ok && match) *match = 1;
  return 0;
}

int ReadInfoForScan(CDeviceSession& session, uint8_t drive, uint8_t* checked, const ScanFilters& f, uint8_t indexMode) {
  *checked = 0;
  CSCSICommander c;
  aim(c, session, drive, indexMode);
  uint8_t d[page::kPageBytes] = {};
  uint8_t info[page::kPageBytes] = {};
  // Only pages that an active list needs are read. A page left out stays zeroed, and
  // MatchDeviceFilters does not look at it because the lists using it are off.
  const bool wantDefault =
      on(f.controllerCodes, f.controllerCount) || on(f.firmwareCodes, f.firmwareCount) || pairsOn(f);
  if (wantDefault && c.ReadInfoPage("", d) != 0) return 1;
  if (on(f.modes, f.modeCount) && c.ReadInfoPage("INFO", info) != 0) return 1;
  return MatchDeviceFilters(session, drive, checked, f, info, d);
}

int ReadInfoForScanW62(CDeviceSession&, uint8_t drive, uint8_t* checked, const ScanFilters& f, uint8_t bridge,
                       uint8_t indexMode) {
  *checked = 0;
  // The adapter takes its addressing from the library state, so a call from outside a scan needs
  // the mode set too. Inside a scan this nests and restores the same value.
  IndexModeScope scope(indexMode);
  CNvmeAdapter adapter;
  // The key comes first: the reads below are made only once the adapter has accepted it.
  if (adapter.SendKey(drive, bridge) != 0) return 1;
  // Zeroed because the trace lines below print from both pages even when no filter caused them to
  // be read.
  std::vector<uint8_t> systemPage(kSystemPageBytes, 0);
  std::vector<uint8_t> identityPage(kIdentityPageBytes, 0);
  uint8_t* system = systemPage.data();
  uint8_t* identity = identityPage.data();
  if (on(f.controllerCodes, f.controllerCount) && adapter.Read80(drive, system, kSystemPageBytes, bridge) != 0)
    return 1;
  if ((on(f.modes, f.modeCount) || pairsOn(f)) && adapter.ReadB1(drive, identity, kIdentityPageBytes, bridge) != 0)
    return 1;
  const uint8_t* fw = &system[kSystemFirmware];
  const uint8_t* date = &system[kSystemDate];
  std::printf("ICVersion %x\n", system[kSystemController]);
  std::printf("FWVersion %c%c%c%c%c%c%c%c\n", fw[0], fw[1], fw[2], fw[3], fw[4], fw[5], fw[6], fw[7]);
  std::printf("FWDate %c%c%c%c%c%c\n", date[0], date[1], date[2], date[3], date[4], date[5]);
  std::printf("Mode %d\n", identity[kIdentityMode]);
  bool ok = true;
  // The controller is a single byte here, not the two-byte code of the default page, so only
  // entries up to 255 can match. The firmware list plays no part for these drives.
  if (on(f.controllerCodes, f.controllerCount))
    ok = ok && listed(f.controllerCodes, f.controllerCount, system[kSystemController]);
  if (on(f.modes, f.modeCount)) ok = ok && listed(f.modes, f.modeCount, identity[kIdentityMode]);
  // The bridge's pages are little-endian, its USB IDs included.
  if (pairsOn(f)) ok = ok && pairListed(f, page::le16(identity, kIdentityVid), page::le16(identity, kIdentityPid));
  std::printf("byResult %d\n", ok ? 1 : 0);
  *checked = ok ? 1 : 0;
  return 0;
}

int ScanDevices(CDeviceSession& session, DeviceRecord* const* table, const ScanFilters& f, uint8_t indexMode) {
  return indexMode ? ScanPhysicalDrives(session, table, f) : ScanDriveLetters(session, table, f);
}

int ScanDriveLetters(CDeviceSession& session, DeviceRecord* const* table, const ScanFilters& f) {
  IndexModeScope scope(0);
  Marks marks;
  // Every letter is examined before any is grouped, so the second pass works on complete marks.
  examineLetters(session, marks, f);
  int found = 0;
  for (uint32_t i = 2; i < 26; ++i)
    if (marks.ours[i]) group(session, static_cast<uint8_t>('A' + i), i, marks, table, found, 0);
  return found;
}

int ScanPhysicalDrives(CDeviceSession& session, DeviceRecord* const* table, const ScanFilters& f) {
  IndexModeScope scope(1);
  Marks marks;
  for (uint32_t n = 0; n < kMarks; ++n) {
    const int probe = probePhysicalDrive(n);
    // Drive numbers are taken as contiguous, so the first one that fails ends the walk, while a
    // short reply only skips that drive.
    if (probe < 0) break;
    if (probe == 0) continue;
    examine(session, static_cast<uint8_t>(n), n, marks, f, 1);
  }
  int found = 0;
  for (uint32_t n = 0; n < kMarks; ++n)
    if (marks.ours[n]) group(session, static_cast<uint8_t>(n), n, marks, table, found, 1);
  return found;
}

int ListDeviceLetterGroups(CDeviceSession& session, uint8_t* groups, uint32_t size, uint32_t* modes, uint8_t* variants,
                           const ScanFilters& f) {
  IndexModeScope scope(0);
  Marks marks;
  examineLetters(session, marks, f);
  struct Group {
    char serial[128];
    uint8_t letters[4];
    uint32_t mode;
    uint8_t variant;
  };
  // Large enough without a check on `count`: the letters C to Z are 24, and each starts one group
  // at most.
  Group found[kMaxLetterGroups] = {};
  uint32_t count = 0;
  for (uint32_t i = 2; i < 26; ++i) {
    if (!marks.ours[i]) continue;
    const uint8_t letter = static_cast<uint8_t>('A' + i);
    CSCSICommander c;
    aim(c, session, letter, 0);
    uint8_t d[page::kPageBytes] = {};
    uint8_t info[page::kPageBytes] = {};
    char serial[128] = {};
    if (!readPagesAndSerial(c, d, info, serial)) continue;
    const uint8_t position = d[page::kLun];
    if (position >= 4) continue;  // a group has four LUN positions
    Group* g = nullptr;
    for (uint32_t k = 0; k < count && !g; ++k)
      if (std::memcmp(found[k].serial, serial, sizeof serial) == 0) g = &found[k];
    // The first drive with a new serial opens the group and fixes its mode and variant; later ones
    // only add their letter.
    if (!g) {
      g = &found[count++];
      std::memcpy(g->serial, serial, sizeof serial);
      g->mode = info[page::kMode];
      g->variant = d[page::kLayoutVariant] == 11 ? 1 : 0;
    }
    g->letters[position] = letter;
  }
  // Writes the groups back to back. One device with E and F and another with G give 'E', 'F', 0,
  // 'G', 0, 0: six bytes and a result of 2. Space is checked before each byte, so a buffer that is
  // too small keeps the part already written.
  uint32_t at = 0;
  for (uint32_t k = 0; k < count; ++k) {
    for (uint8_t l : found[k].letters) {
      // A zero ends a group, so an empty position cannot be written out.
      if (!l) continue;
      if (at >= size) return kGroupsTooSmall;
      groups[at++] = l;
    }
    if (at >= size) return kGroupsTooSmall;
    groups[at++] = 0;
    if (modes) modes[k] = found[k].mode;
    if (variants) variants[k] = found[k].variant;
  }
  if (at >= size) return kGroupsTooSmall;
  groups[at] = 0;
  return static_cast<int>(count);
}

int ScanVolumesForDevice(CDeviceSession& session, uint8_t letter, uint8_t position, uint8_t* outLetter,
                         uint32_t* outType, const ScanFilters& f) {
  uint8_t groups[26] = {};
  uint32_t modes[kMaxLetterGroups] = {};
  uint8_t variants[kMaxLetterGroups] = {};
  const int devices = ListDeviceLetterGroups(session, groups, sizeof groups, modes, variants, f);
  // Covers both an empty list and the negative kGroupsTooSmall.
  if (devices <= 0) return 1;
  // The groups hold capital letters, so 'e' has to become 'E' before comparing.
  const uint8_t wanted = static_cast<uint8_t>(std::toupper(letter));
  uint32_t start = 0;
  for (int k = 0; k < devices; ++k) {
    uint32_t end = start;
    bool holds = false;
    for (; groups[end] != 0; ++end)
      if (groups[end] == wanted) holds = true;
    if (holds) {
      *outLetter = 0;
      *outType = 0;
      // `end` is the index of the group's zero. In 'E', 'F', 0, 'G', 0, 0 the second group has
      // start 3 and end 4: position 0 gives G, while position 1 reaches the zero and leaves both
      // outputs 0.
      if (start + position < end) {
        *outLetter = groups[start + position];
        const char root[4] = {static_cast<char>(*outLetter), ':', '\\', 0};
        *outType = GetDriveTypeA(root);
      }
      return 0;
    }
    // Steps over the zero to the next group's first letter.
    start = end + 1;
  }
  return 2;
}

int DecodeFlashId(CSCSICommander& commander, char* maker, char* id, char* cell, char* iface, uint8_t* density,
                  const uint8_t* rdGiven) {
  uint8_t rd[page::kPageBytes] = {};
  // A page passed in is copied whole, so it must hold all kPageBytes.
  if (rdGiven)
    std::memcpy(rd, rdGiven, sizeof rd);
  else if (commander.ReadInfoPage("RD", rd) != 0)
    return 1;
  uint8_t fid[512] = {};
  if (commander.ReadFlashId(0, fid) != 0) return 2;
  // Cleared only after both reads succeeded: on results 1 and 2 the caller's buffers are
  // untouched. The interface text stays empty for makers not handled below.
  maker[0] = id[0] = cell[0] = iface[0] = 0;
  // Matters only for maker byte 0x98, where the RD zone layout decides the name and whether an
  // interface is reported.
  const bool hv = rd[page::kRdZoneLayout] == 0xAD || rd[page::kRdZoneLayout] == 0xDD;
  const char* name = nullptr;
  switch (fid[0]) {
    case 0x07:
      name = "Renesas";
      break;
    case 0x20:
      name = "ST";
      break;
    case 0x2C:
      name = "Micron/Intel";
      break;
    case 0x45:
      name = "SanDisk";
      break;
    case 0x5B:
      name = "Spectek";
      break;
    case 0x89:
      name = "Intel";
      break;
    case 0x98:
      name = hv ? "HV" : "Kioxia";
      break;
    case 0xAD:
      name = "Hynix";
      break;
    case 0xEC:
      name = "Samsung";
      break;
    default:
      break;
  }
  if (name)
    std::snprintf(maker, kFlashTextBytes, "%s", name);
  else
    std::snprintf(maker, kFlashTextBytes, "0x%02X", fid[0]);
  // Eight two-digit bytes and seven spaces make 23 characters, which fits kFlashTextBytes with the
  // terminator.
  std::snprintf(id, kFlashTextBytes, "%02x %02x %02x %02x %02x %02x %02x %02x", fid[0], fid[1], fid[2], fid[3], fid[4],
                fid[5], fid[6], fid[7]);
  static const char* const kCells[4] = {"SLC", "MLC", "TLC", ""};
  // Bits 2 and 3 of the third ID byte pick the cell type: 0x08 gives index 2, "TLC". Index 3 gives
  // an empty text.
  std::snprintf(cell, kFlashTextBytes, "%s", kCells[(fid[2] >> 2) & 3]);
  if (fid[0] == 0x2C) {
    std::snprintf(iface, kFlashTextBytes, "%s", rd[210] == 1 ? "ONFI" : "");
  } else if (fid[0] == 0xEC || (fid[0] == 0x98 && !hv)) {
    std::snprintf(iface, kFlashTextBytes, "%s", fid[5] >= 0x80 ? "Toggle" : "Legacy");
  }
  *density = fid[16] == 0x22 ? 2 : fid[16] == 0x33 ? 3 : 0;
  return 0;
}

int SetControllerParameters(CSCSICommander& commander) {
  uint8_t d[page::kPageBytes] = {};
  // Read before anything is sent, so an unreadable page leaves the controller untouched.
  if (commander.ReadInfoPage("", d) != 0) return 1;
  if (int r = commander.SetParameter35(0, 0, 0, 0, 0, 0)) return r;
  // Year, month and day are packed from high to low so that a plain integer comparison orders the
  // dates: 2010-12-31 is 0x0A0C1F, below the limit 0x0B010A. A date equal to the limit does not
  // send the second command.
  const uint32_t date = (uint32_t(d[page::kFirmwareDate]) << 16) | (uint32_t(d[page::kFirmwareDate + 1]) << 8) |
                        d[page::kFirmwareDate + 2];
  if (date < ((11u << 16) | (1u << 8) | 10u)) return commander.SendVendorB3(0);
  return 0;
}

int WriteControllerParameters(CSCSICommander& commander) {
  uint8_t rd[page::kPageBytes] = {};
  // When this read fails, no parameter block is written.
  if (commander.ReadInfoPage("RD", rd) != 0) return 1;
  return commander.WriteParameter09(rd, 0, 0);
}

int ReadUnitSerial(CSCSICommander& commander, char* out) {
  uint8_t q[256] = {};
  if (int r = commander.InquirySerialNumber(q, 255)) return r;
  // 255 bytes are requested and 4 are header, which leaves at most 251 characters. A length of 20
  // copies bytes 4 to 23 and puts the zero at out[20].
  const uint32_t n = q[3] < 251 ? q[3] : 251;
  std::memcpy(out, &q[4], n);
  out[n] = 0;
  return 0;
}
