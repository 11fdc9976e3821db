// shutdown.exe: the switches the program gives it (/p power off at once; /s, /r shut down or
// restart, /t the wait in seconds, /f, /a). The simulated machine keeps running: the journal
// holds the request. Switches Windows refuses (an unknown one, /p with /t, no action) print the
// usage and end with ERROR_INVALID_PARAMETER, as shutdown.exe does.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "StandIn.h"

namespace standin {

namespace {

constexpr uint32_t kInvalidParameter = 87;

int usage(Context& ctx) {
  print(
      "Usage: shutdown [/i | /l | /s | /sg | /r | /g | /a | /p | /h | /e | /o] [/hybrid] [/soft] [/fw] [/f]\n"
      "    [/m \\\\computer][/t xxx][/d [p|u:]xx:yy [/c \"comment\"]]\n",
      stderr);
  return exitWith(ctx, kInvalidParameter);
}

bool isNumber(const std::string& s) {
  if (s.empty() || s.size() > 6) return false;
  for (const char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

int shutdownMain(Context& ctx) {
  int actions = 0;
  bool powerOff = false;
  bool timed = false;
  for (size_t i = 0; i < ctx.args.size(); ++i) {
    const std::string a = lower(ctx.args[i]);
    if (a == "/p") {
      powerOff = true;
      ++actions;
    } else if (a == "/s" || a == "/r" || a == "/a") {
      ++actions;
    } else if (a == "/f") {
    } else if (a == "/t") {
      if (i + 1 >= ctx.args.size() || !isNumber(ctx.args[i + 1]) || std::atol(ctx.args[i + 1].c_str()) > 315360000)
        return usage(ctx);
      timed = true;
      ++i;
    } else {
      return usage(ctx);
    }
  }
  if (actions != 1 || (powerOff && timed)) return usage(ctx);
  return 0;
}

}  // namespace standin
