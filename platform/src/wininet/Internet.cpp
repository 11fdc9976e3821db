// The connection state of the simulated computer: connected by LAN unless a test took it offline.
#include <atomic>

#include "platform/Platform.h"
#include "platform/win32.h"

namespace platform {

namespace {
std::atomic<bool> g_connected{true};
}  // namespace

void setInternetConnected(bool connected) {
  g_connected = connected;
}

}  // namespace platform

BOOL InternetGetConnectedState(LPDWORD flags, DWORD) {
  const bool connected = platform::g_connected;
  if (flags)
    *flags = connected ? (INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_CONFIGURED) : INTERNET_CONNECTION_OFFLINE;
  SetLastError(ERROR_SUCCESS);
  return connected ? TRUE : FALSE;
}
