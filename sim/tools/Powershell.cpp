// powershell: the one query the program asks of it, the serial number of the disk that holds a
// drive letter, as -C "(get-partition -DriveLetter C | get-disk).SerialNumber" prints it. Any other
// command is refused the way PowerShell refuses a name it does not know.
#include <cctype>
#include <regex>

#include "StandIn.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/Volume.h"

namespace standin {

namespace {

// The command text: everything after -C (or -Command), joined as PowerShell joins it.
std::string commandText(const Context& ctx) {
  std::string command;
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

}  // namespace

int powershellMain(Context& ctx) {
  const std::string command = commandText(ctx);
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
