// sc: the service records of the machine, as Windows' sc prints and changes them. Commands:
// query, qc, config (start= only), start, stop.
#include <cstdio>

#include "StandIn.h"
#include "sim/Services.h"

namespace standin {

namespace {

// Windows' own error numbers; they serve as sc's exit codes.
constexpr uint32_t kInvalidCommandLine = 1639;
constexpr uint32_t kNoSuchService = 1060;

// Only the word comes from here; printStatus prints the number from the enum value itself, so
// those values show in the output.
const char* stateName(sim::ServiceState s) {
  switch (s) {
    case sim::ServiceState::Stopped:
      return "STOPPED";
    case sim::ServiceState::StartPending:
      return "START_PENDING";
    case sim::ServiceState::StopPending:
      return "STOP_PENDING";
    case sim::ServiceState::Running:
      return "RUNNING";
  }
  return "UNKNOWN";
}

const char* startName(sim::ServiceStart s) {
  switch (s) {
    case sim::ServiceStart::Boot:
      return "BOOT_START";
    case sim::ServiceStart::System:
      return "SYSTEM_START";
    case sim::ServiceStart::Auto:
      return "AUTO_START";
    case sim::ServiceStart::Demand:
      return "DEMAND_START";
    case sim::ServiceStart::Disabled:
      return "DISABLED";
  }
  return "";
}

// Hexadecimal without a prefix, then the name: 0x10 gives "10  WIN32_OWN_PROCESS". Another type
// gives its number and no name.
std::string typeText(uint32_t type) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%x  %s", type,
                type == 0x10   ? "WIN32_OWN_PROCESS"
                : type == 0x20 ? "WIN32_SHARE_PROCESS"
                               : "");
  return buf;
}

// Prints the error in sc's form and ends with the same code, so the text and the errorlevel agree.
// The call is the name that sc shows for the step that failed.
int failed(Context& ctx, const char* call, uint32_t code, const std::string& text) {
  print("[SC] " + std::string(call) + " FAILED " + std::to_string(code) + ":\n\n" + text + "\n\n");
  return exitWith(ctx, code);
}

int noService(Context& ctx, const char* call) {
  return failed(ctx, call, kNoSuchService, "The specified service does not exist as an installed service.");
}

// Shared by query, start and stop. Name, type and state come from the record; exit codes,
// checkpoint and wait hint are fixed zeros.
void printStatus(const sim::ServiceRecord& r) {
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "\nSERVICE_NAME: %s \n"
                "        TYPE               : %s  \n"
                "        STATE              : %u  %s \n"
                "        WIN32_EXIT_CODE    : 0  (0x0)\n"
                "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
                "        CHECKPOINT         : 0x0\n"
                "        WAIT_HINT          : 0x0\n",
                r.name.c_str(), typeText(r.type).c_str(), static_cast<unsigned>(r.state), stateName(r.state));
  print(buf);
}

int usage(Context& ctx) {
  print(
      "DESCRIPTION:\n        SC is a command line program used for communicating with the\n"
      "        Service Control Manager and services.\nUSAGE:\n        sc <server> [command] [service name] "
      "<option1> <option2>...\n");
  return exitWith(ctx, kInvalidCommandLine);
}

}  // namespace

