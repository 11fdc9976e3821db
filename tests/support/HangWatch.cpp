// A test process that is still running after QSTEN2_HANG_DUMP_SECONDS prints the stacks of all its
// threads and the programs it started, so that a case which hangs on a loaded build machine can be
// mended from the log instead of only being killed by CTest's timeout. The process goes on
// afterwards: CTest's own timeout decides what happens to it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

void printChildren() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) {
      std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
      std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      for (char& c : args)
        if (c == '\0') c = ' ';
      std::fprintf(stderr, "hang watch: child %s: %s\n", pid.c_str(), args.c_str());
    }
  }
}

void printStacks() {
  const std::string pid = std::to_string(::getpid());
  const char* argv[] = {"gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t child = 0;
  if (::posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    std::fprintf(stderr, "hang watch: gdb could not be started\n");
  }
  posix_spawn_file_actions_destroy(&actions);
}

struct HangWatch {
  HangWatch() {
    const char* value = std::getenv("QSTEN2_HANG_DUMP_SECONDS");
    const long seconds = value ? std::strtol(value, nullptr, 10) : 0;
    if (seconds <= 0) return;
    // Programs this process starts (death-test children, the clone's child) have their own clock.
    ::unsetenv("QSTEN2_HANG_DUMP_SECONDS");
    std::thread([seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      std::fprintf(stderr, "hang watch: pid %d still runs after %ld s; its threads and programs:\n",
                   static_cast<int>(::getpid()), seconds);
      printChildren();
      printStacks();
      std::fflush(stderr);
    }).detach();
  }
};

const HangWatch g_watch;

}  // namespace
