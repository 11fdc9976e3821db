// Windows' own scheduled optimization (its ScheduledDefrag task and the optimizer's settings
// and statistics in the registry), and optimizing one volume now with the defragmenter's retrim.
#include <QDebug>
#include <QString>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "api/StorageApi.h"
#include "cmn/FsUtil.h"
#include "cmn/ProcUtil.h"

namespace {

const char* const kTaskSettingsKey = "SOFTWARE\\Microsoft\\Dfrg\\TaskSettings";
const char* const kStatisticsKey = "SOFTWARE\\Microsoft\\Dfrg\\Statistics\\";
const char* const kSystemTask = "\"Microsoft\\Windows\\Defrag\\ScheduledDefrag\"";
constexpr uint32_t kWeekly = 3;          // Windows' schedule when nothing else is known
constexpr DWORD kWatchIntervalMs = 40;   // how often the watcher looks at the cancel request
constexpr size_t kSystemTimeBytes = 16;  // SYSTEMTIME

bool openSettings(REGSAM access, HKEY* key) {
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTaskSettingsKey, 0, access | KEY_WOW64_64KEY, key) == ERROR_SUCCESS;
}

// The value of <Enabled> inside the task's <Settings>; -1 when the XML has none.
int settingsEnabled(const std::string& xml) {
  const size_t settings = xml.find("<Settings>");
  const size_t end = xml.find("</Settings>", settings == std::string::npos ? 0 : settings);
  if (settings == std::string::npos || end == std::string::npos) return -1;
  const std::string part = xml.substr(settings, end - settings);
  // Nested elements (IdleSettings, ...) have no <Enabled> of their own in a task's settings.
  const size_t at = part.find("<Enabled>");
  if (at == std::string::npos) return 1;  // the Task Scheduler leaves out the default, true
  return part.compare(at + 9, 4, "true") == 0 ? 1 : part.compare(at + 9, 5, "false") == 0 ? 0 : -1;
}

// The GUID name of a volume text: "Volume{...}" as it stands, else a mount point looked up.
bool volumeGuid(const std::string& volume, std::string* guid) {
  if (volume.rfind("Volume", 0) == 0) {
    *guid = volume;
    return true;
  }
  return FsUtil::GetVolumeGuid(volume, guid) == 0 && !guid->empty();
}

}  // namespace

StorageApi::eRetCode SetRegistryDword(HKEY key, std::string name, uint32_t value) {
  if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
      ERROR_SUCCESS) {
    RegCloseKey(key);
    return StorageApi::FAIL;
  }
  return StorageApi::OK;
}

StorageApi::eRetCode ReadRegistryDword(HKEY key, std::string name, uint32_t* value) {
  DWORD type = 0, size = sizeof(uint32_t);
  uint32_t v = 0;
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(uint32_t)) {
    RegCloseKey(key);
    return StorageApi::FAIL;
  }
  *value = v;
  return StorageApi::OK;
}

StorageApi::eRetCode ReadRegistryString(HKEY key, std::string name, char* buffer, uint32_t* size) {
  DWORD type = 0, got = *size;
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &got) != ERROR_SUCCESS ||
      type != REG_SZ) {
    RegCloseKey(key);
    return StorageApi::FAIL;
  }
  *size = got;
  return StorageApi::OK;
}

StorageApi::eRetCode ReadDefragTaskSettings(std::string volumeGuid, StorageApi::trimTaskSetting* setting) {
  (void)volumeGuid;  // the settings are the same for every volume
  HKEY key = nullptr;
  uint32_t frequency = 0, enabled = 0;
  bool haveFrequency = false;
  if (openSettings(KEY_READ, &key)) {
    // A helper that fails has closed the key already.
    haveFrequency = ReadRegistryDword(key, "TaskFrequency", &frequency) == StorageApi::OK;
    if (haveFrequency && ReadRegistryDword(key, "fTaskEnabled", &enabled) == StorageApi::OK) {
      RegCloseKey(key);
      setting->frequency = frequency;
      setting->enabled = enabled;
      return StorageApi::OK;
    }
  }
  // The task itself tells whether it is on; its table output is in the system's language, its
  // XML is not.
  std::string xml;
  if (ProcUtil::ExecCommand(std::string("schtasks /query /Tn ") + kSystemTask + " /XML", &xml) != 0)
    return StorageApi::FAIL;
  const int on = settingsEnabled(xml);
  if (on < 0) return StorageApi::FAIL;
  setting->enabled = static_cast<uint32_t>(on);
  setting->frequency = haveFrequency ? frequency : kWeekly;
  return StorageApi::OK;
}

