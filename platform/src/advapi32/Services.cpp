// The Service Control Manager over the machine's service records (sim/Services.h): handles of
// its own, checked access rights, and start requests that run, fail or time out as the record
// says.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/Services.h"

namespace {

// What a handle stands for: the manager or one service, with the rights asked for at opening.
// Later calls check those rights.
struct ScObject {
  bool manager = false;
  std::string service;  // the record's name, for a service handle
  DWORD access = 0;
};

// Guards both g_handles and g_next.
std::mutex g_mutex;
std::map<uintptr_t, ScObject> g_handles;
// Raised by 8 before each use, so the first handle is 0x1008 and the next 0x1010. Numbers are not
// handed out again after closing, so a stale handle does not come to mean another object.
uintptr_t g_next = 0x1000;

SC_HANDLE add(ScObject o) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_next += 8;
  g_handles[g_next] = std::move(o);
  return reinterpret_cast<SC_HANDLE>(g_next);
}

// Hands out a copy, so the caller can go on without the lock even if another thread closes the
// handle meanwhile.
bool lookup(SC_HANDLE h, ScObject& out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles.end()) return false;
  out = it->second;
  return true;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Built anew for each call from the machine's state folder. Null means there is no machine, which
// callers report as a service that does not exist.
std::unique_ptr<sim::Services> services() {
  auto m = platform::machine();
  if (!m) return nullptr;
  return std::make_unique<sim::Services>(m->stateDir());
}

}  // namespace

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR, DWORD access) {
  // Null or an empty name means the local machine, the one manager that can be opened here.
  if (machineName && *machineName) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  ScObject o;
  o.manager = true;
  o.access = access;
  SetLastError(ERROR_SUCCESS);
  return add(o);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
  ScObject m;
  // A service handle is refused as well: services are opened through a manager handle only.
  if (!lookup(manager, m) || !m.manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto s = services();
  const auto record = s ? s->find(name) : std::nullopt;
  if (!record) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  ScObject o;
  // Keeps the record's own name instead of the caller's text; later calls look the record up by
  // it.
  o.service = record->name;
  o.access = access;
  SetLastError(ERROR_SUCCESS);
  return add(o);
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  ScObject o;
  if (!lookup(service, o) || o.manager) return fail(ERROR_INVALID_HANDLE);
  if (!(o.access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  auto s = services();
  // The record is looked up again on each query, so the status is current, and a service removed
  // since it was opened gives ERROR_SERVICE_DOES_NOT_EXIST.
  const auto record = s ? s->find(o.service) : std::nullopt;
  if (!record) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  *status = SERVICE_STATUS{};
  status->dwServiceType = record->type;
  status->dwCurrentState = static_cast<DWORD>(record->state);
  status->dwControlsAccepted = record->state == sim::ServiceState::Running ? 1u : 0u;  // SERVICE_ACCEPT_STOP
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD, LPCSTR*) {
  ScObject o;
  if (!lookup(service, o) || o.manager) return fail(ERROR_INVALID_HANDLE);
  if (!(o.access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
  auto s = services();
  if (!s) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  DWORD error = ERROR_SUCCESS;
  // The return value tells only whether the record was found; the reason for a refused start comes
  // out through the captured error. The order of the cases matters: a running service reports that
  // even if it is also disabled, and a start error hides the countdown.
  const bool found = s->update(o.service, [&](sim::ServiceRecord& r) {
    if (r.state == sim::ServiceState::Running) {
      error = ERROR_SERVICE_ALREADY_RUNNING;
    } else if (r.startType == sim::ServiceStart::Disabled) {
      error = ERROR_SERVICE_DISABLED;
    } else if (r.startError) {
      error = r.startError;
    } else if (r.startsAfter > 0) {
      // Still coming up: this request times out, a later one finds it ready.
      --r.startsAfter;
      error = ERROR_SERVICE_REQUEST_TIMEOUT;
    } else {
      // Reached once startsAfter is 0. With a value of 2, the first request lowers it to 1 and the
      // second to 0, both timing out, and the third sets the service running.
      r.state = sim::ServiceState::Running;
    }
  });
  if (!found) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (error) return fail(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // erase returns the number of entries removed, so 0 means the handle was unknown or already
  // closed.
  if (!g_handles.erase(reinterpret_cast<uintptr_t>(h))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
