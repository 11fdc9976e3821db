/*
 * Feeds raw bytes as text to the clone engine's parsers and drops their results, so a parser fails
 * here by crashing, throwing or hanging, not by a wrong answer.
 */
#include "CloneFuzzEntries.h"

#include <sstream>
#include <string>

#include "cmn/DiskCloneBoot.h"
#include "cmn/DiskCloneRobocopy.h"

using namespace DiskCloneUtil;

int FuzzRobocopyLog(const uint8_t* data, size_t size) {
  // The explicit size keeps embedded NULs and needs no terminator.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string line = PickRobocopyLogLine(text);
  RobocopyProgressMessage(line);
  // The unpicked text lets the message parser meet input the line picker did not choose.
  RobocopyProgressMessage(text);
  uint64_t used = 0, baseline = 0;
  ParseUsageLog(text, used, baseline);
  ParseSizeText(text);
  return 0;
}

int FuzzBcdEnum(const uint8_t* data, size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  DiskCloneUtil::BcdElements manager, loader;
  DiskCloneUtil::ParseBcdEnum(manager, loader, text);
  DiskCloneUtil::TrimWhitespace(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

#if defined(QSTEN2_FUZZ_ENTRY_robocopy)
// With neither macro defined, no libFuzzer entry point exists and the two functions are ordinary
// calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzRobocopyLog(data, size);
}
#elif defined(QSTEN2_FUZZ_ENTRY_bcdenum)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzBcdEnum(data, size);
}
#endif
