/*
 * Asks the Windows storage WMI provider whether a given disk is an SSD. The lookup initialises COM
 * for the thread, connects to the storage namespace, and walks the physical disks one by one,
 * comparing ids. Every interface obtained on the way is released before COM is uninitialised, on
 * the failure paths too.
 */
#include "api/StorageWmi.h"

#include "cmn/ComUtil.h"

#include <QDebug>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

void printHr(const char* text, HRESULT hr) {
  std::printf("%s%lx\n", text, static_cast<unsigned long>(static_cast<uint32_t>(hr)));
}

}  // namespace

namespace StorageApi {

// On success the caller owns both interfaces and must release them; on failure both pointers are
// null and nothing is left to release. COM must already be initialised on the calling thread.
HRESULT ConnectStorageWmi(IWbemLocator** locator, IWbemServices** services) {
  *locator = nullptr;
  *services = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator));
  if (FAILED(hr)) {
    std::printf("Failed to create IWbemLocator object. Err code = 0x%lx\n",
                static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    *locator = nullptr;
    return hr;
  }
  hr = (*locator)->ConnectServer(Bstr(L"ROOT\\microsoft\\windows\\storage"), nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, services);
  if (FAILED(hr)) {
    printHr("Could not connect. Error code = 0x", hr);
    (*locator)->Release();
    *locator = nullptr;
    *services = nullptr;
    return hr;
  }
  // The proxy needs impersonation level so that the provider can act under the caller's identity
  // when it answers queries.
  hr = CoSetProxyBlanket(*services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    printHr("Could not set proxy blanket. Error code = 0x", hr);
    (*services)->Release();
    (*locator)->Release();
    *services = nullptr;
    *locator = nullptr;
  }
  return hr;
}

}  // namespace StorageApi

// `deviceId` is only read. `isSsd` is only ever set to true, so the caller has to pass it in as
// false; it stays unchanged when the connection or query fails or no disk matches.
void getAllDrives(int& deviceId, bool& isSsd) {
  // Only an initialisation of its own is undone: after RPC_E_CHANGED_MODE the apartment is the
  // caller's, and uninitialising it would tear it down under the caller.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE means COM was already initialised on this thread in the same mode, but it still counts
  // and needs its own CoUninitialize.
  const bool ownsCom = init == S_OK || init == S_FALSE;
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  // The connection steps print their own failures. Whatever happens, COM is left as it was found.
  if (FAILED(StorageApi::ConnectStorageWmi(&locator, &services))) {
    if (ownsCom) CoUninitialize();
    return;
  }
  IEnumWbemClassObject* e = nullptr;
  // The query returns at once and the results are fetched during the loop, so each Next call may
  // block until a disk arrives.
  HRESULT hr = services->ExecQuery(Bstr(L"WQL"), Bstr(L"SELECT * FROM MSFT_PhysicalDisk"),
                                   WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &e);
  if (FAILED(hr) || !e) {
    printHr("Query for MSFT_PhysicalDisk. Error code = 0x", hr);
    services->Release();
    locator->Release();
    if (ownsCom) CoUninitialize();
    return;
  }
  for (;;) {
    IWbemClassObject* o = nullptr;
    ULONG n = 0;
    hr = e->Next(static_cast<LONG>(WBEM_INFINITE), 1, &o, &n);
    // The count decides, not `hr`: the end of the list and a failed fetch both deliver no object
    // and end the loop.
    if (n == 0) break;
    VARIANT id, media;
    // Initialised first, so that a property that cannot be read leaves an empty variant that is
    // still valid to check and clear.
    VariantInit(&id);
    VariantInit(&media);
    o->Get(L"DeviceId", 0, &id, nullptr, nullptr);
    o->Get(L"MediaType", 0, &media, nullptr, nullptr);
    // One byte per character, as the id is plain digits.
    std::string text;
    if (id.vt == VT_BSTR && id.bstrVal)
      for (UINT i = 0; i < SysStringLen(id.bstrVal); ++i) text += static_cast<char>(id.bstrVal[i]);
    try {
      // Compared as numbers: "10" gives 10 and does not match a `deviceId` of 1. An id that was
      // not a string leaves `text` empty, stoi throws, and the handler logs it so that the loop
      // goes on to the next disk.
      const int parsed = std::stoi(text);
      qDebug() << "DeviceId is: " << deviceId << " MediaType: " << isSsd;
      if (parsed == deviceId && media.vt == VT_I4 && media.lVal == 4) isSsd = true;
    } catch (const std::exception& ex) {
      qDebug() << "Conversion error: " << ex.what();
    }
    VariantClear(&id);
    VariantClear(&media);
    o->Release();
  }
  e->Release();
  services->Release();
  locator->Release();
  if (ownsCom) CoUninitialize();
}
