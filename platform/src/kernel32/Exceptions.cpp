// The thread context capture and the process's one top-level exception filter.
#include <unistd.h>

#include <atomic>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"

namespace {

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_topLevelFilter{nullptr};

}  // namespace

// Not inlined, and with a frame of its own: the caller's return address and stack pointer are
// read from that frame, so Rip lies in the caller, just after its call.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) void RtlCaptureContext(PCONTEXT c) {
  if (!c) return;
  DWORD64 rbx, r12, r13, r14, r15;
  asm volatile("mov %%rbx, %0\n\tmov %%r12, %1\n\tmov %%r13, %2\n\tmov %%r14, %3\n\tmov %%r15, %4"
               : "=m"(rbx), "=m"(r12), "=m"(r13), "=m"(r14), "=m"(r15));
  auto* frame = static_cast<DWORD64*>(__builtin_frame_address(0));
  c->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  c->Rip = reinterpret_cast<DWORD64>(__builtin_return_address(0));
  c->Rbp = frame[0];                               // the caller's frame pointer, saved on entry
  c->Rsp = reinterpret_cast<DWORD64>(frame) + 16;  // where the caller's stack stands after the call
  c->Rbx = rbx;
  c->R12 = r12;
  c->R13 = r13;
  c->R14 = r14;
  c->R15 = r15;
  uint16_t cs, ss;
  asm volatile("mov %%cs, %0\n\tmov %%ss, %1" : "=r"(cs), "=r"(ss));
  c->SegCs = cs;
  c->SegSs = ss;
  c->EFlags = static_cast<DWORD>(__builtin_ia32_readeflags_u64());
  uint32_t mxcsr;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  c->MxCsr = mxcsr;
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  return g_topLevelFilter.exchange(filter);
}

LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* exceptionInfo) {
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_topLevelFilter.load();
  return filter ? filter(exceptionInfo) : EXCEPTION_CONTINUE_SEARCH;
}

__attribute__((noinline)) void RaiseException(DWORD code, DWORD flags, DWORD count, const ULONG_PTR* arguments) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  record.NumberParameters = count < EXCEPTION_MAXIMUM_PARAMETERS ? count : EXCEPTION_MAXIMUM_PARAMETERS;
  for (DWORD i = 0; arguments && i < record.NumberParameters; ++i) record.ExceptionInformation[i] = arguments[i];
  CONTEXT context{};
  RtlCaptureContext(&context);
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  EXCEPTION_POINTERS pointers{&record, &context};
  const LONG answer = UnhandledExceptionFilter(&pointers);
  if (answer == EXCEPTION_CONTINUE_EXECUTION && !(record.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) return;
  // Nobody went on: the process ends at once with the code, as an unhandled exception ends it. A
  // code wider than a host exit code reaches the parent through the state folder.
  if (code >= static_cast<DWORD>(sim::kWideExitCode))
    if (auto m = platform::machine()) sim::leaveExitCode(m->stateDir(), ::getpid(), code);
  ::_exit(code < static_cast<DWORD>(sim::kWideExitCode) ? static_cast<int>(code) : sim::kWideExitCode);
}
