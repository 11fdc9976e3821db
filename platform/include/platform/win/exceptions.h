// Structured exceptions as a 64-bit Windows process sees them: the thread context, the exception
// record, and the one top-level filter of the process.
#pragma once

#include <cstddef>

#include "platform/win/basetypes.h"

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_NONCONTINUABLE 0x1

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_BREAKPOINT 0x80000003u

#define CONTEXT_AMD64 0x00100000L
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x00000001L)
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x00000002L)
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x00000004L)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x00000008L)
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)

struct alignas(16) M128A {
  ULONGLONG Low;
  LONGLONG High;
};

struct alignas(16) XMM_SAVE_AREA32 {
  WORD ControlWord;
  WORD StatusWord;
  BYTE TagWord;
  BYTE Reserved1;
  WORD ErrorOpcode;
  DWORD ErrorOffset;
  WORD ErrorSelector;
  WORD Reserved2;
  DWORD DataOffset;
  WORD DataSelector;
  WORD Reserved3;
  DWORD MxCsr;
  DWORD MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  BYTE Reserved4[96];
};
static_assert(sizeof(XMM_SAVE_AREA32) == 512, "XMM_SAVE_AREA32 is 512 bytes");

struct alignas(16) CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  union {
    XMM_SAVE_AREA32 FltSave;
    struct {
      M128A Header[2];
      M128A Legacy[8];
      M128A Xmm0, Xmm1, Xmm2, Xmm3, Xmm4, Xmm5, Xmm6, Xmm7;
      M128A Xmm8, Xmm9, Xmm10, Xmm11, Xmm12, Xmm13, Xmm14, Xmm15;
    };
  };
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl;
  DWORD64 LastBranchToRip;
  DWORD64 LastBranchFromRip;
  DWORD64 LastExceptionToRip;
  DWORD64 LastExceptionFromRip;
};
using PCONTEXT = CONTEXT*;
static_assert(sizeof(CONTEXT) == 1232, "CONTEXT is 1232 bytes");
static_assert(offsetof(CONTEXT, ContextFlags) == 0x30, "CONTEXT.ContextFlags at 0x30");
static_assert(offsetof(CONTEXT, EFlags) == 0x44, "CONTEXT.EFlags at 0x44");
static_assert(offsetof(CONTEXT, Rax) == 0x78, "CONTEXT.Rax at 0x78");
static_assert(offsetof(CONTEXT, Rsp) == 0x98, "CONTEXT.Rsp at 0x98");
static_assert(offsetof(CONTEXT, Rip) == 0xF8, "CONTEXT.Rip at 0xF8");
static_assert(offsetof(CONTEXT, VectorRegister) == 0x300, "CONTEXT.VectorRegister at 0x300");
static_assert(offsetof(CONTEXT, VectorControl) == 0x4A0, "CONTEXT.VectorControl at 0x4A0");

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;
static_assert(sizeof(EXCEPTION_RECORD) == 152, "EXCEPTION_RECORD is 152 bytes");
static_assert(offsetof(EXCEPTION_RECORD, ExceptionAddress) == 16, "EXCEPTION_RECORD.ExceptionAddress at 16");
static_assert(offsetof(EXCEPTION_RECORD, ExceptionInformation) == 32, "EXCEPTION_RECORD.ExceptionInformation at 32");

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;
static_assert(sizeof(EXCEPTION_POINTERS) == 16, "EXCEPTION_POINTERS is 16 bytes");

using PTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* exceptionInfo);
using LPTOP_LEVEL_EXCEPTION_FILTER = PTOP_LEVEL_EXCEPTION_FILTER;

// The calling thread's registers, as they are where the caller called it (Rip inside the caller).
void RtlCaptureContext(PCONTEXT contextRecord);

// Calls the current top-level filter with the exception and returns its answer (without a filter,
// EXCEPTION_CONTINUE_SEARCH); the process is not ended here.
LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* exceptionInfo);
// Builds the record and the caller's context and calls the top-level filter: an answer of
// execute-handler or continue-search ends the process with the code, continue-execution returns.
void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                    const ULONG_PTR* lpArguments);

// Installs the process's one top-level filter (null: none) and returns the one it replaces.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
