// The stand-in programs' common frame: what a stand-in gets (its arguments, the Windows command
// line, the machine), how it prints (Windows line ends), and the one name table.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class Machine;
}

namespace standin {

class Context {
 public:
  std::string name;               // the stand-in's name in the table, lower case
  std::vector<std::string> args;  // the arguments after the program, split as Windows splits them
  std::string commandLine;        // the whole command line the parent passed
  std::string program;            // the Windows program the parent named, when it named one
  std::filesystem::path stateDir;

  std::shared_ptr<sim::Machine> machine();  // opened on first use
  // All of standard input, recorded in the journal.
  std::string readInput();
  // One line of standard input without its line end, recorded; false at its end.
  bool readLine(std::string& line);
  // A script file the stand-in runs, recorded as it stood.
  void recordScript(const std::string& text);
  // The host path of a Windows path: a drive-letter path inside the machine's letter folder,
  // anything else relative to the current folder with '\' as separator.
  std::filesystem::path hostPath(const std::string& windowsPath);
  // The Windows form of a host folder ("C:\Users"), or the host path when no letter holds it.
  std::string windowsPath(const std::filesystem::path& host);
};

// Writes text with Windows line ends ("\n" becomes "\r\n").
void print(const std::string& text, FILE* to = stdout);
void printFd(int fd, const std::string& text);
// Ends the stand-in with a Windows exit code, also one wider than a host exit code.
int exitWith(Context& ctx, uint32_t code);
bool sameText(const std::string& a, const std::string& b);  // case-insensitive
std::string lower(std::string s);

using Main = int (*)(Context&);
struct Entry {
  const char* name;  // the Windows program name, lower case, without ".exe"
  Main main;
};
const std::vector<Entry>& table();

}  // namespace standin
