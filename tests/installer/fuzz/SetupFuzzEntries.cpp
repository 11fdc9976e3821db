#include "SetupFuzzEntries.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QNetworkReply>
#include <QTimer>

#include <cstdlib>

#include "InstallationProcess.h"
#include "IpRegistry.h"
#include "TestMachine.h"
#include "XmlSettingsFormat.h"

using ipregistry::IpRegistry;

namespace {

// The test run's application, or one of the fuzz program's own that lives until the process
// ends: destroyed among the other statics at exit, it would outlive what it still refers to.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return *QCoreApplication::instance();
}

// A finished reply that holds the given body, or fails with the given error.
class CannedReply : public QNetworkReply {
 public:
  CannedReply(QNetworkReply::NetworkError error, const QByteArray& body) {
    buffer_.setData(body);
    buffer_.open(QIODevice::ReadOnly);
    QNetworkReply::open(QIODevice::ReadOnly);
    if (error != QNetworkReply::NoError) setError(error, QStringLiteral("canned"));
    setFinished(true);
  }
  void abort() override {}
  qint64 bytesAvailable() const override { return buffer_.bytesAvailable() + QNetworkReply::bytesAvailable(); }

 protected:
  qint64 readData(char* data, qint64 max) override { return buffer_.read(data, max); }

 private:
  QBuffer buffer_;
};

const QNetworkReply::NetworkError kErrors[] = {QNetworkReply::NoError, QNetworkReply::ConnectionRefusedError,
                                               QNetworkReply::OperationCanceledError,
                                               QNetworkReply::ContentNotFoundError};

// The settings the lookup reads live in a folder of this process, not the user's.
void isolateSettings() {
  static testsupport::TempDir folder;
  static const bool done = [] {
    QSettings::setPath(xmlSettingsFormat(), QSettings::UserScope, QString::fromStdString(folder.path().string()));
    return true;
  }();
  (void)done;
}

}  // namespace

int FuzzGeolocationAnswer(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  QCoreApplication& app = application();
  isolateSettings();
  const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  // One lookup for every input, as one serves a run of the wizard: a new one reads its settings
  // file, which took most of an input's time. Between inputs it keeps only those settings, and
  // each answer's result comes before the next answer is given.
  static IpRegistry& registry = *new IpRegistry(QStringLiteral("k"));
  QEventLoop loop;
  bool delivered = false;
  QObject::connect(&registry, &IpRegistry::finished, &loop, [&](const IpRegistry::Result& r) {
    delivered = true;
    if (const auto* l = std::get_if<IpRegistry::Location>(&r)) IpRegistry::countryCheck(l->countryName);
    loop.quit();
  });
  auto* reply = new CannedReply(kErrors[data[0] % (sizeof kErrors / sizeof kErrors[0])], body);
  registry.onReplyFinished(reply);
  // A timer of this input's own, gone with it: a single-shot timer would outlive the input by its
  // ten seconds, and an input that ends with more blocks allocated than freed costs the fuzzer a
  // whole leak check.
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  limit.start(10000);
  if (!delivered) loop.exec();
  if (!delivered) std::abort();  // every answer gives a result
  app.sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}

int FuzzPayload(const uint8_t* data, size_t size) {
  static testsupport::TempDir folder;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const QString path = QString::fromStdString((folder.path() / "data.zip").string());
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    file.write(bytes);
  }
  const bool trusted = size == 0 || !(data[size - 1] & 1);
  const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
  InstallationProcess::setPayloadDigestSource([=] { return trusted ? digest : QByteArray(64, 'a'); });
  QString why;
  InstallationProcess::checkPayload(path, why);
  InstallationProcess::setPayloadDigestSource(nullptr);
  return 0;
}

int FuzzSettingsFile(const uint8_t* data, size_t size) {
  QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  QBuffer in(&bytes);
  in.open(QIODevice::ReadOnly);
  QSettings::SettingsMap map;
  if (!readSettingsXml(in, map)) return 0;
  QByteArray written;
  QBuffer out(&written);
  out.open(QIODevice::WriteOnly);
  if (!writeSettingsXml(out, map)) return 0;
  out.close();
  out.open(QIODevice::ReadOnly);
  QSettings::SettingsMap again;
  // What the format wrote it reads back as it was.
  if (!readSettingsXml(out, again) || again != map) std::abort();
  return 0;
}

#if defined(QSTEN2_FUZZ_ENTRY_geolocation)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzGeolocationAnswer(data, size);
}
#elif defined(QSTEN2_FUZZ_ENTRY_payload)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzPayload(data, size);
}
#elif defined(QSTEN2_FUZZ_ENTRY_settingsfile)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzSettingsFile(data, size);
}
#endif
