// The installation worker beside what a user would run by hand for the same result: install() of
// one payload of 2001 files and 100 MB on a simulated machine whose C: is a plain folder (its tar
// stand-in extracts with libzip), against "openssl dgst -sha256" of the payload, its digest
// compared with the one expected, followed by bsdtar extracting it into a host folder. The check
// is libcrypto's, as the installer's is: sha256sum hashes at a fraction of its speed. Both sides verify and unpack; they run in turn, the side that
// goes first alternating, and each repetition prints the wall and the CPU time (this process and
// its children) of both and their ratios, then the minimum, median and maximum of each.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "InstallationProcess.h"
#include "TestMachine.h"
#include "ZipArchive.h"
#include "sim/Desktop.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRepetitions = 5;

double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Sample {
  double wallMs = 0;
  double cpuMs = 0;
  bool ok = false;
};

template <typename F>
Sample timed(F&& run) {
  QElapsedTimer t;
  const double cpu = cpuSeconds();
  t.start();
  Sample s;
  s.ok = run();
  s.wallMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
  s.cpuMs = (cpuSeconds() - cpu) * 1000;
  return s;
}

void summary(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s min %8.2f  median %8.2f  max %8.2f\n", what, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Found on the host's search path: the layer points PATH at the stand-ins.
  const QStringList hostPath = qEnvironmentVariable("QSTEN2_HOST_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
  const QString bsdtar = QStandardPaths::findExecutable(QStringLiteral("bsdtar"), hostPath);
  const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"), hostPath);
  if (bsdtar.isEmpty() || openssl.isEmpty()) {
    std::fprintf(stderr, "bsdtar or openssl is not installed (Debian packages libarchive-tools, openssl)\n");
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
  entries.clear();
  fs::current_path(work.path());

  // The digest the installer carries, as a constant: it is built in, not taken at install time.
  QByteArray digest;
  {
    QFile file(QString::fromStdString(archive.string()));
    if (!file.open(QIODevice::ReadOnly)) return 1;
    digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
  }
  InstallationProcess::setPayloadDigestSource([digest] { return digest; });

  InstallationController::setKernelVersionSource([] { return QStringLiteral("10.0.19045"); });
  InstallationController::instance(0);
  DataMiningMgr::instance()->setDataSharingEnabled(true);
  InstallationProcess* worker = InstallationProcess::instance();
  const fs::path installed = machine->letterFolder('C') / "Program Files" / "Velmora";
  const fs::path plain = work.path() / "bsdtar";

  const auto setup = [&] {
    fs::remove_all(installed);
    return timed([&] { return worker->install() == 0; });
  };
  const auto anchor = [&] {
    fs::remove_all(plain);
    fs::create_directories(plain);
    return timed([&] {
      // "<digest> *data.zip": the check passes when the digest is the one expected.
      QProcess check;
      check.start(openssl, {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"),
                            QStringLiteral("data.zip")});
      const bool checked = check.waitForFinished(-1) && check.exitStatus() == QProcess::NormalExit &&
                           check.exitCode() == 0 && check.readAllStandardOutput().startsWith(digest + " ");
      return checked &&
             QProcess::execute(bsdtar, {QStringLiteral("-xf"), QString::fromStdString(archive.string()),
                                        QStringLiteral("-C"), QString::fromStdString(plain.string())}) == 0;
    });
  };

  std::printf("payload: %d files, %zu bytes each; %d repetitions, the first side alternating\n", kFiles + 1,
              kFileBytes, kRepetitions);
  std::vector<double> setupWall, setupCpu, anchorWall, anchorCpu, wallRatio, cpuRatio;
  bool ok = true;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    Sample s, a;
    if (rep % 2 == 0) {
      s = setup();
      a = anchor();
    } else {
      a = anchor();
      s = setup();
    }
    ok = ok && s.ok && a.ok;
    std::printf("rep %d (%s first): install() %s %.1f ms wall %.1f ms CPU; openssl dgst && bsdtar %s %.1f ms wall "
                "%.1f ms CPU; ratio wall %.2f CPU %.2f\n",
                rep, rep % 2 == 0 ? "install()" : "anchor", s.ok ? "ok" : "FAILED", s.wallMs, s.cpuMs,
                a.ok ? "ok" : "FAILED", a.wallMs, a.cpuMs, s.wallMs / a.wallMs, s.cpuMs / a.cpuMs);
    setupWall.push_back(s.wallMs);
    setupCpu.push_back(s.cpuMs);
    anchorWall.push_back(a.wallMs);
    anchorCpu.push_back(a.cpuMs);
    wallRatio.push_back(s.wallMs / a.wallMs);
    cpuRatio.push_back(s.cpuMs / a.cpuMs);
  }
  std::printf("files counted by the worker: %llu, tree walks: %llu\n",
              static_cast<unsigned long long>(worker->fileCount), static_cast<unsigned long long>(worker->treeWalks()));
  summary("install() wall ms", setupWall);
  summary("install() CPU ms", setupCpu);
  summary("openssl dgst && bsdtar wall", anchorWall);
  summary("openssl dgst && bsdtar CPU", anchorCpu);
  summary("ratio wall", wallRatio);
  summary("ratio CPU", cpuRatio);
  InstallationProcess::destroy();
  DataMiningMgr::destroy();
  InstallationController::destroy();
  return ok ? 0 : 1;
}
