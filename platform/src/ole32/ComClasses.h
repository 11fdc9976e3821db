// Internal: how the stand-in's modules make their COM classes reachable by CoCreateInstance.
#pragma once

#include <functional>

#include "platform/win/com.h"

namespace platform::com {

using ClassFactory = std::function<HRESULT(REFIID iid, void** ppv)>;
void registerClass(const CLSID& clsid, ClassFactory factory);
bool threadInitialized();
// The classes the stand-in itself serves (the WMI locator); idempotent.
void registerBuiltinClasses();

}  // namespace platform::com
