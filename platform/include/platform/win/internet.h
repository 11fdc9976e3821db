// WinINet as the program uses it: whether the computer has a connection to the internet.
#pragma once

#include "platform/win/basetypes.h"

#define INTERNET_CONNECTION_MODEM 0x01
#define INTERNET_CONNECTION_LAN 0x02
#define INTERNET_CONNECTION_PROXY 0x04
#define INTERNET_CONNECTION_OFFLINE 0x20
#define INTERNET_CONNECTION_CONFIGURED 0x40

// TRUE when a connection is up; the flags tell how the computer connects.
BOOL InternetGetConnectedState(LPDWORD lpdwFlags, DWORD dwReserved);
