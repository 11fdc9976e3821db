/*
 * Runs a host program to its end and hands back its exit code and its output. runTool finds the
 * program with findTool, builds the environment with toolEnvironment, starts the child with both
 * output streams on one pipe, reads that pipe until it closes and only then waits for the child.
 * No shell is involved, so arguments arrive exactly as given.
 */
#include "volume/Tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace sim::volume {

namespace {

std::string findTool(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  // The layer points PATH at the stand-in programs; the host's own is kept aside.
  const char* hostPath = std::getenv("QSTEN2_HOST_PATH") ? std::getenv("QSTEN2_HOST_PATH") : std::getenv("PATH");
  std::string dirs = hostPath ? hostPath : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    // npos is cut to the length, so the last folder is tried too; start then passes the end and
    // the loop stops.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// The caller's environment with the settings that keep mtools from reading the user's
// configuration and from refusing an image whose geometry it does not like, and that keep the
// tools' messages in English.
std::vector<std::string> toolEnvironment() {
  static const char* const kOverrides[] = {"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null", "LC_ALL=C"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    bool overridden = false;
    for (const char* o : kOverrides) {
      // The length includes the '=', so LC_ALL= does not match a longer name that merely starts
      // alike.
      const size_t n = std::strchr(o, '=') - o + 1;
      if (std::strncmp(*e, o, n) == 0) overridden = true;
    }
    if (!overridden) env.emplace_back(*e);
  }
  for (const char* o : kOverrides) env.emplace_back(o);
  return env;
}

}  // namespace

int runTool(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  const std::string path = findTool(argv[0]);
  if (path.empty()) {
    if (output) *output = argv[0] + ": not installed";
    return -1;
  }
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by adddup2 as
  // 1 and 2 stay open there.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings = toolEnvironment();
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    // Ends when the last writer closes the pipe, which is why the parent closed its own write end
    // first. Waiting before reading could hang: a child with much output blocks on a full pipe.
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(pipeFds[0]);
  if (output) *output = text;
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sim::volume
