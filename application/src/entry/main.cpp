// The program's entry: one running copy, its command line, the log writer and the crash handler,
// the QML front end, and the shutdown that keeps queued telemetry events and the settings.
#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImageReader>
#include <QOpenGLContext>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "AppFolders.h"
#include "AppLog.h"
#include "AppSettings.h"
#include "ProgramLocale.h"
#include "CrashReport_Win.h"
#include "DataCollector.h"
#include "DiskManager.h"
#include "QmlSetup.h"
#include "QuillstoneController.h"
#include "SingleApplication.h"
#include "StartupTrace.h"
#include "platform/win32.h"

namespace {

constexpr int kSendTimeoutMs = 5000;
constexpr int kQuitPollMs = 40;
constexpr unsigned long kScanWaitMs = 10000;
// The start's work that the first frame does not need runs after it, or this long after the
// window's load if the window shows no frame (it starts minimised).
constexpr int kLaterStartFallbackMs = 2000;

const char* const kFonts[] = {
    ":/ui/font/Gotham Medium.otf",    ":/ui/font/Gotham Bold.otf",       ":/ui/font/Gotham Italic.otf",
    ":/ui/font/Gotham Light.otf",     ":/ui/font/OpenSans-Bold.ttf",     ":/ui/font/OpenSans-Italic.ttf",
    ":/ui/font/OpenSans-Regular.ttf", ":/ui/font/OpenSans-SemiBold.ttf",
};

// The font database is thread-safe: the files are read and registered beside the start's other
// work, and are there before the window's first text is laid out. So are the image readers'
// plugins (their list is made once, under a lock), which the window's first icon would otherwise
// load while the window is made.
std::thread loadFonts() {
  // The Gotham files are a free geometric sans under another family name.
  QFont::insertSubstitution(QStringLiteral("Gotham"), QStringLiteral("League Spartan"));
  QFont::insertSubstitution(QStringLiteral("Gotham Medium"), QStringLiteral("League Spartan"));
  return std::thread([] {
    for (const char* font : kFonts) QFontDatabase::addApplicationFont(QString::fromUtf8(font));
    QImageReader::supportedImageFormats();
  });
}

// The window's first frame needs the window system's OpenGL driver (for a software renderer
// many megabytes, read and set up in tens of milliseconds). A thread of its own loads it while
// this thread starts the controller and serves the engine's loader thread: the question whether
// contexts may live on other threads, which the window's render loop asks first, makes and drops
// a context of Qt's own, and so loads the driver and keeps the answer (a context of ours beside
// it only cost the start a few milliseconds more). Qt sets up its OpenGL support for the window
// system, without a lock, for the first thread that asks: nothing on this thread may make a
// window before the thread is joined.
std::thread loadOpenGlDriver() {
  return std::thread([] { QOpenGLContext::supportsThreadedOpenGL(); });
}

// A window system without OpenGL (the offscreen platform of a machine without a display) cannot
// give the scene graph its context, and Qt would end the program at the window's first frame:
// the software renderer draws the window there. The driver is loaded by then, so the trial
// context costs little. A renderer chosen in the environment stays.
void useSoftwareRendererWithoutOpenGl() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
  QOpenGLContext probe;
  if (probe.create()) return;
  qWarning("OpenGL is not available on the %s platform: the window is drawn by the software renderer",
           qUtf8Printable(QGuiApplication::platformName()));
  QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
}

// A window that cannot be drawn ends the program with the reason on the standard error and in
// the log, rather than with Qt's abort.
void endWhenTheWindowCannotBeDrawn(QQmlApplicationEngine& engine) {
  QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, &engine, [](QObject* object, const QUrl&) {
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) return;
    QObject::connect(window, &QQuickWindow::sceneGraphError, window,
                     [](QQuickWindow::SceneGraphError, const QString& message) {
                       qCritical().noquote() << "the window cannot be drawn:" << message;
                       std::fprintf(stderr, "Qsten2: the window cannot be drawn: %s\n", qUtf8Printable(message));
                       QCoreApplication::exit(1);
                     });
  });
}

