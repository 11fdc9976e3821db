// The installation worker's extraction against the system's tar alone: one payload of 2000 files
// and 100 MB, installed by install() on a simulated machine whose C: is a plain folder (its tar
// stand-in extracts with libarchive), beside bsdtar extracting the same archive into a host
// folder. Prints the wall times, the worker's counts of the target folder and the ratio.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <cstdio>
#include <filesystem>
#include <random>

#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "InstallationProcess.h"
#include "TestMachine.h"
#include "ZipArchive.h"
#include "sim/Desktop.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Found on the host's search path: the layer points PATH at the stand-ins.
  const QString bsdtar = QStandardPaths::findExecutable(
      QStringLiteral("bsdtar"), qEnvironmentVariable("QSTEN2_HOST_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts));
  if (bsdtar.isEmpty()) {
    std::fprintf(stderr, "bsdtar is not installed (Debian package libarchive-tools)\n");
    return 1;
  }
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  sim::modifyDesktop(machine->stateDir(), [](sim::Desktop& d) { d.freeBytes["C"] = 4ull << 30; });
  testsupport::TempDir work;

  // Incompressible contents, so that the archive is as large as the files.
  constexpr int kFiles = 2000;
  constexpr size_t kFileBytes = 100u * 1000 * 1000 / kFiles;
  std::mt19937 random(7);
  std::vector<testsupport::ZipEntry> entries{{"Qsten2.exe", "MZ main program"}};
  for (int i = 0; i < kFiles; ++i) {
    std::string data(kFileBytes, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    entries.push_back({"files/" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin", std::move(data)});
  }
  const fs::path archive = work.path() / "data.zip";
  if (!testsupport::writeZip(archive, entries)) {
    std::fprintf(stderr, "the archive could not be written\n");
    return 1;
  }
  fs::current_path(work.path());

  InstallationController::setKernelVersionSource([] { return QStringLiteral("10.0.19045"); });
  InstallationController::instance(0);
  DataMiningMgr::instance()->setDataSharingEnabled(true);
  // The archive is the installer's own payload.
  InstallationProcess::setPayloadDigestSource([&archive] {
    QFile file(QString::fromStdString(archive.string()));
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()
                                          : QByteArray();
  });
  InstallationProcess* worker = InstallationProcess::instance();
  QElapsedTimer t;
  t.start();
  const int result = worker->install();
  const qint64 setupMs = t.elapsed();

  const fs::path plain = work.path() / "bsdtar";
  fs::create_directories(plain);
  t.restart();
  const int tarExit = QProcess::execute(bsdtar, {QStringLiteral("-xzf"), QString::fromStdString(archive.string()),
                                                 QStringLiteral("-C"), QString::fromStdString(plain.string())});
  const qint64 tarMs = t.elapsed();

  std::printf("payload: %d files, %zu bytes each\n", kFiles + 1, kFileBytes);
  std::printf("setup install(): result %d, %lld ms, %llu tree walks, %llu files counted\n", result,
              static_cast<long long>(setupMs), static_cast<unsigned long long>(worker->treeWalks()),
              static_cast<unsigned long long>(worker->fileCount));
  std::printf("bsdtar alone: exit %d, %lld ms\n", tarExit, static_cast<long long>(tarMs));
  std::printf("ratio setup/bsdtar: %.2f\n", tarMs > 0 ? static_cast<double>(setupMs) / tarMs : 0.0);
  InstallationProcess::destroy();
  DataMiningMgr::destroy();
  InstallationController::destroy();
  return result == 0 && tarExit == 0 ? 0 : 1;
}
