// Cold start to the first frame: the program (with a new data folder each run) beside a bare Qt Quick window started
// the same way, alternating, on the same X server, and the program's time to its first drive card (what a user waits
// for, the first scan included). usage: qsten2_bench_startup <Qsten2 program> [runs]
//        qsten2_bench_startup --bare      (the bare window: one colour, first frame, end)
//        qsten2_bench_startup --bare-frameless   (the same, frameless and transparent as the program's window is)
// The goal is set against the plain bare window; the second bare window shows what the window's kind alone costs
// (on X11 a window with an alpha channel is mapped and drawn through an offscreen pixmap).
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

int runBare(int argc, char** argv, bool frameless) {
  QGuiApplication app(argc, argv);
  QQuickWindow window;
  window.resize(1368, 768);
  window.setColor(frameless ? QColor(Qt::transparent) : QColor("#1F1F1F"));
  if (frameless) window.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint);
  // Announced as the program does: on the thread that swaps the frame, as it is swapped.
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &app,
      [] {
        static std::atomic_bool said{false};
        if (said.exchange(true)) return;
        std::fputs("first frame\n", stderr);
        std::fflush(stderr);
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
      },
      Qt::DirectConnection);
  window.show();
  return app.exec();
}

// Milliseconds from the start of the process to its `line` on the standard error, or -1.
double timeToLine(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                  const QByteArray& line) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  // waitForReadyRead waits for the read channel only: on the standard output it would see the
  // line only at its time-out or at the process's end.
  p.setReadChannel(QProcess::StandardError);
  QElapsedTimer timer;
  timer.start();
  p.start(program, args);
  if (!p.waitForStarted(30000)) return -1;
  QByteArray err;
  double ms = -1;
  while (ms < 0 && p.state() != QProcess::NotRunning) {
    p.waitForReadyRead(1000);
    err += p.readAllStandardError();
    if (err.contains(line)) ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  }
  if (!p.waitForFinished(60000)) p.kill();
  return ms;
}

double timeToFirstFrame(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
  return timeToLine(program, args, env, "first frame");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && QByteArray(argv[1]) == "--bare") return runBare(argc, argv, false);
  if (argc > 1 && QByteArray(argv[1]) == "--bare-frameless") return runBare(argc, argv, true);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <Qsten2-seamed program> [runs]\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  const QString program = QString::fromLocal8Bit(argv[1]);
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
  std::vector<double> quill, bare, frameless, card;
  // One simulated machine for all runs, made by a first run that is not counted: a user's computer
  // exists before the program starts. The data folder is new for every run.
  QTemporaryDir machine;
  for (int i = -1; i < runs; ++i) {
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QSTEN2_MACHINE", machine.path() + "/machine");
    env.insert("APPDATA", dir.path() + "/appdata");
    env.insert("QSTEN2_FIRST_FRAME", "1");
    env.insert("QT_QPA_PLATFORM", "xcb");
    const double q = timeToFirstFrame(program, {}, env);
    const double b = timeToFirstFrame(QCoreApplication::applicationFilePath(), {"--bare"}, env);
    const double f = timeToFirstFrame(QCoreApplication::applicationFilePath(), {"--bare-frameless"}, env);
    // The first drive card, in a run of its own with a new data folder (the first scan included).
    QTemporaryDir cardDir;
    QProcessEnvironment cardEnv = env;
    cardEnv.remove("QSTEN2_FIRST_FRAME");
    cardEnv.insert("QSTEN2_FIRST_CARD", "1");
    cardEnv.insert("APPDATA", cardDir.path() + "/appdata");
    const double c = timeToLine(program, {}, cardEnv, "first card");
    if (i < 0) continue;
    if (q < 0 || b < 0 || f < 0 || c < 0) {
      std::fprintf(stderr, "run %d: a process showed no first frame\n", i);
      return 1;
    }
    quill.push_back(q);
    bare.push_back(b);
    frameless.push_back(f);
    card.push_back(c);
    std::printf("run %d: Qsten2 %.0f ms (first drive card %.0f ms), bare window %.0f ms, bare frameless transparent "
                "window %.0f ms\n",
                i, q, c, b, f);
  }
  const double mq = median(quill), mb = median(bare), mf = median(frameless), mc = median(card);
  std::printf("median: Qsten2 %.0f ms, bare frameless transparent window %.0f ms, ratio %.2f\n", mq, mf, mq / mf);
  std::printf("median: Qsten2 %.0f ms, bare window %.0f ms, ratio %.2f (goal: at most 1.50)\n", mq, mb, mq / mb);
  std::printf("median: Qsten2 to its first drive card %.0f ms, bare window %.0f ms, ratio %.2f\n", mc, mb, mc / mb);
  return 0;
}