// args[0] is the command and args[1] the service, so fewer than two words give the usage text.
// Each command checks for itself that the service was found, because the call named in the error
// differs.
int scMain(Context& ctx) {
  const auto& a = ctx.args;
  if (a.size() < 2) return usage(ctx);
  const std::string command = lower(a[0]);
  const std::string& name = a[1];
  sim::Services services(ctx.stateDir);
  // Looked up once, before any change; a command that updates the service must look it up again to
  // show the new state.
  const auto record = services.find(name);

  if (command == "query") {
    if (!record) return noService(ctx, "EnumQueryServicesStatus:OpenService");
    printStatus(*record);
    print("\n");
    return 0;
  }
  // Error control is printed as a fixed NORMAL. "(DELAYED)" follows the start type when the record
  // has the delay flag.
  if (command == "qc") {
    if (!record) return noService(ctx, "OpenService");
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "[SC] QueryServiceConfig SUCCESS\n\n"
                  "SERVICE_NAME: %s\n"
                  "        TYPE               : %s\n"
                  "        START_TYPE         : %u   %s%s\n"
                  "        ERROR_CONTROL      : 1   NORMAL\n"
                  "        DISPLAY_NAME       : %s\n",
                  record->name.c_str(), typeText(record->type).c_str(), static_cast<unsigned>(record->startType),
                  startName(record->startType), record->delayedAutoStart ? "  (DELAYED)" : "",
                  record->displayName.c_str());
    print(buf);
    return 0;
  }
  if (command == "config") {
    // sc's options are "name= value" pairs: the '=' belongs to the option word.
    std::string start;
    // Walks the pairs from the third word on. "config X start= auto" has one pair; "config X
    // start=auto" has a single word there, so the loop does not run and the usage text follows.
    // With several pairs the last one counts.
    for (size_t i = 2; i + 1 < a.size(); i += 2) {
      if (lower(a[i]) != "start=") return usage(ctx);
      start = lower(a[i + 1]);
    }
    // An odd number of words after the service name leaves an option without a value, which the
    // loop skips; it is refused here before anything changes.
    if (start.empty() || (a.size() - 2) % 2 != 0) return usage(ctx);
    // Each branch that goes on sets the type. The value is checked before the service, so a bad
    // value gives the usage text even for an unknown service.
    sim::ServiceStart type;
    bool delayed = false;
    if (start == "boot")
      type = sim::ServiceStart::Boot;
    else if (start == "system")
      type = sim::ServiceStart::System;
    else if (start == "auto")
      type = sim::ServiceStart::Auto;
    else if (start == "delayed-auto")
      type = sim::ServiceStart::Auto, delayed = true;
    else if (start == "demand")
      type = sim::ServiceStart::Demand;
    else if (start == "disabled")
      type = sim::ServiceStart::Disabled;
    else
      return usage(ctx);
    if (!record) return noService(ctx, "OpenService");
    // Both fields are written together: a later "start= auto" also clears the delay that
    // "delayed-auto" had set.
    services.update(name, [&](sim::ServiceRecord& r) {
      r.startType = type;
      r.delayedAutoStart = delayed;
    });
    print("[SC] ChangeServiceConfig SUCCESS\n");
    return 0;
  }
  if (command == "start") {
    if (!record) return noService(ctx, "OpenService");
    // The tests run in this order: a running service answers 1056 even if it has since been
    // disabled, and a disabled one answers 1058 before its own start error is looked at.
    if (record->state == sim::ServiceState::Running)
      return failed(ctx, "StartService", 1056, "An instance of the service is already running.");
    if (record->startType == sim::ServiceStart::Disabled)
      return failed(ctx, "StartService", 1058,
                    "The service cannot be started, either because it is disabled or because it has no enabled "
                    "devices associated with it.");
    // A record with a start error other than zero refuses to start: the error becomes the exit
    // code and the state stays as it was.
    if (record->startError) return failed(ctx, "StartService", record->startError, "The service did not start.");
    // Goes straight to Running, with no START_PENDING in between.
    services.update(name, [](sim::ServiceRecord& r) { r.state = sim::ServiceState::Running; });
    auto now = *services.find(name);
    printStatus(now);
    return 0;
  }
  if (command == "stop") {
    if (!record) return noService(ctx, "OpenService");
    // Stopped is the one state refused; a service in a pending state is set to Stopped like a
    // running one.
    if (record->state == sim::ServiceState::Stopped)
      return failed(ctx, "ControlService", 1062, "The service has not been started.");
    services.update(name, [](sim::ServiceRecord& r) { r.state = sim::ServiceState::Stopped; });
    auto now = *services.find(name);
    // Changes the local copy alone. The stored state is already Stopped, so a query right after
    // this prints STOPPED.
    now.state = sim::ServiceState::StopPending;  // what sc shows the moment it asked
    printStatus(now);
    return 0;
  }
  return usage(ctx);
}

}  // namespace standin
