// The payload a test writes is the one its installer was built for: the worker expects the
// SHA-256 of the "data.zip" in its working folder at the moment it checks it. The cases on the
// digest itself set a source of their own.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include "InstallationProcess.h"

inline QByteArray sha256OfFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

inline void trustPayloadInWorkingFolder() {
  InstallationProcess::setPayloadDigestSource([] { return sha256OfFile(QStringLiteral("./data.zip")); });
}
