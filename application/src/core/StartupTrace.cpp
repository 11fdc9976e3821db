/*
 * Prints named marks to stderr with the milliseconds since the first enabled call, flushing each
 * so that it survives a crash.
 */
#include "StartupTrace.h"

#include <QElapsedTimer>
#include <QtGlobal>

#include <cstdio>

void startupMark(const char* what) {
  static const bool enabled = qEnvironmentVariableIsSet("QSTEN2_STARTUP_TRACE");
  if (!enabled) return;
  static const QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  std::fprintf(stderr, "startup %7.1f %s\n", static_cast<double>(clock.nsecsElapsed()) / 1e6, what);
  std::fflush(stderr);
}
