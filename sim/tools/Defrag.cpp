// defrag: the Windows optimizer for "defrag X: /L /U" (and /O, /H): a retrim of the volume at
// the letter. It prints what Windows' defrag prints, one "Performing pass" line per pass, records
// the retrim with the machine (retrims.log) and the optimizer's statistics (LastRunTime in the
// registry), and exits 0. A letter without a volume fails with defrag's code. The passes and
// their pacing come from defrag.json in the state folder: {"passes": N, "passDelayMs": ms,
// "splitMarker": true} (the marker then arrives in two writes).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "StandIn.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"
#include "sim/StateFile.h"
#include "sim/Volume.h"

namespace standin {

namespace {

constexpr uint32_t kVolumeNotFound = 0x89000008;  // defrag: the volume could not be found
constexpr uint32_t kBadParameter = 0x89000004;    // defrag: a parameter is not valid

std::string sizeText(uint64_t bytes) {
  static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (u < 4 && v >= 1024.0) v /= 1024.0, ++u;
  char text[32];
  std::snprintf(text, sizeof text, u ? "%.2f %s" : "%.0f %s", v, units[u]);
  return text;
}

void writeRaw(const std::string& s) {
  print(s);
}

// The optimizer's statistics of the volume: the time of this run as a SYSTEMTIME.
void recordLastRun(const std::string& guid) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  const uint16_t st[8] = {static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
                          static_cast<uint16_t>(t.tm_wday),        static_cast<uint16_t>(t.tm_mday),
                          static_cast<uint16_t>(t.tm_hour),        static_cast<uint16_t>(t.tm_min),
                          static_cast<uint16_t>(t.tm_sec),         0};
  BYTE bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<BYTE>(st[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<BYTE>(st[i] >> 8);
  }
  HKEY key = nullptr;
  const std::string name = "SOFTWARE\\Microsoft\\Dfrg\\Statistics\\Volume" + guid;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    RegSetValueExA(key, "LastRunTime", 0, REG_BINARY, bytes, sizeof bytes);
    RegCloseKey(key);
  }
}

}  // namespace

int defragMain(Context& ctx) {
  std::string letter;
  bool retrim = false;
  for (const auto& a : ctx.args) {
    const std::string l = lower(a);
    if (a.size() == 2 && a[1] == ':' && std::isalpha(static_cast<unsigned char>(a[0])))
      letter = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(a[0]))));
    else if (l == "/l")
      retrim = true;
    else if (l != "/u" && l != "/o" && l != "/h" && l != "/v") {
      print("Microsoft Drive Optimizer\nCopyright (c) Microsoft Corp.\n\nThe parameter is incorrect. (0x89000004)\n");
      return exitWith(ctx, kBadParameter);
    }
  }
  print("Microsoft Drive Optimizer\nCopyright (c) Microsoft Corp.\n\n");
  auto m = ctx.machine();
  const auto volume = m && !letter.empty() ? sim::findVolumeByLetter(*m, letter[0]) : std::nullopt;
  if (!volume) {
    print("The volume specified could not be found. (0x89000008)\n");
    return exitWith(ctx, kVolumeNotFound);
  }
  sim::FileSystemInfo fs;
  const bool known = sim::readFileSystem(*m, *volume, fs);
  const uint64_t freeBytes = known ? fs.freeClusters * fs.bytesPerCluster : 0;
  const std::string label = known && !fs.label.empty() ? fs.label : "Local Disk";
  print("Invoking " + std::string(retrim ? "retrim" : "optimization") + " on " + label + " (" + letter + ":)...\n\n\n");

  nlohmann::json settings;
  sim::StateFile(ctx.stateDir / "defrag.json").read(settings);
  const int passes = settings.is_object() ? settings.value("passes", 1) : 1;
  const int delayMs = settings.is_object() ? settings.value("passDelayMs", 0) : 0;
  const bool split = settings.is_object() && settings.value("splitMarker", false);
  for (int p = 1; p <= passes; ++p) {
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (split) {
      writeRaw("\tPerforming");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      writeRaw(" pass " + std::to_string(p) + ":\n");
    } else {
      writeRaw("\tPerforming pass " + std::to_string(p) + ":\n");
    }
    writeRaw("\tRetrim:  " + std::to_string(p * 100 / passes) + "% complete...\n");
  }
  sim::StateFile(ctx.stateDir / "retrims.log")
      .append({{"letter", letter}, {"volume", volume->guid}, {"freeBytes", freeBytes}, {"time", std::time(nullptr)}});
  recordLastRun(volume->guid);
  print(
      "\nThe operation completed successfully.\n\nPost Defragmentation Report:\n\n\tVolume Information:\n"
      "\t\tVolume size                 = " +
      sizeText(volume->size()) + "\n\t\tFree space                  = " + sizeText(freeBytes) +
      "\n\n\tRetrim:\n\t\tTotal space trimmed         = " + sizeText(freeBytes) + "\n");
  return 0;
}

}  // namespace standin
