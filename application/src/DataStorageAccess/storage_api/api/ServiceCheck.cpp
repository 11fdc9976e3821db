// The service check of the WMI lookups: a stopped service is started, set to start
// automatically, and waited for through the layer's Sleep.
#include <QDebug>

#include <cctype>
#include <cstring>
#include <string>

#include "api/Uasp.h"
#include "platform/win32.h"

namespace {

// Service names go into the sc command line: only plain names are passed on.
bool plainServiceName(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-') return false;
  return true;
}

bool running(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
}

}  // namespace

bool EnsureServiceRunning(const char* serviceName) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_EXECUTE);
  if (!manager) return false;
  SC_HANDLE service = serviceName ? OpenServiceA(manager, serviceName, SERVICE_QUERY_STATUS | SERVICE_START) : nullptr;
  SERVICE_STATUS status{};
  if (!service || !QueryServiceStatus(service, &status)) {
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return false;
  }
  bool result = status.dwCurrentState == SERVICE_RUNNING;
  if (!result) {
    StartServiceA(service, 0, nullptr);
    for (DWORD wait : {0u, 100u, 200u, 300u}) {
      if (!QueryServiceStatus(service, &status)) break;
      if (status.dwCurrentState == SERVICE_RUNNING) {
        result = true;
        break;
      }
      Sleep(wait);
    }
  }
  if (!result) {
    // Started hidden and not waited for: the start type matters for the next boot, not now.
    if (plainServiceName(serviceName)) {
      const std::string parameters = std::string("config ") + serviceName + " start= auto";
      ShellExecuteA(nullptr, nullptr, "sc", parameters.c_str(), nullptr, SW_HIDE);
    }
    for (int pass = 0; pass < 10 && QueryServiceStatus(service, &status); ++pass) {
      StartServiceA(service, 0, nullptr);
      if (running(service)) {
        result = true;
        break;
      }
      Sleep(500);
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

namespace StorageApi {

bool CheckServiceRunning(const char* serviceName) {
  return CheckServiceRunningWithFlag(serviceName, 1);
}

bool CheckServiceRunningWithFlag(const char* serviceName, int flag) {
  // Each check used to hold a critical section created for that call alone, which excluded no
  // one: it is left out. The flag is taken and not used by the check.
  (void)flag;
  return EnsureServiceRunning(serviceName);
}

}  // namespace StorageApi
