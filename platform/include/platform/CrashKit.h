// Controls of the crash kit stand-in that have no counterpart in the kit: what the last dump
// request of this process came to, and the simple annotations the next dump would carry. Program
// code does not need this header; tests do.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/win32.h"

namespace platform {

// The process's top-level exception filter as it stands, read without installing anything.
LPTOP_LEVEL_EXCEPTION_FILTER currentTopLevelFilter();
// The filter that the kit's client installs when it starts its handler.
LPTOP_LEVEL_EXCEPTION_FILTER kitCrashFilter();

struct DumpOutcome {
  bool written = false;
  std::string uuid;  // the report's UUID text when written
};

// nullopt until this process asked for a dump.
std::optional<DumpOutcome> lastDumpOutcome();

// The simple annotations of every module that registered a dictionary, as a dump takes them.
std::map<std::string, std::string> collectSimpleAnnotations();

}  // namespace platform
