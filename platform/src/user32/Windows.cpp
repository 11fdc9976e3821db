// Window rectangles and the monitors of the simulated machine's display. Monitor handles are the
// monitor's place in the display plus one; windows are the handles tests gave a rectangle.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"

namespace {

std::mutex& windowsLock() {
  static std::mutex m;
  return m;
}

std::map<HWND, RECT>& windows() {
  static auto* w = new std::map<HWND, RECT>();
  return *w;
}

std::optional<RECT> windowRect(HWND hwnd) {
  std::lock_guard<std::mutex> lock(windowsLock());
  auto it = windows().find(hwnd);
  if (it == windows().end()) return std::nullopt;
  return it->second;
}

std::vector<sim::Monitor> monitors() {
  return platform::machine()->system().monitors;
}

HMONITOR handleOf(size_t index) {
  return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(index + 1));
}

int64_t overlap(const RECT& r, const sim::Monitor& m) {
  const int64_t w = std::min<int64_t>(r.right, m.right) - std::max<int64_t>(r.left, m.left);
  const int64_t h = std::min<int64_t>(r.bottom, m.bottom) - std::max<int64_t>(r.top, m.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between a rectangle and a monitor; 0 when they touch or overlap.
int64_t distance(const RECT& r, const sim::Monitor& m) {
  const int64_t dx = std::max<int64_t>({0, int64_t{m.left} - r.right, int64_t{r.left} - m.right});
  const int64_t dy = std::max<int64_t>({0, int64_t{m.top} - r.bottom, int64_t{r.top} - m.bottom});
  return dx * dx + dy * dy;
}

// The monitor with the largest share of the rectangle; when none holds any of it, what the flags
// ask for.
HMONITOR monitorFromRect(const RECT& r, DWORD flags) {
  const auto all = monitors();
  size_t best = 0;
  int64_t bestArea = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (const int64_t a = overlap(r, all[i]); a > bestArea) {
      bestArea = a;
      best = i;
    }
  if (bestArea > 0) return handleOf(best);
  if (flags == MONITOR_DEFAULTTOPRIMARY) return handleOf(0);
  if (flags != MONITOR_DEFAULTTONEAREST) return nullptr;
  for (size_t i = 1; i < all.size(); ++i)
    if (distance(r, all[i]) < distance(r, all[best])) best = i;
  return handleOf(best);
}

}  // namespace

namespace platform {

void setWindowRect(void* hwnd, int left, int top, int right, int bottom) {
  std::lock_guard<std::mutex> lock(windowsLock());
  windows()[hwnd] = RECT{left, top, right, bottom};
}

void forgetWindow(void* hwnd) {
  std::lock_guard<std::mutex> lock(windowsLock());
  windows().erase(hwnd);
}

}  // namespace platform

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  const auto r = windowRect(hWnd);
  if (!r) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpRect = *r;
  return TRUE;
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD dwFlags) {
  const auto r = windowRect(hwnd);
  if (!r) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return monitorFromRect(*r, dwFlags);
}

HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags) {
  // A point is a one-pixel rectangle: the monitor that holds it, right and bottom edges excluded.
  return monitorFromRect(RECT{pt.x, pt.y, pt.x + 1, pt.y + 1}, dwFlags);
}

BOOL GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi) {
  const auto all = monitors();
  const uintptr_t index = reinterpret_cast<uintptr_t>(hMonitor);
  if (index == 0 || index > all.size()) {
    SetLastError(ERROR_INVALID_MONITOR_HANDLE);
    return FALSE;
  }
  if (!lpmi || lpmi->cbSize != sizeof(MONITORINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const sim::Monitor& m = all[index - 1];
  lpmi->rcMonitor = RECT{m.left, m.top, m.right, m.bottom};
  lpmi->rcWork = RECT{m.workLeft, m.workTop, m.workRight, m.workBottom};
  lpmi->dwFlags = index == 1 ? MONITORINFOF_PRIMARY : 0;
  return TRUE;
}

BOOL GetMonitorInfoA(HMONITOR hMonitor, LPMONITORINFO lpmi) {
  return GetMonitorInfoW(hMonitor, lpmi);
}
