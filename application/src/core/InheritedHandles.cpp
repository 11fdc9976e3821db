/*
 * Builds a process attribute list that names the handles a child may inherit.
 */
#include "InheritedHandles.h"

#include <utility>

InheritedHandles::InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
  if (handles_.empty()) return;
  SIZE_T size = 0;
  // This call fails by design and only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return;
  // Rounds up to whole 8-byte words: 50 bytes take 7.
  storage_.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
    storage_.clear();
    return;
  }
  ok_ = UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
}

InheritedHandles::~InheritedHandles() {
  if (!storage_.empty()) DeleteProcThreadAttributeList(list());
}
