// The dumps the simulated crash handler writes: minidumps in the documented file layout, with only
// what a crash report of this system needs: the header and its stream directory, the system
// information (64-bit x86), the exception stream (code, flags, address, thread, context) and a
// thread list holding the faulting thread with its stack bytes.
//
// The crashing process copies what the dump needs into its request (the context and at most
// 64 KiB of its stack from the stack pointer up): the handler never reads another process's memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

constexpr size_t kDumpStackLimit = 64 * 1024;
constexpr size_t kDumpContextSize = 1232;  // a 64-bit thread context

struct DumpRequest {
  uint32_t exceptionCode = 0;
  uint32_t exceptionFlags = 0;
  uint64_t exceptionAddress = 0;
  uint32_t threadId = 0;
  uint32_t processId = 0;
  bool withoutCrash = false;     // a dump the process asked for and went on running
  std::vector<uint8_t> context;  // kDumpContextSize bytes
  uint64_t stackStart = 0;       // address of stack[0]
  std::vector<uint8_t> stack;
  // The simple annotations of every module of the process that registered some.
  std::map<std::string, std::string> simpleAnnotations;
};

// The request as it crosses the channel to the handler, and back; false for a damaged frame.
std::vector<uint8_t> encodeDumpRequest(const DumpRequest& request);
bool decodeDumpRequest(const std::vector<uint8_t>& frame, DumpRequest& request);

// The minidump file of a request.
std::vector<uint8_t> writeMinidump(const DumpRequest& request, uint32_t timeDateStamp);

}  // namespace sim
