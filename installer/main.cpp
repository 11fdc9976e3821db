// The process entry of the installer and the uninstaller (one source, two builds).
#include <QUrl>

#include "SetupEntry.h"

int main(int argc, char* argv[]) {
  QUrl mainPage(QStringLiteral("qrc:/main.qml"));
#ifdef QSTEN2_TEST_SEAMS
  // QSTEN2_SETUP_MAIN_PAGE=<url>: another main page, so that a test sees a page that fails.
  if (qEnvironmentVariableIsSet("QSTEN2_SETUP_MAIN_PAGE"))
    mainPage = QUrl(qEnvironmentVariable("QSTEN2_SETUP_MAIN_PAGE"));
#endif
  return runSetup(argc, argv, mainPage);
}
