// Linked into every fuzz target: under the fuzzer a target runs thousands of inputs a second, and
// the lines the libraries print for each (the SDK's and the flash tool's on standard output, the
// soft checks' and the parsers' complaints on standard error, Qt's messages) would fill hundreds
// of megabytes of log and slow the run. They are dropped. The fuzzer's own report and the
// sanitizers' still reach the original standard error: libFuzzer's -close_fd_mask keeps a copy
// of it for both before it closes the target's. A run given its own -close_fd_mask keeps that.
// The seed replays of the normal test run keep every line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#ifdef QT_CORE_LIB
#include <QtGlobal>
#endif

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
#ifdef QT_CORE_LIB
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
#endif
  // libFuzzer reads its flags after this returns: standard error is closed by adding the flag,
  // unless the command line chose for itself.
  static char kCloseStderr[] = "-close_fd_mask=2";
  static std::vector<char*> arguments;
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) return 0;
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, kCloseStderr);
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  return 0;
}