// Marks `what` in the start-up trace the first time the window sends `signal`, on the thread that
// sends it (the render thread's signals as they happen).
template <typename Signal>
void markFirst(QQuickWindow* window, Signal signal, const char* what) {
  auto done = std::make_shared<std::atomic_bool>(false);
  QObject::connect(
      window, signal, window,
      [done, what] {
        if (!done->exchange(true)) startupMark(what);
      },
      Qt::DirectConnection);
}

// The start-up trace's window marks: the window made and its first frame on screen.
void traceFirstFrame(QQmlApplicationEngine& engine) {
  if (!qEnvironmentVariableIsSet("QSTEN2_STARTUP_TRACE")) return;
  QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, &engine, [](QObject* object, const QUrl&) {
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) return;
    startupMark("window made");
    markFirst(window, &QQuickWindow::sceneGraphInitialized, "scene graph ready");
    markFirst(window, &QQuickWindow::beforeRendering, "first rendering");
    markFirst(window, &QQuickWindow::frameSwapped, "first frame");
  });
}

// The first screen is made beside the window's first frames: its loader makes it a few
// milliseconds at a time between frames (less while an animation runs), which on a loaded machine
// spreads it over many frames and keeps the first drive card waiting. Once the first frame is out,
// what is left of it is made at once.
void finishFirstScreen(QQmlApplicationEngine& engine) {
  for (QObject* root : engine.rootObjects()) {
    QObject* loader = root->findChild<QObject*>(QStringLiteral("contentLoader"));
    if (loader && loader->property("asynchronous").toBool()) loader->setProperty("asynchronous", false);
  }
}

#ifdef QSTEN2_TEST_SEAMS
// The first scan reports by itself, with its drives or, once its own guard has run out, with the
// scan's error: the grab waits for that report, however long a loaded machine takes, and only a
// scan that never reports at all meets this last bound.
constexpr qint64 kScreenshotScanWaitMs = 600000;
// After the report, the first card's health reading and the first paint of the canvases shown: a
// bound only for a machine whose first drive never reports a reading.
constexpr qint64 kScreenshotPaintWaitMs = 180000;
// How long the canvases shown must go without a paint before the grab (their last reading drawn).
constexpr int kScreenshotQuietMs = 1500;
// Longer than any wait for the screenshot: a marker that is active has been started.
constexpr int kMarkerMs = 3600000;

// QSTEN2_SCREENSHOT=<file>: the window is grabbed once its first screen is made and the program ends as
// after a "quit" message. QSTEN2_FIRST_FRAME=1: the first frame is announced on the standard error
// at once ("first frame") and the program ends the same way (the start-up benchmark).
// Writes `line` on the standard error on the thread that swaps the window's next frame, as it is
// swapped (once): the benchmark times the frame, not how soon the GUI thread is free afterwards.
void announceAtNextSwap(QQuickWindow* window, const char* line) {
  auto said = std::make_shared<std::atomic_bool>(false);
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [said, line] {
        if (said->exchange(true)) return;
        std::fputs(line, stderr);
        std::fflush(stderr);
      },
      Qt::DirectConnection);
}

