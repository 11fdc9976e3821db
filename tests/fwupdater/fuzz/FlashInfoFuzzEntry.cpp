#include "FlashInfoFuzzEntry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "USBSCSI7871.h"

int FuzzUpdaterFlashInfo(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the text shows in the sanitizer build.
  std::unique_ptr<unsigned char[]> text(new unsigned char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  USBSCSI7871 o;
  o.LoadBuf(text.get(), static_cast<long>(size));
  // IDs of 32 CEs made of the input's last bytes, then of its first row's ID cells as the table
  // read them (every CE alike).
  std::vector<unsigned char> ids(528, 0);
  for (size_t i = 0; i < 512 && i < size; ++i) ids[i] = data[size - 1 - i];
  auto record = std::make_unique<FH_Paramater>();
  for (int pass = 0; pass < 2; ++pass) {
    if (o.GetParameter(ids.data(), record.get(), "flow.ini", 0, 0, pass == 0)) {
      const FH_Paramater* r = record.get();
      USBSCSI7871::IsSixAdressFlash(r);
      USBSCSI7871::IsAddressCycleRetryReadFlash(r);
      USBSCSI7871::GetCode2Size(r->ID[0], r->ID + 1, r->ID[2]);
      for (int p = 0; p < static_cast<int>(std::min<uint32_t>(r->MapPageCount, 64)); ++p) {
        USBSCSI7871::GetFastPage(p, r->PageAMap);
        USBSCSI7871::GetPairPage(p, r->PageAMap, record.get());
      }
    }
    // The second pass: every CE answers the ID cells of the first data row, read as the table
    // reads them.
    const unsigned char* const end = data + size;
    const unsigned char* at = std::find(data, end, '\n');
    if (at != end) at = std::find(at, end, ',');
    for (int cell = 0; cell < 7 && at != end && end - at > 4; ++cell, at += 5) {
      const int v = USBSCSI7871::_HexCharToInt(static_cast<char>(at[3])) << 4 |
                    USBSCSI7871::_HexCharToInt(static_cast<char>(at[4]));
      for (int ce = 0; ce < 32; ++ce) ids[static_cast<size_t>(16 * ce + cell)] = static_cast<unsigned char>(v);
    }
  }
  return 0;
}

#if defined(QSTEN2_FUZZ_ENTRY_updaterflashinfo)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzUpdaterFlashInfo(data, size);
}
#endif
