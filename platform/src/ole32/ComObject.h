// Internal: reference counting and QueryInterface for the stand-in's COM classes.
#pragma once

#include <atomic>
#include <initializer_list>
#include <vector>

#include "platform/win/com.h"

namespace platform::com {

template <typename Iface>
class ComObject : public Iface {
 public:
  // The interfaces the object answers besides IUnknown.
  explicit ComObject(std::initializer_list<IID> iids) : iids_(iids) {}

  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    bool known = iid == IID_IUnknown;
    for (const IID& i : iids_) known = known || iid == i;
    if (!known) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<Iface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::vector<IID> iids_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace platform::com
