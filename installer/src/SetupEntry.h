// The entry of the setup programs: scaling, fonts, the application and the QML engine, the
// registrations, the start mode, the controller and the consent manager published to QML, the
// main page and the event loop. The installer and the uninstaller differ only in the mode rule.
#pragma once

#include <QString>
#include <QUrl>

#ifdef BUILD_UNINSTALLER
constexpr bool kBuildUninstaller = true;
#else
constexpr bool kBuildUninstaller = false;
#endif

// The start mode from the command line: the installer looks only at the first argument (decoded
// as UTF-8, compared whole and case-sensitively); the uninstaller is always in mode 4.
quint32 setupMode(int argc, const char* const* argv);

// "major.minor.build" as GetVersionExW reports it; empty when the call fails.
QString kernelVersionText();

class QQmlEngine;
class InstallationController;

// The registrations of the setup window's types and style, once per process.
void registerSetupTypes();

// The maker's web site, behind which the policy pages lie: the "web_site" setting of the setup's
// settings file, or the public address.
QString webSiteAddress();

// Publishes the build, the controller, the consent manager and the web site to the engine's pages.
void publishToQml(QQmlEngine& engine, InstallationController* controller);

// The whole run of a setup program with `mainPage` as its window; the event loop's exit code,
// -1 when the main page cannot be created.
int runSetup(int argc, char** argv, const QUrl& mainPage);
