// Fuzz entry of the readers of the controller's INFO and default pages and of the W35 and W62
// identity pages: any bytes as the page (zero-filled to the largest page a reader looks at), read
// by every reader of texts, serial and LUN layout. Built by -DQSTEN2_BUILD_FUZZ=ON (clang).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/DeviceSession.h"
#include "device/InfoPages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The W62 identity page is the largest a reader looks into (its texts end near 5400); the
  // system page follows it in the same buffer.
  constexpr size_t kIdentityBytes = 6144;
  constexpr size_t kSystemBytes = 512;
  std::vector<uint8_t> page(kIdentityBytes + kSystemBytes, 0);
  std::memcpy(page.data(), data, size < page.size() ? size : page.size());
  const uint8_t* p = page.data();

  // The session is made once: each session starts the thread of its delay timer, which took most
  // of an input's time. The readers write only its strings and layout variant, set back here to
  // what a new session holds, so that an input reads as it would in a session of its own.
  static CDeviceSession& session = *new CDeviceSession;
  session.strings.Clear();
  session.layoutVariant = 0;
  session.LoadStringsFromInfo(p);
  char serial[64] = {};
  ExtractSerial(p, serial);
  LoadStringsFromInfoW35(session, p);
  LoadStringsFromInfoW62(session, p, p + kIdentityBytes, p[0] % 3);
  uint8_t variant = 0;
  GetLayoutVariant(&session, &variant, p);
  uint32_t count = 0;
  int32_t cdrom = 0, secure = 0, publicLun = 0;
  GetLunLayout(&session, p[page::kMode], variant, &count, &cdrom, &secure, &publicLun);
  return 0;
}
