// The shell's item of a volume path and its BitLocker property, which needs COM on the thread.
#include <gtest/gtest.h>

#include <thread>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"

using testsupport::ScopedMachine;

namespace {

// COM for the life of the object on the calling thread.
struct ComScope {
  // SUCCEEDED also accepts S_FALSE, the reply on a thread that already has COM, and that call too
  // must be balanced by a CoUninitialize.
  ComScope() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  ~ComScope() { CoUninitialize(); }
};

// Returns the first failure of three steps: item from path, key from name, value from item. Once
// created, the item is released on every path. The caller initialises value beforehand and clears
// it afterwards.
HRESULT readProtection(const wchar_t* path, PROPVARIANT* value) {
  IShellItem2* item = nullptr;
  HRESULT hr = SHCreateItemFromParsingName(path, nullptr, IID_IShellItem2, reinterpret_cast<void**>(&item));
  if (FAILED(hr)) return hr;
  PROPERTYKEY key{};
  hr = PSGetPropertyKeyFromName(L"System.Volume.BitLockerProtection", &key);
  if (SUCCEEDED(hr)) hr = item->GetProperty(key, value);
  item->Release();
  return hr;
}

}  // namespace

TEST(SHCreateItemFromParsingName, ReadsTheBitLockerProtectionOfTheVolumeAtThePath) {
  ScopedMachine m(testsupport::volumeMachine);
  // Declared after m, so COM is shut down before the machine goes away.
  ComScope com;
  struct Case {
    const wchar_t* path;
    HRESULT result;
    LONG value;
  } cases[] = {
      {L"C:\\", S_OK, 1},
      {L"C:\\Media\\", S_OK, 3},
      {L"M:\\", S_OK, 3},
      {L"S:\\", S_OK, 6},
      {L"L:\\", E_FAIL, 0},
      {L"Q:\\", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0},
      {L"C:\\NoSuchFolder\\", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0},
      {L"", E_INVALIDARG, 0},
  };
  for (const auto& c : cases) {
    PROPVARIANT value;
    // Starting out empty lets PropVariantClear below succeed even when a failing row never wrote a
    // value.
    PropVariantInit(&value);
    EXPECT_EQ(readProtection(c.path, &value), c.result) << c.path;
    if (c.result == S_OK) {
      EXPECT_EQ(value.vt, VT_I4) << c.path;
      EXPECT_EQ(value.lVal, c.value) << c.path;
    }
    EXPECT_EQ(PropVariantClear(&value), S_OK);
  }
  PROPERTYKEY key{};
  EXPECT_EQ(PSGetPropertyKeyFromName(L"System.Volume.NoSuchProperty", &key), TYPE_E_ELEMENTNOTFOUND);
  // An interface the item does not have.
  void* other = reinterpret_cast<void*>(1);
  const IID unknownIid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(SHCreateItemFromParsingName(L"C:\\", nullptr, unknownIid, &other), E_NOINTERFACE);
  // The pointer started as 1, so null proves that the failing call cleared it.
  EXPECT_EQ(other, nullptr);
}

TEST(SHCreateItemFromParsingName, FailsOnAThreadWithoutCom) {
  ScopedMachine m(testsupport::volumeMachine);
  // All three start as S_OK, which none of the final checks accepts, so a thread body that stops
  // early still fails the test.
  HRESULT without = S_OK, after = S_OK, changed = S_OK;
  std::thread([&] {
    void* item = reinterpret_cast<void*>(1);
    without = SHCreateItemFromParsingName(L"C:\\", nullptr, IID_IShellItem2, &item);
    EXPECT_EQ(item, nullptr);
    // Initialised and uninitialised again, the thread has no COM once more.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // Asking for the other threading model fails and adds nothing to the count, so the single
    // CoUninitialize below balances the first call.
    changed = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoUninitialize();
    after = SHCreateItemFromParsingName(L"C:\\", nullptr, IID_IShellItem2, &item);
  }).join();
  EXPECT_EQ(without, CO_E_NOTINITIALIZED);
  EXPECT_EQ(changed, RPC_E_CHANGED_MODE);
  EXPECT_EQ(after, CO_E_NOTINITIALIZED);
}
