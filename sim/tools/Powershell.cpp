// powershell: the queries the programs ask of it: the serial number of the disk that holds a
// drive letter, as -C "(get-partition -DriveLetter C | get-disk).SerialNumber" prints it; -C
// "systeminfo", the system-information listing with the machine's Windows version (sim/Desktop.h);
// one value of a registry key as (Get-ItemProperty '<key>').<name> prints it (the https handler's
// ProgId and its open command, which a program asks for before it opens a web address); and the
// shell command that unpins an application from the taskbar through the verb of that
// name, which acts on the machine's taskbar pins. Any other command is refused the way PowerShell
// refuses a name it does not know.
#include <algorithm>
#include <cctype>
#include <regex>

#include "StandIn.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Desktop.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/Volume.h"

namespace standin {

namespace {

// The command text: everything after -C (or -Command), joined as PowerShell joins it; without
// the option the arguments are the command.
std::string commandText(const Context& ctx) {
  std::string command;
  if (!ctx.args.empty() && !sameText(ctx.args[0], "-c") && !sameText(ctx.args[0], "-command")) {
    for (size_t j = 0; j < ctx.args.size(); ++j) command += (j ? " " : "") + ctx.args[j];
    return command;
  }
  for (size_t i = 0; i < ctx.args.size(); ++i) {
    if (!sameText(ctx.args[i], "-c") && !sameText(ctx.args[i], "-command")) continue;
    for (size_t j = i + 1; j < ctx.args.size(); ++j) {
      if (j > i + 1) command += ' ';
      command += ctx.args[j];
    }
    break;
  }
  return command;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string padded(const std::string& label) {
  std::string out = label + ":";
  out.resize(27, ' ');
  return out;
}

// The listing as systeminfo prints it: an empty line first, so that the fourth line is the
// version; a setting cuts it short as a failing command would.
int systemInfo(Context& ctx) {
  const sim::Desktop d = sim::readDesktop(ctx.stateDir);
  const std::string build = std::to_string(d.windowsBuild);
  sim::SystemBoard board;
  if (auto m = ctx.machine()) board = m->system();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Host Name", "DESKTOP-QSTEN2"},
      {"OS Name", d.windowsBuild >= 22000 ? "Microsoft Windows 11 Pro" : "Microsoft Windows 10 Pro"},
      {"OS Version", d.windowsVersion + "." + build + " N/A Build " + build},
      {"OS Manufacturer", "Microsoft Corporation"},
      {"OS Configuration", "Standalone Workstation"},
      {"OS Build Type", "Multiprocessor Free"},
      {"System Manufacturer", board.boardManufacturer},
      {"System Model", board.boardProduct},
      {"System Type", "x64-based PC"},
      {"BIOS Version", board.biosManufacturer + " " + board.biosVersion},
      {"Windows Directory", "C:\\Windows"},
      {"System Directory", "C:\\Windows\\system32"},
      {"System Locale", "en-us;English (United States)"},
  };
  std::vector<std::string> lines = {""};
  for (const auto& [label, value] : rows) lines.push_back(padded(label) + value);
  size_t count = lines.size();
  if (d.systeminfoLines >= 0 && static_cast<size_t>(d.systeminfoLines) < count) count = d.systeminfoLines;
  std::string out;
  for (size_t i = 0; i < count; ++i) out += lines[i] + "\n";
  print(out);
  return 0;
}

// The taskbar command: the item of that name in the shell's Applications folder runs its verb
// whose name, without accelerator marks, matches the pattern. A pinned item whose unpin verb has
// the name loses its pin; otherwise nothing happens, and the command succeeds either way.
bool unpin(Context& ctx, const std::string& command) {
  static const std::regex taskbar(
      R"re(^\(\(New-Object -Com Shell\.Application\)\.NameSpace\('shell:::\{4234d49b-0245-4df3-b780-3893943456e1\}'\)\.Items\(\) \| \?\{\$_\.Name -eq "([^"]*)"\}\)\.Verbs\(\) \| \?\{\$_\.Name\.replace\('&',''\) -match '([^']*)'\} \| %\{\$_\.DoIt\(\);\}$)re",
      std::regex::icase);
  std::smatch match;
  if (!std::regex_match(command, match, taskbar)) return false;
  const std::string name = match[1];
  const std::string pattern = match[2];
  sim::modifyDesktop(ctx.stateDir, [&](sim::Desktop& d) {
    std::string verb = d.unpinVerb;
    verb.erase(std::remove(verb.begin(), verb.end(), '&'), verb.end());
    bool verbMatches = false;
    try {
      verbMatches = std::regex_search(verb, std::regex(pattern, std::regex::icase));
    } catch (const std::regex_error&) {
    }
    if (!verbMatches) return;
    // -eq compares without regard to case.
    d.pinned.erase(
        std::remove_if(d.pinned.begin(), d.pinned.end(), [&](const std::string& p) { return sameText(p, name); }),
        d.pinned.end());
  });
  return true;
}

}  // namespace

