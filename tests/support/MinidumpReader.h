// Reads the minidumps of the crash tests, from the public description of the file layout: the
// header and stream directory, the system information, the exception stream and the thread list
// with each thread's stack bytes and context. Bounds are checked: a damaged file reads as invalid.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct MinidumpThread {
  uint32_t id = 0;
  uint64_t stackStart = 0;
  std::vector<uint8_t> stack;
  std::vector<uint8_t> context;
};

struct Minidump {
  uint32_t version = 0;  // the low 16 bits are the format's version
  uint32_t streamCount = 0;
  std::vector<uint32_t> streamTypes;
  uint16_t processorArchitecture = 0;
  uint32_t platformId = 0;
  bool hasException = false;
  uint32_t exceptionThreadId = 0;
  uint32_t exceptionCode = 0;
  uint32_t exceptionFlags = 0;
  uint64_t exceptionAddress = 0;
  std::vector<uint8_t> exceptionContext;
  std::vector<MinidumpThread> threads;

  // Fields of a 64-bit context.
  static uint64_t rip(const std::vector<uint8_t>& context);
  static uint64_t rsp(const std::vector<uint8_t>& context);
};

// nullopt (with the reason in `error`) for a file that is not a whole minidump.
std::optional<Minidump> readMinidump(const std::vector<uint8_t>& bytes, std::string* error = nullptr);
std::optional<Minidump> readMinidumpFile(const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace testsupport
