#include "device/Timer.h"

namespace {

DWORD WINAPI emptyBody(LPVOID) {
  return 0;
}

}  // namespace

UDV_CTimer::UDV_CTimer() {
  thread_ = CreateThread(nullptr, 0, emptyBody, nullptr, CREATE_SUSPENDED, &threadId_);
  if (!thread_) threadId_ = 0;
}

UDV_CTimer::~UDV_CTimer() {
  if (thread_) {
    ResumeThread(thread_);
    WaitForSingleObject(thread_, 500);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  threadId_ = 0;
}

void UDV_CTimer::Wait(DWORD ms) const {
  if (thread_)
    WaitForSingleObject(thread_, ms);
  else
    Sleep(ms);  // no thread could be made: sleep on the same clock all the same
}
