// Shell items of the paths of the simulated machine's volumes, with the one property the program
// reads of them: the BitLocker protection of the volume ("System.Volume.BitLockerProtection").
#include <atomic>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>

#include "ole32/ComClasses.h"
#include "ole32/ComObject.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/Volume.h"
#include "sim/VolumeMirror.h"

const IID IID_IShellItem = {0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};
const IID IID_IShellItem2 = {0x7E9FB0D3, 0x919F, 0x4307, {0xAB, 0x2E, 0x9B, 0x18, 0x60, 0x31, 0x0C, 0x93}};

namespace platform::shell {

namespace {

// The stand-in's own key for the property; callers look it up by its name.
constexpr PROPERTYKEY kBitLockerProtection = {
    {0x9A3F1C20, 0x5B7D, 0x4E21, {0x8C, 0x4A, 0x51, 0x0B, 0x7E, 0x33, 0xD2, 0x61}}, 1};
constexpr wchar_t kBitLockerProtectionName[] = L"System.Volume.BitLockerProtection";

bool sameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return a.fmtid == b.fmtid && a.pid == b.pid;
}

// The host file or folder a drive-letter path reaches; volume GUID paths name the volume's root.
bool pathExists(sim::Machine& m, const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return true;
  std::string below = path.substr(2);
  for (auto& c : below)
    if (c == '\\') c = '/';
  while (!below.empty() && below.front() == '/') below.erase(below.begin());
  std::error_code ec;
  return std::filesystem::exists(sim::mirroredLetterFolder(m, path[0]) / below, ec);
}

class ShellItem : public platform::com::ComObject<IShellItem2> {
 public:
  ShellItem(std::shared_ptr<sim::Machine> m, std::string path)
      : ComObject({IID_IShellItem, IID_IShellItem2}), machine_(std::move(m)), path_(std::move(path)) {}

  HRESULT GetProperty(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    PropVariantInit(value);
    if (!sameKey(key, kBitLockerProtection)) return S_OK;  // a property the item does not have is empty
    const auto v = sim::volumeForPath(*machine_, path_);
    if (!v) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (v->bitLocker == sim::kBitLockerUnreadable) return E_FAIL;
    value->vt = VT_I4;
    value->lVal = v->bitLocker;
    return S_OK;
  }

 private:
  std::shared_ptr<sim::Machine> machine_;
  std::string path_;
};

}  // namespace

}  // namespace platform::shell

HRESULT SHCreateItemFromParsingName(LPCWSTR path, IBindCtx*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!platform::com::threadInitialized()) return CO_E_NOTINITIALIZED;
  if (!path || !*path) return E_INVALIDARG;
  const std::string name = platform::narrow(path);
  auto m = platform::machine();
  if (!m || !sim::volumeForPath(*m, name) || !platform::shell::pathExists(*m, name))
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto* item = new platform::shell::ShellItem(m, name);
  const HRESULT hr = item->QueryInterface(riid, ppv);
  item->Release();
  return hr;
}

HRESULT PSGetPropertyKeyFromName(LPCWSTR name, PROPERTYKEY* key) {
  if (!name || !key) return E_POINTER;
  if (std::wcscmp(name, platform::shell::kBitLockerProtectionName) != 0) return TYPE_E_ELEMENTNOTFOUND;
  *key = platform::shell::kBitLockerProtection;
  return S_OK;
}

HRESULT PropVariantClear(PROPVARIANT* pv) {
  if (!pv) return E_INVALIDARG;
  // The stand-in hands out numbers only; nothing is owned.
  PropVariantInit(pv);
  return S_OK;
}
