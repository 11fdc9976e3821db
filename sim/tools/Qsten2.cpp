// qsten2: the installed main program as the setup programs meet it. Started without the option it
// is a running instance: it registers in the machine's state folder ("qsten2/<pid>"), holds its
// program file (a running program's file cannot be deleted) and waits for a "quit" message, which
// ends it with 0. With "--quit" as its first argument (compared exactly) it sends "quit" to a
// running instance and checks every 40 ms until that instance has gone, then ends with 0; with no
// instance it ends at once with 0. An Ignore fault makes an instance ignore "quit".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "StandIn.h"
#include "platform/PathMapper.h"
#include "sim/HeldFiles.h"
#include "sim/StandIns.h"

namespace standin {

namespace {

namespace fs = std::filesystem;

constexpr auto kPoll = std::chrono::milliseconds(40);

fs::path instances(const Context& ctx) {
  return ctx.stateDir / "qsten2";
}

fs::path messageOf(const Context& ctx, int pid) {
  return instances(ctx) / (std::to_string(pid) + ".msg");
}

// Registered instances that still run, oldest first.
std::vector<int> runningInstances(const Context& ctx) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(instances(ctx), ec)) {
    if (e.path().extension() == ".msg") continue;
    int pid = 0;
    try {
      pid = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    if (pid != ::getpid() && sim::processAlive(pid)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

int runInstance(Context& ctx) {
  const bool ignoreQuit = sim::takeStandInFault(ctx.stateDir, ctx.name, sim::StandInFault::Kind::Ignore).has_value();
  std::error_code ec;
  fs::create_directories(instances(ctx), ec);
  const fs::path self = instances(ctx) / std::to_string(::getpid());
  std::ofstream(self) << ctx.program << "\n";
  if (!ctx.program.empty() && ctx.program.find_first_of("\\/") != std::string::npos)
    sim::holdFile(ctx.stateDir, ::getpid(), ctx.hostPath(ctx.program));
  const fs::path message = messageOf(ctx, ::getpid());
  while (true) {
    std::this_thread::sleep_for(kPoll);
    std::string text;
    if (std::ifstream in{message}; in) std::getline(in, text);
    if (text.empty()) continue;
    fs::remove(message, ec);
    if (text == "quit" && !ignoreQuit) break;
  }
  sim::releaseFile(ctx.stateDir, ::getpid());
  fs::remove(self, ec);
  return 0;
}

int quitInstance(Context& ctx) {
  const auto running = runningInstances(ctx);
  if (running.empty()) return 0;
  const int target = running.front();
  {
    const fs::path tmp = messageOf(ctx, target).string() + ".tmp";
    std::ofstream(tmp) << "quit\n";
    std::error_code ec;
    fs::rename(tmp, messageOf(ctx, target), ec);
  }
  while (sim::processAlive(target)) std::this_thread::sleep_for(kPoll);
  return 0;
}

}  // namespace

int qsten2Main(Context& ctx) {
  if (!ctx.args.empty() && ctx.args.front() == "--quit") return quitInstance(ctx);
  return runInstance(ctx);
}

}  // namespace standin
