/*
 * Keeps root certificates as PEM files, one per name, and loads them into the process's default
 * TLS settings. Installing and removing build the path by the same rule, so a name given to one
 * fits the other. trustMachineRoots reads the folder as it is at that moment; a root installed
 * later counts only after another call.
 */
#include "MachineRoots.h"

#include <QFile>
#include <QSaveFile>
#include <QSslSocket>

#include <system_error>

namespace sim {

namespace {
QString pemFile(const std::filesystem::path& stateDir, const QString& name) {
  return QString::fromStdString((trustedRootsFolder(stateDir) / (name.toStdString() + ".pem")).string());
}
}  // namespace

std::filesystem::path trustedRootsFolder(const std::filesystem::path& stateDir) {
  return stateDir / "trusted-roots";
}

bool installTrustedRoot(const std::filesystem::path& stateDir, const QString& name,
                        const QSslCertificate& certificate) {
  std::error_code ec;
  std::filesystem::create_directories(trustedRootsFolder(stateDir), ec);
  if (ec || certificate.isNull()) return false;
  // QSaveFile replaces the old file only at commit(), so a failed write leaves the previous
  // certificate in place.
  QSaveFile file(pemFile(stateDir, name));
  return file.open(QIODevice::WriteOnly) && file.write(certificate.toPem()) >= 0 && file.commit();
}

void removeTrustedRoot(const std::filesystem::path& stateDir, const QString& name) {
  QFile::remove(pemFile(stateDir, name));
}

int trustMachineRoots(const std::filesystem::path& stateDir) {
  std::error_code ec;
  int added = 0;
  // With ec, a missing folder gives an empty loop and a result of 0 instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(trustedRootsFolder(stateDir), ec)) {
    if (entry.path().extension() != ".pem") continue;
    for (const QSslCertificate& c : QSslCertificate::fromPath(QString::fromStdString(entry.path().string()))) {
      // The one call that adds an authority without ending Qt's on-demand loading of the host's
      // roots (QSslConfiguration::addCaCertificate ends it, so that only the store's would count).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      QSslSocket::addDefaultCaCertificate(c);
#pragma GCC diagnostic pop
      ++added;
    }
  }
  return added;
}

}  // namespace sim
