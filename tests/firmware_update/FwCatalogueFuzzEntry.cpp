// Fuzz entry of the firmware catalogue parse: any bytes as "firmware_v2.xml", then the match of a
// few drives against what was read. A clang build can link this file with -fsanitize=fuzzer; the
// normal test run replays the seed catalogues and mutations of them through it.
#include <QFile>
#include <QTemporaryFile>
#include <QXmlStreamReader>

#include <cstddef>
#include <cstdint>

#include "FwPkgMgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QTemporaryFile file;
  if (!file.open()) return 0;
  file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  file.close();
  QFile catalogue(file.fileName());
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
