// The handles a child process inherits, and no others. A process-wide inheritable handle (a pipe
// end another thread made for its own child, not yet closed) would otherwise reach this child
// too and keep that other pipe open for as long as this child runs.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32.h"

class InheritedHandles {
 public:
  // The handles must be inheritable; the list is built at once and ok() tells whether it was.
  explicit InheritedHandles(std::vector<HANDLE> handles);
  ~InheritedHandles();
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  bool ok() const { return ok_; }
  // The creation flag and the attribute list to pass with a STARTUPINFOEX.
  static constexpr DWORD kCreationFlag = EXTENDED_STARTUPINFO_PRESENT;
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> handles_;    // the list points at these until the child is made
  std::vector<uint64_t> storage_;  // the attribute list itself, suitably aligned
  bool ok_ = false;
};
