#include "UploaderLaunch.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <random>

#include "CrashSession.h"
#include "platform/win32.h"

namespace {

constexpr size_t kCommandLineChars = 1024;
constexpr size_t kModuleNameChars = 260;

}  // namespace

std::wstring ansiToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string wideToAnsi(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n =
      WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

uint32_t launchUploader(CrashSession& s) {
  try {
    std::wstring line = ansiToWide(moduleDirectory(s));
    line += L"\\Faultpost.exe";
    line += ansiToWide(std::string(" --t ") + s.applicationName);
    line += ansiToWide(std::string(" --p ") + s.iconPath);
    line += ansiToWide(std::string(" --u ") + s.serverUrl);
    line += ansiToWide(std::string(" --d ") + readEnvironmentPath(s, "LocalAppData"));
    if (s.errorMessages) {
      line += L" --e true";
      // The console shows the line in its code page, as the wide stream writes it there.
      std::cout << wideToAnsi(line) << std::endl;
    }
    if (!s.languageCode.empty()) line += L" --l " + s.languageCode;
    // A line that does not fit the buffer is not cut short: nothing is started.
    if (line.size() >= kCommandLineChars) return 0;
    wchar_t buffer[kCommandLineChars] = {};
    std::wmemcpy(buffer, line.c_str(), line.size() + 1);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, buffer, nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info))
      return 0;
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return 1;
  } catch (...) {
    return 0;
  }
}

crashpad::SimpleStringDictionary* processAnnotations() {
  crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::GetCrashpadInfo();
  if (!info->simple_annotations()) {
    // Attached once and never freed: the handler reads it at every dump.
    info->set_simple_annotations(new crashpad::SimpleStringDictionary());
  }
  return info->simple_annotations();
}

void setLanguageAnnotation(CrashSession& s, const char* languageCode) {
  s.languageCode = ansiToWide(languageCode ? languageCode : "");
  processAnnotations()->SetKeyValue("languageCode", wideToAnsi(s.languageCode).c_str());
}

std::string moduleDirectory(CrashSession&) {
  char name[kModuleNameChars] = {};
  const DWORD n = GetModuleFileNameA(GetModuleHandleA("Faultkeep.dll"), name, static_cast<DWORD>(sizeof name));
  if (n == 0) return std::string();
  const std::string path(name, strnlen(name, sizeof name));
  // Windows names modules with "\"; the layer names host libraries with "/".
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

namespace {

// A folder named from its drive or share on: "X:\\...", "\\\\server\\share\\..." (and the host's
// "/..." folders of the simulated machine). Anything else ("", "Local", "\\Users", "C:Local") is
// found from the current folder or drive, wherever the program was started.
bool absoluteFolder(const std::string& path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     separator(path[2]);
  const bool share = path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
  const bool host = !path.empty() && path[0] == '/' && !drive && !share;
  return drive || share || host;
}

}  // namespace

std::string readEnvironmentPath(CrashSession& s, const char* variableName) {
  char* value = nullptr;
  size_t size = 0;
  if (_dupenv_s(&value, &size, variableName) != 0 || !value) return std::string();
  const std::string folder(value);
  std::free(value);
  // A value that names no folder of its own is taken as no value: the crash database and the
  // report archives are never placed relative to wherever the program runs.
  if (!absoluteFolder(folder)) return std::string();
  return folder + "\\" + s.relativeFolder;
}

void tempArchivePath(CrashSession& s, std::string& zipPath, std::string& supplementalZipPath,
                     const std::string& uuidText) {
  // Without a temporary folder of its own there is no archive path: a name at the root of
  // whatever drive the program runs on could be anyone's file.
  const std::string folder = readEnvironmentPath(s, "Temp");
  if (folder.empty()) {
    zipPath.clear();
    supplementalZipPath.clear();
    return;
  }
  zipPath = folder + "\\" + uuidText + ".zip";
  supplementalZipPath = folder + "\\" + uuidText + "-supplemental.zip";
}

std::string randomLetters(CrashSession&, uint64_t count) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
  std::random_device source;
  std::mt19937 generator(source());
  std::uniform_int_distribution<int> pick(0, 25);
  std::string letters;
  for (uint64_t i = 0; i < count; ++i) letters += kAlphabet[pick(generator)];
  return letters;
}

void dumpWithoutCrash(CrashSession&) {
  CONTEXT context{};
  RtlCaptureContext(&context);
  crashpad::CrashpadClient::DumpWithoutCrash(context);
}