void armTestSeams(QQmlApplicationEngine& engine) {
  const QString path = qEnvironmentVariable("QSTEN2_SCREENSHOT");
  const bool announce = qEnvironmentVariableIsSet("QSTEN2_FIRST_FRAME");
  const bool firstCard = qEnvironmentVariableIsSet("QSTEN2_FIRST_CARD");
  if (path.isEmpty() && !announce && !firstCard) return;
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreated, &engine, [path, announce, firstCard](QObject* object, const QUrl&) {
        auto* window = qobject_cast<QQuickWindow*>(object);
        if (!window) return;
        // QSTEN2_FIRST_CARD=1: "first card" on the standard error with the first frame that shows
        // a drive card (what a user waits for), then the program ends as after a "quit" message.
        if (firstCard && path.isEmpty() && !announce) {
          auto* poll = new QTimer(window);
          poll->setInterval(10);
          QObject::connect(poll, &QTimer::timeout, window, [window, poll] {
            QList<QQuickItem*> items{window->contentItem()};
            bool shown = false;
            while (!items.isEmpty() && !shown) {
              QQuickItem* item = items.takeFirst();
              if (!item->isVisible()) continue;
              shown = item->objectName() == QLatin1String("driveCard0") && item->height() > 0;
              items << item->childItems();
            }
            if (!shown) return;
            poll->stop();
            announceAtNextSwap(window, "first card\n");
            QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
              QTimer::singleShot(0, [] { QuillstoneController::instance()->onMessageReceived(QStringLiteral("quit")); });
            });
            window->update();
          });
          poll->start();
          return;
        }
        if (announce) announceAtNextSwap(window, "first frame\n");
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, path] {
          static bool taken = false;
          if (taken) return;
          taken = true;
          if (path.isEmpty()) {
            QTimer::singleShot(0, window,
                               [] { QuillstoneController::instance()->onMessageReceived(QStringLiteral("quit")); });
            return;
          }
          // The first screen is made after the first frame and its drive cards after the first
          // drive scan: the grab waits for both, then for the first paint of each canvas shown (the
          // cards' gauges and charts paint some frames later), and lets the frames settle (fonts,
          // images).
          auto waited = std::make_shared<QElapsedTimer>();
          waited->start();
          auto* poll = new QTimer(window);
          poll->setInterval(50);
          // Started by the scan's report (its drives, or its error).
          auto sinceScan = std::make_shared<QElapsedTimer>();
          QObject::connect(QuillstoneController::instance(), &QuillstoneController::reloadFinished, poll,
                           [sinceScan] {
                             if (!sinceScan->isValid()) sinceScan->start();
                           });
          QObject::connect(QuillstoneController::instance(), &QuillstoneController::errorOccurred, poll,
                           [sinceScan] {
                             if (!sinceScan->isValid()) sinceScan->start();
                           });
          // One marker per visible canvas, started by the canvas's first paint.
          auto markers = std::make_shared<std::map<QQuickItem*, QTimer*>>();
          // Restarted by every paint of a canvas: a gauge paints first without its reading and
          // again when the reading arrives, so the grab waits until the canvases have been quiet.
          auto* settling = new QTimer(poll);
          settling->setSingleShot(true);
          settling->setInterval(kScreenshotQuietMs);
          QObject::connect(poll, &QTimer::timeout, window, [window, path, poll, waited, markers, sinceScan, settling] {
            const bool scanned = sinceScan->isValid();
            const bool late = scanned ? sinceScan->elapsed() >= kScreenshotPaintWaitMs
                                      : waited->elapsed() >= kScreenshotScanWaitMs;
            QObject* content = window->findChild<QObject*>(QStringLiteral("contentLoader"));
            const bool ready = !content || content->property("status").toInt() != 2 /* Loader.Loading */;
            if ((!ready || !scanned) && !late) return;
            // No canvas is not all canvases painted: the cards (and their canvases) come some
            // frames after the scan's report, so the grab waits for the first card too.
            QQuickItem* card = nullptr;
            QList<QQuickItem*> items{window->contentItem()};
            while (!items.isEmpty()) {
              QQuickItem* item = items.takeFirst();
              if (!item->isVisible()) continue;
              items << item->childItems();
              if (item->objectName() == QLatin1String("driveCard0") && item->height() > 0) card = item;
              if (!item->inherits("QQuickCanvasItem") || markers->count(item)) continue;
              auto* marker = new QTimer(poll);
              marker->setSingleShot(true);
              marker->setInterval(kMarkerMs);
              QObject::connect(item, SIGNAL(painted()), marker, SLOT(start()));
              QObject::connect(item, SIGNAL(painted()), settling, SLOT(start()));
              // A canvas that painted before it was watched has its drawing context already.
              const QJSValue context = item->property("context").value<QJSValue>();
              if (!context.isNull() && !context.isUndefined()) marker->start();
              (*markers)[item] = marker;
              // Each refresh of the drive list makes the cards anew: a canvas that goes is no
              // longer waited for, and a new one made at its address is watched as new, not taken
              // for the old one that had painted.
              QObject::connect(item, &QObject::destroyed, marker, [markers, item, marker] {
                markers->erase(item);
                marker->deleteLater();
              });
              settling->start();
            }
            // The card comes with the scan, its gauge's reading with the drive's health, read after
            // it: until then the gauge shows a placeholder and no canvas at all, and a loaded
            // machine can keep the other canvases quiet for longer than the settling time before
            // the reading arrives.
            bool reading = false;
            QList<QQuickItem*> inCard;
            if (card) inCard << card;
            while (!inCard.isEmpty() && !reading) {
              QQuickItem* item = inCard.takeFirst();
              if (!item->isVisible()) continue;
              reading = item->objectName() == QLatin1String("gaugeCanvas");
              inCard << item->childItems();
            }
            const bool painted = reading && !settling->isActive() &&
                                 std::all_of(markers->begin(), markers->end(),
                                             [](const auto& m) { return m.second->isActive(); });
            if (!painted && !late) return;
            poll->stop();
            QTimer::singleShot(500, window, [window, path] {
              QDir().mkpath(QFileInfo(path).absolutePath());
              if (!window->grabWindow().save(path)) qWarning("screenshot: cannot write %s", qUtf8Printable(path));
              QuillstoneController::instance()->onMessageReceived(QStringLiteral("quit"));
            });
          });
          poll->start();
        });
      });
}
#endif

}  // namespace

