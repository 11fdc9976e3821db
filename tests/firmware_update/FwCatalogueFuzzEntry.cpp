// Fuzz entry of the firmware catalogue parse: any bytes as "firmware_v2.xml", then the match of a
// few drives against what was read. A clang build can link this file with -fsanitize=fuzzer; the
// normal test run replays the seed catalogues and mutations of them through it.
#include <QDir>
#include <QFile>
#include <QXmlStreamReader>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FwPkgMgr.h"

namespace {

// One file for every input, written by the C library: a temporary file made per input (its
// name, the folder's canonical path) and Qt's write buffer took about a quarter of an input's
// time. It goes when the process ends.
const std::string& cataloguePath() {
  static const std::string path =
      QDir::tempPath().toStdString() + "/qsten2-fuzz-catalogue-" + std::to_string(::getpid()) + ".xml";
  static const bool removedAtExit = (std::atexit([] { std::remove(path.c_str()); }), true);
  (void)removedAtExit;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = cataloguePath();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return 0;
  const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
  if (std::fclose(out) != 0 || !written) return 0;
  QFile catalogue(QString::fromStdString(path));
  FwPkgMgr mgr;
  QStringList names;
  mgr.load(*FwPkgMgr::xmlReader(), catalogue, &names);
  const QVector<FwMatchDrive> drives = {
      {{"Velmora V20 Max", "0123456789AB", "FW1.2", "A", 476}, true},
      {{"K10", "K1", "K2", "", 1u << 21}, true},
      {{"X1", "", "", "", 0}, true},
  };
  mgr.matchDevices(drives);
  for (const XmlElement* e : mgr.packages()) (void)e->toString();
  return 0;
}
