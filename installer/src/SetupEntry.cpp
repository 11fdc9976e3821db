#include "SetupEntry.h"

#include <QApplication>
#include <QDebug>
#include <QFileDialog>
#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QSettings>
#include <QtQml>

#include <cstring>

#include "CustomWindow.h"
#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "XmlSettingsFormat.h"
#include "platform/win32.h"

namespace {

const char* const kFonts[] = {":/ui/font/Gotham Medium.otf", ":/ui/font/Gotham Bold.otf",
                              ":/ui/font/Gotham Italic.otf"};

void addFonts() {
  for (const char* font : kFonts) QFontDatabase::addApplicationFont(QString::fromUtf8(font));
  // The font files are a free geometric sans under another family name; the style names "Gotham".
  QFont::insertSubstitution(QStringLiteral("Gotham"), QStringLiteral("League Spartan"));
}

void registerStyle() {
  const QUrl style(QStringLiteral("qrc:/ui/Style/UiStyle.qml"));
  if (style.isRelative()) {
    qWarning() << "qmlRegisterSingletonType requires absolute URLs.";
    return;
  }
  qmlRegisterSingletonType(style, "AppStyle", 1, 0, "AppStyle");
}

QString systemFolderDialog(const QString& title, const QString& start) {
  return QFileDialog::getExistingDirectory(nullptr, title, start,
                                           QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

}  // namespace

quint32 setupMode(int argc, const char* const* argv) {
  if (kBuildUninstaller) return 4;
  if (argc < 2 || !argv[1]) return 0;
  const QString first = QString::fromUtf8(argv[1], static_cast<int>(std::strlen(argv[1])));
  if (first == QLatin1String("--uninstall") || first == QLatin1String("--maintain")) return 4;
  if (first == QLatin1String("--update")) return 3;
  return 0;
}

QString kernelVersionText() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(&info)) return {};
  return QStringLiteral("%1.%2.%3").arg(info.dwMajorVersion).arg(info.dwMinorVersion).arg(info.dwBuildNumber);
}

void registerSetupTypes() {
  qmlRegisterType<CustomWindow>("CustomWindow", 1, 0, "CustomWindow");
  registerStyle();
}

QString webSiteAddress() {
  QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
  file.beginGroup(QStringLiteral("DataCollectionSettings"));
  return file.value(QStringLiteral("web_site"), QStringLiteral("https://www.velmora.com")).toString();
}

void publishToQml(QQmlEngine& engine, InstallationController* controller) {
  QQmlContext* context = engine.rootContext();
  context->setContextProperty(QStringLiteral("BUILD_UNINSTALLER"), kBuildUninstaller);
  context->setContextProperty(QStringLiteral("mainController"), controller);
  context->setContextProperty(QStringLiteral("dataMiningMgr"), DataMiningMgr::instance());
  context->setContextProperty(QStringLiteral("webSite"), webSiteAddress());
}

int runSetup(int argc, char** argv, const QUrl& mainPage) {
  qDebug() << 96.0;
  qputenv("QT_SCALE_FACTOR", QByteArray::number(0.96, 'g', 6));
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  auto* app = new QApplication(argc, argv);
  auto* engine = new QQmlApplicationEngine;
  addFonts();
  registerSetupTypes();
  const quint32 mode = setupMode(argc, argv);
  InstallationController::setFolderDialog(systemFolderDialog);
  InstallationController* controller = InstallationController::instance(mode);
  publishToQml(*engine, controller);
  // Only now: in update mode the first state starts the worker, which needs the consent manager.
  controller->createFirstState();
  QObject::connect(
      engine, &QQmlApplicationEngine::objectCreated, app,
      [mainPage](QObject* object, const QUrl& url) {
        if (!object && url == mainPage) QCoreApplication::exit(-1);
      },
      Qt::QueuedConnection);
  engine->load(mainPage);
  const int exitCode = app->exec();
  InstallationController::destroy();
  delete engine;
  delete app;
  return exitCode;
}