StorageApi::eRetCode GetSystemDefragSetting(const std::string& volume, StorageApi::trimTaskSetting* setting) {
  std::string guid;
  if (!volumeGuid(volume, &guid)) return StorageApi::FAIL;
  return ReadDefragTaskSettings(guid, setting);
}

StorageApi::eRetCode ReadLastRunTime(std::string volumeGuid, uint8_t* systemTime) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kStatisticsKey + volumeGuid).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return StorageApi::FAIL;
  uint8_t buffer[kSystemTimeBytes] = {};
  DWORD type = 0, size = sizeof buffer;
  const LSTATUS rc = RegQueryValueExA(key, "LastRunTime", nullptr, &type, buffer, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_BINARY || size != kSystemTimeBytes) return StorageApi::FAIL;
  std::memcpy(systemTime, buffer, kSystemTimeBytes);
  return StorageApi::OK;
}

StorageApi::eRetCode GetLastOptimizeTime(const std::string& volume, uint8_t* systemTime) {
  std::string guid;
  if (!volumeGuid(volume, &guid)) return StorageApi::FAIL;
  return ReadLastRunTime(guid, systemTime);
}

uint32_t HasDefragStatistics(std::string volumeGuid) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kStatisticsKey + volumeGuid).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return 1;
  RegCloseKey(key);
  return 0;
}

StorageApi::eRetCode SetDefragTaskEnabled(bool enable) {
  HKEY key = nullptr;
  if (!openSettings(KEY_SET_VALUE, &key)) return StorageApi::FAIL;
  if (SetRegistryDword(key, "fTaskEnabled", enable ? 1 : 0) != StorageApi::OK) return StorageApi::FAIL;
  RegCloseKey(key);
  return StorageApi::OK;
}

namespace FsUtil {

StorageApi::eRetCode IsSystemScheduledTrim(const std::string& volume, StorageApi::trimTaskSetting* setting) {
  qDebug() << "volname is: " << QString::fromStdString(volume);
  return GetSystemDefragSetting(volume + ":", setting);
}

StorageApi::eRetCode SetSystemScheduledDefrag(bool enable) {
  const std::string command =
      std::string("schtasks /Change ") + (enable ? "/Enable" : "/Disable") + " /Tn " + kSystemTask;
  const StorageApi::eRetCode result = ProcUtil::ExecCommandOnly(command);
  // The optimizer's own setting follows only a change that Windows made.
  if (result == StorageApi::OK) SetDefragTaskEnabled(enable);
  return result;
}

StorageApi::eRetCode GetLastOptimizeTime(const std::string& volume, uint8_t* systemTime) {
  return ::GetLastOptimizeTime(volume, systemTime);
}

// ---- Optimize now ------------------------------------------------------------------------------

uint32_t OptimizeWatcher(OptimizeWatchContext* context) {
  while (!context->done.load()) {
    auto* progress = const_cast<StorageApi::sProgress*>(context->progress);
    if (progress && progress->cancel.load()) {
      context->result = static_cast<uint32_t>(StorageApi::ABORTED);
      progress->result = StorageApi::ABORTED;
      // Stops the defragmenter and what it started; the runner closes the job itself. A cancel
      // that came before the job was made is tried again until the job exists or the run is over.
      if (context->job.Terminate(1)) break;
    }
    Sleep(kWatchIntervalMs);
  }
  context->watcherDone = 1;
  return 0;
}

StorageApi::eRetCode OptimizeVolume(const std::string& volume, volatile StorageApi::sProgress* progress) {
  OptimizeWatchContext context;
  context.progress = progress;
  std::thread watcher;
  try {
    watcher = std::thread(OptimizeWatcher, &context);
  } catch (const std::system_error&) {
    return StorageApi::FAIL;
  }
  auto* p = const_cast<StorageApi::sProgress*>(progress);
  if (p) StorageApi::StartProgress(*p, 100);
  char command[1024];
  std::snprintf(command, sizeof command, "defrag %s: /L /U", volume.c_str());
  DWORD exitCode = 0;
  const int32_t ran = ProcUtil::ExecDefragCommand(command, progress, nullptr, &exitCode, &context.job);
  context.done = 1;
  watcher.join();
  // The defragmenter's refusal is a failure; a cancel stays a cancel although the ended
  // defragmenter exits with 1.
  const bool aborted = context.result == static_cast<uint32_t>(StorageApi::ABORTED);
  const StorageApi::eRetCode code = aborted         ? StorageApi::ABORTED
                                    : ran != 0      ? StorageApi::FAIL
                                    : exitCode != 0 ? StorageApi::FAIL
                                                    : StorageApi::OK;
  if (p) {
    if (code == StorageApi::OK) p->current = p->total.load();
    p->finish(code);
  }
  if (ran != 0) return StorageApi::FAIL;
  return code;
}

}  // namespace FsUtil
