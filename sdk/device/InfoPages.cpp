/*
 * Maps a controller mode and layout variant to LUN positions through a fixed table, and derives
 * the variant from the default page. GetLayoutVariant supplies the value that GetLunLayout takes
 * as `variant`; the lookup itself does not consult the session.
 */
#include "device/InfoPages.h"

#include "device/DeviceSession.h"

namespace {

constexpr int8_t kNone = -1;

struct Layout {
  uint8_t count;
  int8_t cdrom, secure, publicLun;
};

struct ModeLayouts {
  uint32_t mode;
  bool standard, alternate;  // whether each variant has a layout
  Layout s, a;
};

// Fills the variant a mode lacks; its flag is false, so GetLunLayout returns before using it.
constexpr Layout kNo = {0, kNone, kNone, kNone};

// Mode 21 has two LUNs: CD-ROM 0 and secure 1 in the standard variant, swapped in the alternate.
// Roles may share a LUN, as secure and public do in mode 8.
const ModeLayouts kLayouts[] = {
    {3, true, true, {1, kNone, kNone, 0}, {1, kNone, kNone, 0}},
    {7, true, true, {2, kNone, 0, 1}, {2, kNone, 0, 1}},
    {8, true, true, {1, kNone, 0, 0}, {1, kNone, 0, 0}},
    {12, true, false, {2, kNone, 0, 1}, kNo},
    {15, true, false, {1, kNone, kNone, 0}, kNo},
    {17, true, true, {2, kNone, 1, 0}, {2, kNone, 1, 0}},
    {21, true, true, {2, 0, 1, kNone}, {2, 1, 0, kNone}},
    {22, false, true, kNo, {2, 0, 1, kNone}},
    {24, true, false, {2, 0, 1, kNone}, kNo},
    {25, false, true, kNo, {2, 0, 1, kNone}},
    {26, true, false, {1, kNone, 0, 0}, kNo},
    {27, false, true, kNo, {3, 0, 1, 2}},
    {28, false, true, kNo, {2, 0, 1, kNone}},
    {30, true, true, {1, 0, kNone, kNone}, {1, 0, kNone, kNone}},
    {31, true, true, {3, 0, 1, 2}, {3, 0, 1, 2}},
    {33, false, true, kNo, {2, kNone, 1, 0}},
    {255, true, true, {1, kNone, kNone, 0}, {1, kNone, kNone, 0}},
};

}  // namespace

int GetLunLayout(CDeviceSession*, uint32_t mode, uint8_t variant, uint32_t* count, int32_t* cdrom, int32_t* secure,
                 int32_t* publicLun) {
  // Reset first, so both failure returns leave defined values. Null outputs are skipped.
  if (cdrom) *cdrom = kNone;
  if (secure) *secure = kNone;
  if (publicLun) *publicLun = kNone;
  if (count) *count = 0;
  for (const ModeLayouts& m : kLayouts) {
    if (m.mode != mode) continue;
    if (!(variant ? m.alternate : m.standard)) return 1;
    const Layout& l = variant ? m.a : m.s;
    if (count) *count = l.count;
    if (cdrom) *cdrom = l.cdrom;
    if (secure) *secure = l.secure;
    if (publicLun) *publicLun = l.publicLun;
    return 0;
  }
  return 1;
}

int GetLayoutVariant(CDeviceSession* session, uint8_t* flag, const uint8_t* defaultPage) {
  // A null page yields the standard layout, 0.
  const uint8_t v =
      defaultPage && (page::be16(defaultPage, page::kControllerCode) == page::kAlternateLayoutController ||
                      defaultPage[page::kLayoutVariant] == 11)
          ? 1
          : 0;
  if (flag) *flag = v;
  if (session) session->layoutVariant = v;
  return 0;
}
