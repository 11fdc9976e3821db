// simprobe: a child whose behaviour a test writes as its arguments, run in order:
//   out TEXT      write TEXT to standard output ("\n" in TEXT is a line end)
//   err TEXT      the same to standard error
//   bytes N       write N bytes ("abc...z" repeated)
//   echo          copy standard input to standard output
//   env NAME      write NAME's value from the environment and a line end ("<unset>" without one)
//   sleep MS      pause (host time)
//   pidfile PATH  write the process id to PATH
//   spawn ARGS... start another simprobe with the remaining arguments, in the same process group
//                 and with the same standard handles, and go on without waiting for it
//   detach ARGS... [;]  the same with no standard handles, so that it holds none of its parent's
//                 pipes; its arguments end at a lone ";", after which this one goes on
//   waitfile PATH wait until PATH exists (a minute at most)
//   mutex NAME    take the named mutex (CreateMutexA, then wait for it) and hold it
//   unmutex NAME  release the named mutex taken before
//   writefile PATH TEXT  open the existing file PATH for writing through the layer (CreateFileA,
//                 every sharing allowed) and write TEXT at its start; when the open or the write
//                 fails, end with its Windows error as the exit code
//   exit N        end with exit code N
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "StandIn.h"
#include "platform/win32.h"
#include "sim/StandIns.h"

namespace standin {

namespace {
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
}  // namespace

int probeMain(Context& ctx) {
  const auto& a = ctx.args;
  std::map<std::string, HANDLE> mutexes;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string op = lower(a[i]);
    const bool hasArg = i + 1 < a.size();
    if (op == "out" && hasArg) {
      writeAll(1, unescape(a[++i]));
    } else if (op == "err" && hasArg) {
      writeAll(2, unescape(a[++i]));
    } else if (op == "bytes" && hasArg) {
      const size_t n = std::stoul(a[++i]);
      std::string s(n, 'a');
      for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + k % 26);
      writeAll(1, s);
    } else if (op == "env" && hasArg) {
      const char* value = std::getenv(a[++i].c_str());
      writeAll(1, std::string(value ? value : "<unset>") + "\n");
    } else if (op == "echo") {
      writeAll(1, ctx.readInput());
    } else if (op == "sleep" && hasArg) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(a[++i])));
    } else if (op == "pidfile" && hasArg) {
      std::ofstream(a[++i]) << ::getpid();
    } else if (op == "spawn" || op == "detach") {
      const bool detach = op == "detach";
      std::string line = "simprobe";
      size_t k = i + 1;
      for (; k < a.size() && !(detach && a[k] == ";"); ++k) line += " \"" + a[k] + "\"";
      sim::StandInStart start;
      start.program = *sim::findStandIn("simprobe");
      start.commandLine = line;
      start.stateDir = ctx.stateDir;
      start.stdinFd = detach ? -1 : 0;
      start.stdoutFd = detach ? -1 : 1;
      start.stderrFd = detach ? -1 : 2;
      start.newProcessGroup = false;
      pid_t pid;
      if (sim::startStandIn(start, pid) != 0) return 1;
      if (!detach || k >= a.size()) return 0;
      i = k;  // the ";"
    } else if (op == "waitfile" && hasArg) {
      const std::string path = a[++i];
      for (int tries = 0; tries < 6000 && ::access(path.c_str(), F_OK) != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (op == "mutex" && hasArg) {
      const HANDLE h = CreateMutexA(nullptr, FALSE, a[++i].c_str());
      if (!h || WaitForSingleObject(h, INFINITE) == WAIT_FAILED) return 3;
      mutexes[a[i]] = h;
    } else if (op == "unmutex" && hasArg) {
      const auto it = mutexes.find(a[++i]);
      if (it == mutexes.end() || !ReleaseMutex(it->second)) return 3;
    } else if (op == "writefile" && i + 2 < a.size()) {
      const std::string path = a[++i];
      const std::string text = unescape(a[++i]);
      const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
      DWORD written = 0;
      const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                      written == text.size();
      const DWORD error = ok ? 0 : GetLastError();
      CloseHandle(h);
      if (!ok) return static_cast<int>(error ? error : ERROR_WRITE_FAULT);
    } else if (op == "exit" && hasArg) {
      return exitWith(ctx, static_cast<uint32_t>(std::stoul(a[++i])));
    } else {
      print("simprobe: unknown step " + a[i] + "\n", stderr);
      return 2;
    }
  }
  return 0;
}

}  // namespace standin
