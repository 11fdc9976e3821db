#include "PageTemplates.h"

#include <array>
#include <cstring>

#include "VendorGuardValues.h"

namespace {

using Page = std::array<uint8_t, 4096>;

constexpr Page MakeIdPage() {
  Page p{};
  const uint8_t mark[5] = {0x49, 0x44, 0x01, 0x33, 0x33};
  for (uint32_t i = 0; i < 5; ++i) p[i] = mark[i];
  for (uint32_t v = 1; v <= kIdPageRunValues; ++v) {
    p[kIdPageRunAt + 2 * (v - 1)] = static_cast<uint8_t>(v);
    p[kIdPageRunAt + 2 * (v - 1) + 1] = static_cast<uint8_t>(v >> 8);
  }
  // Each register record: the register's address (u16), its value, a mask and twelve reserved bytes.
  for (uint32_t r = 0; r < kIdPageRegisterRecords; ++r) {
    const uint32_t at = kIdPageRegistersAt + 16 * r;
    p[at] = static_cast<uint8_t>(0x80 + r);
    p[at + 1] = 0x10;
    p[at + 2] = static_cast<uint8_t>(r * 7);
    p[at + 3] = 0xFF;
  }
  return p;
}

constexpr Page MakeCodePointerPage() {
  Page p{};
  for (uint32_t i = 280; i < 288; ++i) p[i] = 0xFF;
  for (uint32_t i = 0; i < 32; ++i) p[kCodePointerGuardAt + i] = vendorguard::kCodePointerGuard[i];
  return p;
}

constexpr Page kIdPageImage = MakeIdPage();
constexpr Page kCodePointerImage = MakeCodePointerPage();
static_assert(kIdPageRunAt + 2 * kIdPageRunValues <= kIdPageRegistersAt, "the run ends before the register records");
static_assert(kIdPageRegistersAt + 16 * kIdPageRegisterRecords <= 4096, "the register records fit the page");

// The builders write into the templates, so they are plain arrays filled from the constant images
// when the library loads; nothing reads them before main.
bool LoadTemplates() {
  std::memcpy(IDPage, kIdPageImage.data(), kIdPageImage.size());
  std::memcpy(CPdata, kCodePointerImage.data(), kCodePointerImage.size());
  return true;
}

}  // namespace

alignas(8) uint8_t IDPage[kIdPageBytes];
alignas(8) uint8_t CPdata[kCodePointerPageBytes];

namespace {
[[maybe_unused]] const bool kTemplatesLoaded = LoadTemplates();
}  // namespace
