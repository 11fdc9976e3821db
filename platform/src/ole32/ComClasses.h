// Internal: how the stand-in's modules make their COM classes reachable by CoCreateInstance.
#pragma once

#include <functional>

#include "platform/win/com.h"

namespace platform::com {

using ClassFactory = std::function<HRESULT(REFIID iid, void** ppv)>;
void registerClass(const CLSID& clsid, ClassFactory factory);
// Registers a class whose objects are made with `new T` and start with one reference: the caller
// gets the interface it asked for, or the object goes again.
template <typename T>
void registerClassOf(const CLSID& clsid) {
  registerClass(clsid, [](REFIID iid, void** ppv) -> HRESULT {
    auto* object = new T();
    const HRESULT hr = object->QueryInterface(iid, ppv);
    object->Release();
    return hr;
  });
}
bool threadInitialized();
// The classes the stand-in itself serves (the WMI locator); idempotent.
void registerBuiltinClasses();

}  // namespace platform::com
