// qsten2-maker-server <program> [arguments...]: serves the maker's catalogue and firmware to the
// simulated machine (the current one: QSTEN2_MACHINE, else the default machine), runs the program
// on it, and ends with the program, putting the machine's settings back. Without its server (no
// openssl, no port) the program still runs, as on an offline machine.
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <memory>

#include "MakerServer.h"
#include "platform/Platform.h"
#include "sim/Machine.h"

namespace {

volatile sig_atomic_t g_child = 0;

// The program ends as the signal asks, and the server after it: a terminal's Ctrl+C reaches both
// (one process group), a signal sent to the server alone is passed on.
void passOn(int signal) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: qsten2-maker-server <program> [arguments...]\n");
    return 2;
  }
  const auto machine = platform::machine();
  std::unique_ptr<sim::MakerServer> server;
  if (machine) server = std::make_unique<sim::MakerServer>(machine->stateDir());
  if (!server || !server->error().isEmpty())
    std::fprintf(stderr, "qsten2-maker-server: the maker's catalogue is not served: %s\n",
                 server ? qPrintable(server->error()) : "no simulated machine");

  QProcess program;
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.setInputChannelMode(QProcess::ForwardedInputChannel);
  int code = 1;
  QObject::connect(&program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &app,
                   [&](int exitCode, QProcess::ExitStatus status) {
                     code = status == QProcess::NormalExit ? exitCode : 1;
                     app.quit();
                   });
  QObject::connect(&program, &QProcess::errorOccurred, &app, [&](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    std::fprintf(stderr, "qsten2-maker-server: %s: %s\n", qPrintable(args[1]), qPrintable(program.errorString()));
    code = 127;
    app.quit();
  });
  for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, passOn);
  // In its own folder, as an installed program starts in its installation folder (where it keeps
  // its list of supported drives when no installation is recorded).
  const QFileInfo file(args[1]);
  program.setWorkingDirectory(file.absolutePath());
  program.start(file.absoluteFilePath(), args.mid(2));
  if (program.waitForStarted(-1)) g_child = static_cast<sig_atomic_t>(program.processId());
  if (program.state() != QProcess::NotRunning) app.exec();
  g_child = 0;
  server.reset();
  return code;
}
