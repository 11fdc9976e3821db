// The frame every device export runs in: the library state and drive-argument checks, the
// export's own argument checks, one CSCSIFunction for the call, and the integer codes that a flow
// raises caught and returned, so that nothing crosses the library boundary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

#include "api/LibraryState.h"
#include "api/UdvResult.h"
#include "features/ScsiFunction.h"

namespace sdk {

// Ends a flow with a result code; the export's frame returns it.
[[noreturn]] inline void Raise(int code) {
  throw code;
}

inline bool IsDriveLetter(uint8_t drive) {
  return (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
}

// A password argument: 1 to 16 bytes, each within 0x21..0x7E.
inline bool PasswordArgumentOk(const uint8_t* password, uint32_t length) {
  return password && length >= 1 && length <= 16 && CheckPasswordCharacters(password, length) == 0;
}

// A hint argument: at most 32 bytes, null only when empty.
inline bool HintArgumentOk(const uint8_t* hint, uint32_t length) {
  return length <= 32 && (hint || length == 0);
}

// A final volume failure (open, lock, dismount) is the caller's "volume busy".
inline int VolumeResult(int r) {
  return r >= CDeviceSession::kVolumeOpenFailed && r <= CDeviceSession::kDismountFailed
             ? static_cast<int>(UDV_ERR_VOLUME_BUSY)
             : r;
}

// Runs an export's body with the integer codes it raises caught and returned; nothing else
// crosses the library boundary either.
template <typename Body>
UDV_RESULT Guarded(const char* name, Body&& body) {
  try {
    return body();
  } catch (int code) {
    return static_cast<UDV_RESULT>(code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return UDV_ERR_COMMAND_FAILED;
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", name);
    return UDV_ERR_COMMAND_FAILED;
  }
}

// `checks()` gives 0 or the result of a bad argument; `body(function)` runs the export.
template <typename Checks, typename Body>
UDV_RESULT RunDeviceExport(const char* name, uint8_t drive, Checks&& checks, Body&& body) {
  LibraryState& s = state();
  if (!s.initialised) return UDV_ERR_NOT_INITIALISED;
  if (!s.indexMode && !IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  if (const UDV_RESULT r = checks()) return r;
  return Guarded(name, [&]() -> UDV_RESULT {
    CSCSIFunction function;
    function.session().passThroughAllowed = s.hidMode ? 0 : 1;
    return body(function);
  });
}

}  // namespace sdk