// (Get-ItemProperty 'HKCU:\<path>').<Name> or (Get-ItemProperty 'Registry::HKEY_CLASSES_ROOT\<path>').
// "(Default)": the value's text, or PowerShell's error when the key or value is missing.
bool itemProperty(Context& ctx, const std::string& command, int& code) {
  static const std::regex query(
      R"re(^\s*\(\s*get-itemproperty\s+'(hkcu:|registry::hkey_classes_root)\\([^']*)'\s*\)\s*\.\s*(?:"([^"]*)"|([A-Za-z0-9_]+))\s*$)re",
      std::regex::icase);
  std::smatch match;
  if (!std::regex_match(command, match, query)) return false;
  const HKEY root = sameText(match[1].str(), "hkcu:") ? HKEY_CURRENT_USER : HKEY_CLASSES_ROOT;
  std::string name = match[3].matched ? match[3].str() : match[4].str();
  if (name == "(Default)") name.clear();
  HKEY key = nullptr;
  const std::wstring path = platform::widen(match[2].str());
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    print("Get-ItemProperty : Cannot find path '" + match[2].str() + "' because it does not exist.\n", stderr);
    code = exitWith(ctx, 1);
    return true;
  }
  const std::wstring valueName = platform::widen(name);
  DWORD type = 0;
  DWORD size = 0;
  std::wstring text;
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::vector<BYTE> bytes(size + sizeof(WCHAR));
    if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, bytes.data(), &size) == ERROR_SUCCESS)
      text = reinterpret_cast<const WCHAR*>(bytes.data());
  }
  RegCloseKey(key);
  // A missing property prints nothing, as PowerShell's member access on a missing name does.
  if (!text.empty()) print(platform::narrow(text) + "\n");
  code = 0;
  return true;
}

int powershellMain(Context& ctx) {
  const std::string command = commandText(ctx);
  if (sameText(trimmed(command), "systeminfo")) return systemInfo(ctx);
  if (unpin(ctx, command)) return 0;
  if (int code = 0; itemProperty(ctx, command, code)) return code;
  static const std::regex serialQuery(
      R"(^\s*\(\s*get-partition\s+-driveletter\s+([a-z])\s*\|\s*get-disk\s*\)\s*\.\s*serialnumber\s*$)",
      std::regex::icase);
  std::smatch match;
  if (!std::regex_match(command, match, serialQuery)) {
    print("The term '" + command +
              "' is not recognized as the name of a cmdlet, function, script file, or operable program.\n",
          stderr);
    return exitWith(ctx, 1);
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(match[1].str()[0])));
  auto machine = ctx.machine();
  const auto volume = machine ? sim::findVolumeByLetter(*machine, letter) : std::nullopt;
  sim::Drive* drive = volume && !volume->extents.empty() ? machine->drive(volume->extents.front().drive) : nullptr;
  if (!drive) {
    print(std::string("Get-Partition : No MSFT_Partition objects found with property 'DriveLetter' equal to '") +
              letter + "'.\n",
          stderr);
    return exitWith(ctx, 1);
  }
  print(trimmed(drive->spec().serial) + "\n");
  return 0;
}

}  // namespace standin
