#include "cmn/DiskCloneWindows.h"

#include <QDebug>
#include <QString>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "RegistrySettings.h"
#include "cmn/ProcUtil.h"
#include "platform/win32.h"

namespace DiskCloneUtil {

namespace {

const char* const kHiveKey = "HKU\\mytest";
const char* const kStorNvmeKey = "HKEY_USERS\\mytest\\ControlSet001\\Services\\stornvme";
const wchar_t* const kHiveName = L"mytest";

std::string loadCommand(char letter) {
  return std::string("reg load ") + kHiveKey + " " + letter + ":\\Windows\\System32\\config\\SYSTEM" + "\n";
}

// Whether a hive is loaded at HKU\mytest, as the registry shows it.
bool hiveLoaded() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_USERS, kHiveName, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Unloads HKU\mytest; true once nothing is loaded there (reg may fail after unloading it).
bool unloadHive() {
  const StorageApi::eRetCode rc = ProcUtil::ExecCommandOnly(std::string("reg unload ") + kHiveKey + "\n");
  return rc == StorageApi::OK || !hiveLoaded();
}

// True when the key below HKEY_USERS holds no value, or does not exist.
bool keyWithoutValues(const wchar_t* path) {
  HKEY key = nullptr;
  const LSTATUS rc = RegOpenKeyExW(HKEY_USERS, path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return false;
  wchar_t name[256];
  DWORD length = 256;
  const LSTATUS first = RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return first == ERROR_NO_MORE_ITEMS;
}

// True when the NVMe driver's Start of the loaded hive is boot start.
bool storNvmeAtBootStart() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_USERS, L"mytest\\ControlSet001\\Services\\stornvme", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD data = 0xFFFFFFFFu;
  DWORD size = sizeof data;
  const LSTATUS rc = RegQueryValueExW(key, L"Start", nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data && data == 0;
}

void warn(const std::string& text) {
  qWarning().noquote() << QString::fromStdString(text);
}

// Windows error numbers with their system texts, so that a file-system error names its cause.
class Win32Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    char text[512] = {};
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                        0, text, sizeof text, nullptr))
      return "error " + std::to_string(code);
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
};

const std::error_category& win32Category() {
  static const Win32Category category;
  return category;
}

enum class Entry { Missing, File, Folder };

// What is at a drive-letter path, as the standard file-system library tells it: the errors that
// mean "nothing there" make a missing entry, any other error is thrown.
Entry entryAt(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Entry::Folder : Entry::File;
  const DWORD error = GetLastError();
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
      return Entry::Missing;
    default:
      throw std::filesystem::filesystem_error("status", std::filesystem::path(path),
                                              std::error_code(static_cast<int>(error), win32Category()));
  }
}

bool isFolder(const std::string& path) {
  return entryAt(path) == Entry::Folder;
}

bool exists(const std::string& path) {
  return entryAt(path) != Entry::Missing;
}

bool checkInstallation(const std::string& root) {
  for (const char* folder : {"Windows", "Program Files", "Users", "ProgramData"}) {
    if (!isFolder(root + folder)) {
      warn(std::string("Missing folder: ") + folder);
      return false;
    }
  }
  const std::string system = root + "Windows\\System32\\";
  if (!isFolder(root + "Windows\\System32")) {
    warn("Windows\\System32 directory not found");
    return false;
  }
  for (const char* file : {"ntoskrnl.exe", "smss.exe"}) {
    if (!exists(system + file)) {
      warn(std::string("Missing system file: ") + file);
      return false;
    }
  }
  if (!exists(system + "winload.exe") && !exists(system + "winload.efi")) {
    warn("No boot loader found (winload.exe or winload.efi)");
    return false;
  }
  if (!isFolder(system + "config")) {
    warn("Registry config directory not found");
    return false;
  }
  for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY", "DEFAULT"}) {
    if (!exists(system + "config\\" + hive)) {
      warn(std::string("Missing registry hive: ") + hive);
      return false;
    }
  }
  return true;
}

}  // namespace

bool isValidWindowsPartition(char letter) {
  const std::string root = std::string(1, letter) + ":\\";
  try {
    return checkInstallation(root);
  } catch (const std::exception& e) {
    warn(std::string("Error checking partition ") + letter + ": " + e.what());
    return false;
  }
}

std::string deleteMountedDevices(char letter, bool nvmeDriverRequired) {
  if (ProcUtil::ExecCommandOnly(loadCommand(letter)) != StorageApi::OK) {
    warn("Can not load system file");
    return {};
  }
  bool giveUp = false;
  {
    // Closed before anything else runs, so that what it wrote is in the hive when it is unloaded.
    RegistrySettings stornvme(QString::fromLatin1(kStorNvmeKey), RegistrySettings::Registry64Format);
    if (stornvme.value(QStringLiteral("Start"), -99).toInt() == -99) {
      warn("Can not set enable stornvme service");
      giveUp = nvmeDriverRequired;
    }
    if (!giveUp) {
      stornvme.setValue(QStringLiteral("Start"), 0);  // boot start
      qDebug().noquote() << QStringLiteral("key exist %1").arg(stornvme.value(QStringLiteral("Start"), -1).toInt());
    }
  }
  if (giveUp) {
    // Left loaded, the hive would make the next clone's load fail.
    ProcUtil::ExecCommandOnly(std::string("reg unload ") + kHiveKey + "\n");
    return {};
  }
  ProcUtil::ExecCommandOnly(std::string("reg delete ") + kHiveKey +
                            "\\ControlSet001\\Services\\stornvme\\StartOverride /va /f");
  return std::string("reg delete ") + kHiveKey + "\\MountedDevices /va /f " + " && " + "reg unload " + kHiveKey + " " +
         "\n";
}

bool CopyHiveEdited(char letter) {
  // A hive left loaded by a failed unload makes this load fail, and so the check.
  if (ProcUtil::ExecCommandOnly(loadCommand(letter)) != StorageApi::OK) {
    warn("Can not load system file");
    return false;
  }
  const bool start = storNvmeAtBootStart();
  const bool noOverride = keyWithoutValues(L"mytest\\ControlSet001\\Services\\stornvme\\StartOverride");
  const bool noMounted = keyWithoutValues(L"mytest\\MountedDevices");
  if (!start) warn("The copy's stornvme service does not start at boot");
  if (!noOverride) warn("The copy's stornvme service keeps its start overrides");
  if (!noMounted) warn("The copy's registry still maps the source's mounted devices");
  if (!unloadHive()) {
    warn("Can not unload the copy's system file");
    return false;
  }
  return start && noOverride && noMounted;
}

StorageApi::eRetCode RunOfflineHiveCommand(const std::string& command) {
  const StorageApi::eRetCode result = ProcUtil::ExecCommandOnly(command);
  if (result != StorageApi::OK) ProcUtil::ExecCommandOnly(std::string("reg unload ") + kHiveKey + "\n");
  return result;
}

}  // namespace DiskCloneUtil
