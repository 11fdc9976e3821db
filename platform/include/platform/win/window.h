// Window messages, window rectangles and the monitors of the display (user32), as far as the
// frameless main window answers them. 64-bit layouts.
#pragma once

#include <cstddef>

#include "platform/win/basetypes.h"

using HWND = void*;  // the same alias SetupAPI declares
// Left incomplete so that HMONITOR is a pointer type of its own: a plain HWND, being void*, does
// not convert to it implicitly.
struct HMONITOR__;
using HMONITOR = HMONITOR__*;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;

// Gives an unsigned WORD. A packed screen coordinate can be negative left of or above the primary
// monitor, so cast it to short: 0xFFF8 is -8, not 65528.
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))

struct POINT {
  LONG x;
  LONG y;
};
using LPPOINT = POINT*;

// The right and bottom edges lie just outside, so the width is right - left.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
static_assert(sizeof(MSG) == 48, "MSG");
static_assert(offsetof(MSG, message) == 8 && offsetof(MSG, wParam) == 16 && offsetof(MSG, lParam) == 24 &&
                  offsetof(MSG, time) == 32 && offsetof(MSG, pt) == 36,
              "MSG fields");

// WM_GETMINMAXINFO passes a pointer to this in lParam, and the handler changes it in place.
struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};
using LPMINMAXINFO = MINMAXINFO*;
static_assert(sizeof(MINMAXINFO) == 40, "MINMAXINFO");

struct MONITORINFO {
  // Must hold sizeof(MONITORINFO) before GetMonitorInfo is called, or the call fails.
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
using LPMONITORINFO = MONITORINFO*;
static_assert(sizeof(MONITORINFO) == 40, "MONITORINFO");

#define MONITORINFOF_PRIMARY 0x00000001
#define MONITOR_DEFAULTTONULL 0x00000000
#define MONITOR_DEFAULTTOPRIMARY 0x00000001
#define MONITOR_DEFAULTTONEAREST 0x00000002

#define WM_GETMINMAXINFO 0x0024
#define WM_NCCALCSIZE 0x0083
#define WM_NCHITTEST 0x0084
#define WM_NCACTIVATE 0x0086
#define WM_NCLBUTTONDBLCLK 0x00A3
#define WM_CAPTURECHANGED 0x0215
#define WM_DPICHANGED 0x02E0

#define HTCLIENT 1
#define HTCAPTION 2

// The window's outer rectangle in screen coordinates (physical pixels).
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
HMONITOR MonitorFromWindow(HWND hwnd, DWORD dwFlags);
HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags);
BOOL GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi);
BOOL GetMonitorInfoA(HMONITOR hMonitor, LPMONITORINFO lpmi);

// Device-change broadcasts (dbt.h): a volume's arrival or removal.
#define WM_DEVICECHANGE 0x0219
// These events arrive in wParam of WM_DEVICECHANGE, with lParam pointing to a DEV_BROADCAST_HDR.
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEREMOVECOMPLETE 0x8004
#define DBT_DEVTYP_VOLUME 0x00000002

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  // Check for DBT_DEVTYP_VOLUME before casting to DEV_BROADCAST_VOLUME; other device types have
  // other layouts after the header.
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
using PDEV_BROADCAST_HDR = DEV_BROADCAST_HDR*;

struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  // One bit per drive letter from A: at bit 0, so 0x10 is E:. Several bits may be set at once.
  DWORD dbcv_unitmask;
  WORD dbcv_flags;
};
using PDEV_BROADCAST_VOLUME = DEV_BROADCAST_VOLUME*;
static_assert(sizeof(DEV_BROADCAST_HDR) == 12, "DEV_BROADCAST_HDR");
// The members take 18 bytes; alignment to 4 pads them to 20.
static_assert(sizeof(DEV_BROADCAST_VOLUME) == 20 && offsetof(DEV_BROADCAST_VOLUME, dbcv_unitmask) == 12,
              "DEV_BROADCAST_VOLUME");
