/*
 * Runs WQL queries against WMI through raw COM pointers. Construction goes from COM to the locator
 * to the services pointer and stops at the first step that fails; isReady is how a caller learns
 * the outcome, since the constructor reports nothing. release undoes those steps in reverse. The
 * free functions at the end open a connection for one call and turn the first row of a result into
 * Qt strings.
 */
#include "WmiQuery.h"

namespace DataCollection {

namespace {
// COM security can be set once per process; a second attempt only fails.
bool g_comSecuritySet = false;

// Owns a BSTR for one scope. Use it as a local only: a copy would free the same string twice.
struct Bstr {
  explicit Bstr(const QString& text) : value(SysAllocString(text.toStdWString().c_str())) {}
  ~Bstr() { SysFreeString(value); }
  BSTR value;
};
}  // namespace

WmiQuery::WmiQuery() {
  initializeCom();
  if (comInitialized) connect();
}

WmiQuery::~WmiQuery() {
  release();
}

void WmiQuery::initializeCom() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    // A thread already in the multithreaded apartment refuses the first call with
    // RPC_E_CHANGED_MODE, and this one then joins that apartment. S_FALSE, for a thread
    // initialised the same way before, counts as success and needs its own CoUninitialize too.
    hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return;
  }
  if (!g_comSecuritySet) {
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                         EOAC_NONE, nullptr);
    g_comSecuritySet = true;
  }
  comInitialized = true;
}

void WmiQuery::connect() {
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<LPVOID*>(&locator)))) {
    locator = nullptr;
    return;
  }
  Bstr space(QStringLiteral("ROOT\\CIMV2"));
  HRESULT hr = locator->ConnectServer(space.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  if (SUCCEEDED(hr))
    hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    // Either step can lead here: services is null when ConnectServer failed and set when only the
    // proxy blanket did.
    if (services) services->Release();
    services = nullptr;
    locator->Release();
    locator = nullptr;
    return;
  }
  connected = true;
}

bool WmiQuery::execQuery(const QString& wql, IEnumWbemClassObject** result) {
  if (!result) return false;
  *result = nullptr;
  if (!isReady()) return false;
  Bstr language(QStringLiteral("WQL"));
  Bstr query(wql);
  // With these flags the call returns before the query has run, so some query errors appear only
  // when the enumerator is read.
  const HRESULT hr = services->ExecQuery(language.value, query.value,
                                         WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, result);
  if (FAILED(hr)) {
    *result = nullptr;
    return false;
  }
  return true;
}

void WmiQuery::release() {
  // Interface pointers go before CoUninitialize. Each member is reset, so the destructor does
  // nothing more after an explicit release.
  if (services) services->Release();
  services = nullptr;
  if (locator) locator->Release();
  locator = nullptr;
  if (comInitialized) CoUninitialize();
  comInitialized = false;
  connected = false;
}

bool readStringProperty(IWbemClassObject* object, const wchar_t* name, QString& value) {
  VARIANT v;
  VariantInit(&v);
  bool read = false;
  if (SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR && v.bstrVal) {
    value = QString::fromWCharArray(v.bstrVal, static_cast<int>(SysStringLen(v.bstrVal)));
    read = true;
  }
  VariantClear(&v);
  return read;
}

QStringList readFirstObjectStrings(const QString& wql, const QStringList& properties) {
  QStringList values;
  // Declared before the raw pointers and destroyed at return, so COM stays up until the object and
  // the enumerator are released.
  WmiQuery wmi;
  IEnumWbemClassObject* items = nullptr;
  if (!wmi.isReady() || !wmi.execQuery(wql, &items)) return values;
  IWbemClassObject* object = nullptr;
  ULONG returned = 0;
  if (SUCCEEDED(items->Next(WBEM_INFINITE, 1, &object, &returned)) && returned == 1 && object) {
    for (const QString& p : properties) {
      QString value;
      readStringProperty(object, p.toStdWString().c_str(), value);
      values << value;
    }
    object->Release();
  }
  items->Release();
  return values;
}

}  // namespace DataCollection
