// The thread context capture and the process's one top-level exception filter, which raised
// exceptions and the fatal signals of the host (access violation, integer division by zero,
// illegal instruction) reach.
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "MinHook.h"

#include "platform/CrashKit.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"

namespace {

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_topLevelFilter{nullptr};

}  // namespace

// Not inlined, and with a frame of its own: the caller's return address and stack pointer are
// read from that frame, so Rip lies in the caller, just after its call.
#if defined(__clang__)
// clang has no such attribute; the builds it makes keep every frame pointer (-fno-omit-frame-pointer).
__attribute__((noinline))
#else
__attribute__((noinline, optimize("no-omit-frame-pointer")))
#endif
void RtlCaptureContext(PCONTEXT c) {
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

namespace {

// Ends the process as an unhandled exception ends it: at once, with the code. A code wider than a
// host exit code reaches the parent through the state folder.
[[noreturn]] void endWithCode(DWORD code) {
  if (code >= static_cast<DWORD>(sim::kWideExitCode))
    if (auto m = platform::machine()) sim::leaveExitCode(m->stateDir(), ::getpid(), code);
  ::_exit(code < static_cast<DWORD>(sim::kWideExitCode) ? static_cast<int>(code) : sim::kWideExitCode);
}

DWORD exceptionCodeOf(int signal, int signalCode) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGILL:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
      return signalCode == FPE_INTOVF ? 0xC0000095u /* integer overflow */ : EXCEPTION_INT_DIVIDE_BY_ZERO;
  }
}

void onFatalSignal(int signal, siginfo_t* info, void* frame) {
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_topLevelFilter.load();
  if (!filter) {
    // Nothing to hand it to: the host's own default (a core, the signal as the status).
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(frame);
  const greg_t* g = uc->uc_mcontext.gregs;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  context.Rax = static_cast<DWORD64>(g[REG_RAX]);
  context.Rcx = static_cast<DWORD64>(g[REG_RCX]);
  context.Rdx = static_cast<DWORD64>(g[REG_RDX]);
  context.Rbx = static_cast<DWORD64>(g[REG_RBX]);
  context.Rsp = static_cast<DWORD64>(g[REG_RSP]);
  context.Rbp = static_cast<DWORD64>(g[REG_RBP]);
  context.Rsi = static_cast<DWORD64>(g[REG_RSI]);
  context.Rdi = static_cast<DWORD64>(g[REG_RDI]);
  context.R8 = static_cast<DWORD64>(g[REG_R8]);
  context.R9 = static_cast<DWORD64>(g[REG_R9]);
  context.R10 = static_cast<DWORD64>(g[REG_R10]);
  context.R11 = static_cast<DWORD64>(g[REG_R11]);
  context.R12 = static_cast<DWORD64>(g[REG_R12]);
  context.R13 = static_cast<DWORD64>(g[REG_R13]);
  context.R14 = static_cast<DWORD64>(g[REG_R14]);
  context.R15 = static_cast<DWORD64>(g[REG_R15]);
  context.Rip = static_cast<DWORD64>(g[REG_RIP]);
  context.EFlags = static_cast<DWORD>(g[REG_EFL]);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = exceptionCodeOf(signal, info ? info->si_code : 0);
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    // Read (0) or write (1), then the address that was touched.
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = (g[REG_ERR] & 2) ? 1 : 0;
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info ? info->si_addr : nullptr);
  }
  EXCEPTION_POINTERS pointers{&record, &context};
  // Continue-execution runs the faulting instruction again, as on Windows.
  if (filter(&pointers) == EXCEPTION_CONTINUE_EXECUTION) return;
  endWithCode(record.ExceptionCode);
}

void mapFatalSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // The signal stays blocked while the filter runs: a fault inside it ends the process at once.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(s, &action, nullptr);
  });
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER platform::currentTopLevelFilter() {
  return g_topLevelFilter.load();
}

// Hookable: the crash-handler library keeps its filter in place by hooking this function.
HOOKABLE_ENTRY LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  if (filter) mapFatalSignals();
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
  // Nobody went on: the process ends at once with the code, as an unhandled exception ends it.
  endWithCode(code);
}