int main(int argc, char* argv[]) {
  startupMark("main");
  qputenv("QT_SCALE_FACTOR", QByteArray::number(0.96f, 'g', 6));
  // The scene graph packs small images into one texture, by default as large as the window
  // rounded up to powers of two (2048 x 1024 here), which the first frame pays for; the icons
  // fit in 512 x 512 (larger images get textures of their own). A value set outside stays.
  if (!qEnvironmentVariableIsSet("QSG_ATLAS_WIDTH")) qputenv("QSG_ATLAS_WIDTH", "512");
  if (!qEnvironmentVariableIsSet("QSG_ATLAS_HEIGHT")) qputenv("QSG_ATLAS_HEIGHT", "512");
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QCoreApplication::setApplicationName(QStringLiteral("Velmora SSD Quillstone 2.0"));
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

  SingleApplication app(argc, argv);
  startupMark("application object");
  auto crashReport = std::make_shared<CrashReport_Win>();
  QString firmwareUrl;

  const QStringList args = QCoreApplication::arguments();
  const QString option = args.value(1);
  if (option == QLatin1String("--quit")) {
    if (!app.isRunning()) return 0;
    app.sendMessage(QStringLiteral("quit"), kSendTimeoutMs);
    // isRunning() takes over the lock once the running copy has gone.
    while (app.isRunning()) QThread::msleep(kQuitPollMs);
    return 0;
  }
  if (option == QLatin1String("--testCrash")) {
    // An integer division by zero that nothing handles, raised explicitly (not by undefined
    // behaviour) once the crash handler is bound, so that the switch proves a crash reaches the
    // crash store. No log file is written and no running copy is looked for.
    initCrashHandlingLib();
    RaiseException(EXCEPTION_INT_DIVIDE_BY_ZERO, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 1;
  }
  if (option == QLatin1String("--fwurl")) {
    firmwareUrl = QString::fromUtf8(args.value(2).toUtf8());
  } else if (app.isRunning()) {
    app.sendMessage(QStringLiteral("test"), kSendTimeoutMs);
    return 0;
  }

  // The window's first item that takes a size asks whether assistive technology listens, and the
  // first such question connects to the session's message bus; where there is none, the bus
  // library first tries to start one in a child process that it forks, and that child allocates
  // memory before it runs the other program. A thread that allocates at the moment of the fork
  // can leave an allocator lock held in the child for good (so under the address sanitizer), and
  // the program waits for that child forever: the question is asked here, before the program
  // starts a thread of its own. It is also the cheapest moment for the fork: a fork copies the
  // page tables of all the memory the process has written and marks that memory copy-on-write,
  // so that each such page faults once more at its next write; after the OpenGL driver and the
  // QML modules are loaded, that cost the window's first frame about 30 ms.
  QAccessible::isActive();
  startupMark("accessibility");

  std::thread openGl = loadOpenGlDriver();
  initLogger();
  startupMark("log");
  std::thread fonts = loadFonts();
  initCrashHandlingLib();
  startupMark("crash handler");
  qWarning().noquote() << "test fwurl" << firmwareUrl;
  qDebug().noquote() << environmentText(QStringLiteral("SystemRoot"));

  int exitCode = 0;
  {
    QQmlApplicationEngine engine;
    QUrl mainUrl(QStringLiteral("qrc:/main.qml"));
#ifdef QSTEN2_TEST_MAIN_DOCUMENT
    // QSTEN2_MAIN_QML=<file>: another root document, so that a test can make the load fail.
    if (qEnvironmentVariableIsSet("QSTEN2_MAIN_QML"))
      mainUrl = QUrl::fromLocalFile(qEnvironmentVariable("QSTEN2_MAIN_QML"));
#endif
    // The window's documents, with the title bar that it loads, are compiled on the engine's own
    // thread while another loads the OpenGL driver and this one starts the controller.
    registerQmlTypes();
    auto preloaded = preloadQml(engine, {mainUrl, QUrl(QStringLiteral("qrc:/ui/TitleBar.qml"))});
    startupMark("engine");
    QuillstoneController* controller = QuillstoneController::instance();
    AppSettings* settings = AppSettings::instance();
    QObject::connect(settings, &AppSettings::currentLanguageChanged, crashReport.get(),
                     &CrashReport_Win::onLanguageChanged);
    settings->installTranslator();
    useLanguageLocaleWithoutSystemLocale(settings->currentLanguage());
    const QMetaObject::Connection messages =
        QObject::connect(&app, SIGNAL(messageReceived(QString)), controller, SLOT(onMessageReceived(QString)));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [messages] { QObject::disconnect(messages); });
    setUpQml(engine, SoftwareController::Later);
    startupMark("controller");
    awaitCompiled(preloaded);
    startupMark("documents compiled");
    openGl.join();
    useSoftwareRendererWithoutOpenGl();
    startupMark("OpenGL driver");
    fonts.join();
    startupMark("fonts");
    // The first screen (with the chart module that its cards import) is made only after the first
    // frame: it compiles while the window is made.
    for (auto& c : preloadQml(engine, {QUrl(QStringLiteral("qrc:/ui/Screens/DrivesOverview.qml"))}))
      preloaded.push_back(std::move(c));
    // The software and firmware checks and with them the first drive scan, and the data collector
    // (system facts, its store), wait for the first frame. The checks go first: the first scan
    // waits for the firmware catalogue, which waits for the software check's answer, and what is
    // left of the first screen is made and the collector started (with its query process) while
    // those requests are out.
    runAfterFirstFrame(engine, kLaterStartFallbackMs, [&engine, settings, controller, firmwareUrl] {
      publishSoftwareController(engine);
      startController(controller, firmwareUrl);
      startupMark("controller started");
      finishFirstScreen(engine);
      DataCollection::DataCollector* collector = DataCollection::DataCollector::instance();
      QObject::connect(settings, &AppSettings::dataSharingEnablingChanged, collector,
                       &DataCollection::DataCollector::onDataSharingEnablingChanged);
    });
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &app,
        [mainUrl](QObject* object, const QUrl& url) {
          if (!object && url == mainUrl) QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    traceFirstFrame(engine);
    endWhenTheWindowCannotBeDrawn(engine);
#ifdef QSTEN2_TEST_SEAMS
    armTestSeams(engine);
#endif
    engine.load(mainUrl);
    preloaded.clear();
    startupMark("main.qml loaded");
    exitCode = app.exec();

    // The queued telemetry events go into the store and the settings are saved; the wait is
    // bounded so that a stalled post or a locked store does not keep the program alive, and
    // nothing runs on the collector's thread once the application object is gone.
    DataCollection::DataCollector::instance()->flushAtExit(settings->shutdownWaitMs());
    // Nor may a drive scan that the last rescan started still read the drives while the
    // program's objects go.
    if (!DiskManager::instance()->waitForScans(kScanWaitMs)) qWarning("a drive scan was still running at the end");
  }
  return exitCode;
}
