// cmd.exe: "/c" runs one line and ends with its errorlevel. The line may chain commands with
// "&", "&&" and "||", redirect with ">", ">>", "<", "2>" and "2>&1", and use the built-ins dir,
// cd (chdir), echo, type, exit and start (journalled, nothing started); every other command is a stand-in program
// started in cmd's own process group, so that a job that holds cmd holds its commands too.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "StandIn.h"
#include "platform/PathMapper.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"
#include "sim/VolumeMirror.h"

namespace standin {

namespace {

constexpr int kNotRecognized = 9009;

struct Segment {
  std::string op;  // what joins it to the one before: "", "&", "&&", "||"
  std::string text;
};

// Cuts a line at its unquoted operators. The result has at least one segment, whose op is empty:
// "a && b" gives {"", "a "} and {"&&", " b"}. Blanks stay in the text because runCommand skips
// them.
std::vector<Segment> splitChain(const std::string& line) {
  std::vector<Segment> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') quoted = !quoted;
    // A caret outside quotes is dropped and the next character is taken as plain text, so "a^&b"
    // stays one segment with the text "a&b". A caret at the very end of the line is kept.
    if (!quoted && c == '^' && i + 1 < line.size()) {
      out.back().text += line[++i];
      continue;
    }
    // An "&" straight after ">" belongs to a redirection such as "2>&1" and must reach redirect()
    // whole, so it does not split the line.
    if (!quoted && (c == '&' || c == '|') && !(c == '&' && i > 0 && line[i - 1] == '>')) {
      std::string op(1, c);
      if (i + 1 < line.size() && line[i + 1] == c) op += line[++i];
      out.push_back({op, ""});
      continue;
    }
    out.back().text += c;
  }
  return out;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string withCommas(uint64_t v) {
  std::string digits = std::to_string(v), out;
  // A comma goes before a digit when the digits left, this one included, are a multiple of three:
  // 1234567 has 7 digits, so commas fall at i = 1 and i = 4, giving 1,234,567.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

class Shell {
 public:
  explicit Shell(Context& ctx) : ctx_(ctx) {}

  // The errorlevel of the line.
  int runLine(const std::string& line) {
    int level = 0;
    for (const auto& seg : splitChain(line)) {
      if (exited_) break;
      // A skipped segment leaves level as it was, so in "a && b || c" a failing a skips b and its
      // errorlevel then lets c run.
      if (seg.op == "&&" && level != 0) continue;
      if (seg.op == "||" && level == 0) continue;
      // The segment before the pipe has already run by now; the rest of the line is given up with
      // errorlevel 1.
      if (seg.op == "|") {
        printFd(2, "The pipe operator is not supported here.\n");
        return 1;
      }
      level = runCommand(seg.text);
    }
    return exited_ ? exitCode_ : level;
  }
  bool exited() const { return exited_; }

 private:
  // The standard streams of one command. They start as cmd's own descriptors, and redirect()
  // replaces them one by one.
  struct Io {
    int in = 0, out = 1, err = 2;
    // A file written through a drive letter is written under its volume's lock, so that a
    // listing beside it never shows it half written; released after the files are closed.
    std::vector<std::unique_ptr<sim::VolumeLock>> locks;
    // Holds just the descriptors redirect() opened, so 0, 1 and 2 are never closed here. The
    // destructor's body runs before the members are destroyed, which is what makes the locks
    // outlast the files.
    std::vector<int> opened;
    ~Io() {
      for (int fd : opened) ::close(fd);
    }
  };

  // Takes the redirections out of `text`; false (with the message written) when a file cannot
  // be opened.
  bool redirect(std::string& text, Io& io) {
    std::string rest;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') quoted = !quoted;
      if (quoted || (c != '>' && c != '<')) {
        rest += c;
        continue;
      }
      int stream = c == '<' ? 0 : 1;
      // A 1 or 2 names the stream only when it stands alone before the sign: "echo a 2>f"
      // redirects stream 2, while "echo a2>f" prints "a2" into f.
      if (!rest.empty() && (rest.back() == '1' || rest.back() == '2') &&
          (rest.size() == 1 || rest[rest.size() - 2] == ' ' || rest[rest.size() - 2] == '\t')) {
        stream = rest.back() - '0';
        rest.pop_back();
      }
      bool append = false;
      if (c == '>' && i + 1 < text.size() && text[i + 1] == '>') append = true, ++i;
      // Copies the descriptor the other stream has at this point, so the order counts: ">f 2>&1"
      // sends both streams to f, while "2>&1 >f" leaves stream 2 on the earlier output.
      if (c == '>' && i + 2 < text.size() && text[i + 1] == '&' &&
          std::isdigit(static_cast<unsigned char>(text[i + 2]))) {
        const int from = text[i + 2] - '0';
        (stream == 2 ? io.err : io.out) = from == 1 ? io.out : from == 2 ? io.err : io.in;
        i += 2;
        continue;
      }
      size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      std::string target;
      if (j < text.size() && text[j] == '"') {
        const size_t end = text.find('"', j + 1);
        target = text.substr(j + 1, end == std::string::npos ? std::string::npos : end - j - 1);
        j = end == std::string::npos ? text.size() : end + 1;
      } else {
        while (j < text.size() && !std::strchr(" \t<>&|", text[j])) target += text[j++];
      }
      // The loop's own ++i then goes on at j, the first character after the target, so text behind
      // a redirection still belongs to the command.
      i = j - 1;
      if (target.empty()) {
        printFd(2, "The syntax of the command is incorrect.\n");
        return false;
      }
      const auto host = ctx_.hostPath(target);
      const auto wp = platform::parseWindowsPath(target);
      if (c != '<' && wp.kind == platform::WindowsPath::Kind::DriveLetterPath)
        if (auto m = ctx_.machine()) io.locks.push_back(std::make_unique<sim::VolumeLock>(*m, wp.letter, true));
      // The volume's lock is taken before this open because ">" already empties the file here, and
      // a listing must not see that state.
      const int flags = c == '<' ? O_RDONLY : O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
      const int fd = ::open(host.c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0) {
        // Writing creates a missing file, so ENOENT there means a missing folder and gets the path
        // message; for "<" it means the file itself is missing. Both go to descriptor 2, not to a
        // stream this command has redirected.
        printFd(2, errno == ENOENT && c == '<' ? "The system cannot find the file specified.\n"
                                               : "The system cannot find the path specified.\n");
        return false;
      }
      // Recorded before it is assigned, so a descriptor is still closed when a later redirection
      // of the same stream takes its place.
      io.opened.push_back(fd);
      (stream == 0 ? io.in : stream == 1 ? io.out : io.err) = fd;
    }
    text = rest;
    return true;
  }

  // Takes its text by value because redirect() cuts the redirections out of it. The files it opens
  // live as long as io, that is until the command has returned.
  int runCommand(std::string text) {
    Io io;
    if (!redirect(text, io)) return 1;
    // For a blank text find_first_not_of gives npos, which min turns into the text's size, so
    // substr yields an empty string instead of throwing.
    const std::string line = text.substr(std::min(text.size(), text.find_first_not_of(" \t")));
    if (trim(line).empty()) return 0;
    // The word also ends at a dot or a slash, so "cd..", "echo." and "dir/b" find their built-ins:
    // "cd.." becomes the word "cd" with the arguments "..". A path such as C:\x\a.exe gives "c:",
    // matches no built-in and goes to external as a whole.
    size_t end = 0;
    while (end < line.size() && !std::strchr(" \t./\\", line[end])) ++end;
    const std::string word = lower(line.substr(0, end));
    std::string args = line.substr(end);
    // Only one separating blank goes; echo prints further leading blanks as they were typed.
    if (!args.empty() && (args[0] == ' ' || args[0] == '\t')) args.erase(0, 1);

    if (word == "echo") return echo(args, io);
    if (word == "cd" || word == "chdir") return cd(trim(args), io);
    if (word == "dir") return dir(trim(args), io);
    if (word == "type") return type(trim(args), io);
    if (word == "start") return start(args);
    if (word == "exit") {
      std::istringstream in(args);
      std::string a;
      exitCode_ = 0;
      // The last word other than /b sets the code: "exit /b 3" gives 3, a plain "exit" gives 0. /b
      // makes no difference, so an exit inside a batch file ends the shell too.
      while (in >> a)
        if (!sameText(a, "/b")) exitCode_ = std::atoi(a.c_str());
      exited_ = true;
      return exitCode_;
    }
    // A program started from here writes through letters on its own and takes the locks itself.
    io.locks.clear();
    return external(trim(line), io);
  }

  // start hands a document or program to the Windows shell, which the simulated machine has no
  // window for: the request is journalled as a run of "start" and nothing is started.
  int start(const std::string& args) {
    // Both the split arguments and the joined command line are recorded; the errorlevel is 0
    // whatever was asked for.
    sim::StandInRun run;
    run.tool = "start";
    run.args = sim::splitCommandLine(args);
    run.commandLine = trim("start " + args);
    std::error_code ec;
    run.cwd = std::filesystem::current_path(ec).string();
    sim::StandInJournal::record(ctx_.stateDir, run);
    return 0;
  }

  int echo(const std::string& args, Io& io) {
    // "echo" alone reports the state, while "echo." arrives here as "." and prints an empty line,
    // since the leading dot is dropped below.
    if (trim(args).empty() && args.empty()) {
      printFd(io.out, "ECHO is on.\n");
      return 0;
    }
    printFd(io.out, (args.size() && args[0] == '.' ? args.substr(1) : args) + "\n");
    return 0;
  }

  int cd(std::string args, Io& io) {
    // /d is dropped without effect of its own, as the chdir below changes drive and folder in one
    // step.
    if (args.size() >= 2 && sameText(args.substr(0, 2), "/d")) args = trim(args.substr(2));
    if (args.size() >= 2 && args.front() == '"' && args.back() == '"') args = args.substr(1, args.size() - 2);
    std::error_code ec;
    if (args.empty()) {
      printFd(io.out, ctx_.windowsPath(std::filesystem::current_path(ec)) + "\n");
      return 0;
    }
    // Changes the folder of the whole process; dir without a target and start read it back through
    // current_path.
    if (::chdir(ctx_.hostPath(args).c_str()) != 0) {
      printFd(io.err, "The system cannot find the path specified.\n");
      return 1;
    }
    return 0;
  }

  int type(std::string args, Io& io) {
    if (args.size() >= 2 && args.front() == '"' && args.back() == '"') args = args.substr(1, args.size() - 2);
    std::ifstream in(ctx_.hostPath(args), std::ios::binary);
    if (!in) {
      printFd(io.err, "The system cannot find the file specified.\n");
      return 1;
    }
    // The file goes through memory in binary, so its bytes and line ends come out unchanged. An
    // empty file sets the failbit of s, which str() ignores, and the result is 0 bytes and
    // errorlevel 0.
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    if (::write(io.out, text.data(), text.size()) < 0) return 1;
    return 0;
  }

  int dir(std::string args, Io& io) {
    // Switches are accepted and change nothing; the listing is the default one.
    std::string target;
    // The last word that is not a switch wins, so "dir /b C:\a C:\b" lists C:\b.
    for (const auto& a : sim::splitCommandLine(args))
      if (!a.empty() && a[0] != '/') target = a;
    std::error_code ec;
    const auto host = target.empty() ? std::filesystem::current_path(ec) : ctx_.hostPath(target);
    if (!std::filesystem::is_directory(host, ec)) {
      printFd(io.err, "File Not Found\n");
      return 1;
    }
    const std::string shown = ctx_.windowsPath(host);
    std::string out;
    // Stays 0 when the folder has no drive-letter form; the volume header and the lock are then
    // left out.
    const char letter = shown.size() >= 2 && shown[1] == ':' ? shown[0] : 0;
    uint64_t freeBytes = 0;
    if (letter) {
      std::string label;
      uint32_t serial = 0;
      if (auto m = ctx_.machine()) {
        sim::FileSystemInfo fs;
        // Without a volume or a readable file system the label stays empty and the serial 0, and
        // the header says "has no label" and 0000-0000.
        if (auto v = sim::findVolumeByLetter(*m, letter); v && sim::readFileSystem(*m, *v, fs)) {
          label = fs.label;
          serial = fs.serial;
        }
      }
      out += label.empty() ? std::string(" Volume in drive ") + letter + " has no label.\n"
                           : std::string(" Volume in drive ") + letter + " is " + label + "\n";
      char buf[64];
      // The serial is shown as two 16-bit halves: 0x1234ABCD prints as 1234-ABCD.
      std::snprintf(buf, sizeof buf, " Volume Serial Number is %04X-%04X\n", serial >> 16, serial & 0xFFFF);
      out += buf;
      ULARGE_INTEGER avail{}, total{}, fr{};
      if (GetDiskFreeSpaceExA((std::string(1, letter) + ":\\").c_str(), &avail, &total, &fr))
        freeBytes = avail.QuadPart;
    }
    // Reached without a letter, or when the layer gave no free space: the host's file system then
    // supplies the number, as blocks open to ordinary users times the fragment size.
    if (!freeBytes) {
      struct statvfs st {};
      if (::statvfs(host.c_str(), &st) == 0) freeBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
    out += "\n Directory of " + shown + "\n\n";

    struct Item {
      std::string name;
      bool folder;
      uint64_t size;
      time_t when;
    };
    std::vector<Item> items;
    const bool root = shown.size() == 3 && shown[1] == ':';
    struct stat self {};
    ::stat(host.c_str(), &self);
    if (!root) {
      items.push_back({".", true, 0, self.st_mtime});
      items.push_back({"..", true, 0, self.st_mtime});
    }
    std::vector<Item> entries;
    // Declared outside the loop so that it is held until dir returns: both the names and the sizes
    // are read under it.
    std::unique_ptr<sim::VolumeLock> reading;
    if (letter)
      if (auto m = ctx_.machine()) reading = std::make_unique<sim::VolumeLock>(*m, letter, false);
    for (const auto& e : std::filesystem::directory_iterator(host, ec)) {
      struct stat st {};
      // An entry that cannot be examined, for instance because it was deleted since it was listed,
      // is left out rather than failing the listing.
      if (::stat(e.path().c_str(), &st) != 0) continue;
      entries.push_back(
          {e.path().filename().string(), S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size), st.st_mtime});
    }
    // Sorted apart from items, so that "." and ".." stay on top whatever the other names are.
    std::sort(entries.begin(), entries.end(),
              [](const Item& a, const Item& b) { return lower(a.name) < lower(b.name); });
    items.insert(items.end(), entries.begin(), entries.end());
    uint64_t files = 0, folders = 0, bytes = 0;
    for (const auto& it : items) {
      struct tm t {};
      localtime_r(&it.when, &t);
      char when[32];
      std::strftime(when, sizeof when, "%m/%d/%Y  %I:%M %p", &t);
      char line[512];
      // "." and ".." count as folders, so a non-root folder holding one file reports 1 File(s) and
      // 2 Dir(s).
      if (it.folder) {
        ++folders;
        std::snprintf(line, sizeof line, "%s    <DIR>          %s\n", when, it.name.c_str());
      } else {
        ++files;
        bytes += it.size;
        std::snprintf(line, sizeof line, "%s %17s %s\n", when, withCommas(it.size).c_str(), it.name.c_str());
      }
      out += line;
    }
    char sum[256];
    std::snprintf(sum, sizeof sum, "%16llu File(s) %14s bytes\n%16llu Dir(s) %15s bytes free\n",
                  static_cast<unsigned long long>(files), withCommas(bytes).c_str(),
                  static_cast<unsigned long long>(folders), withCommas(freeBytes).c_str());
    out += sum;
    printFd(io.out, out);
    return 0;
  }

  int external(const std::string& line, Io& io) {
    const std::string program = sim::programOf(line);
    // Needs more than the four characters of the extension, so a bare ".cmd" is not taken for a
    // batch file.
    const std::string kind = lower(program.size() > 4 ? program.substr(program.size() - 4) : "");
    if (kind == ".cmd" || kind == ".bat") return batch(program, io);
    const auto link = sim::findStandIn(program);
    if (!link) {
      printFd(io.err, "'" + program +
                          "' is not recognized as an internal or external command,\noperable program or batch "
                          "file.\n");
      return kNotRecognized;
    }
    // The arguments without the program name, for the fault check; the program itself gets the
    // whole line.
    std::vector<std::string> words = sim::splitCommandLine(line);
    if (!words.empty()) words.erase(words.begin());
    if (sim::takeStandInFault(ctx_.stateDir, program, sim::StandInFault::Kind::NoStart, words)) {
      printFd(io.err, "The system cannot execute the specified program.\n");
      return kNotRecognized;
    }
    sim::StandInStart start;
    start.program = *link;
    start.commandLine = line;
    start.stateDir = ctx_.stateDir;
    start.stdinFd = io.in;
    start.stdoutFd = io.out;
    start.stderrFd = io.err;
    start.newProcessGroup = false;
    pid_t pid;
    if (sim::startStandIn(start, pid) != 0) {
      printFd(io.err, "The system cannot execute the specified program.\n");
      return kNotRecognized;
    }
    int status = 0;
    // A signal can interrupt the wait while the program still runs; only a retry then gives its
    // real status.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit code of its own and counts as errorlevel 1.
    if (!WIFEXITED(status)) return 1;
    // A wait status keeps only the low 8 bits of an exit code, so the lookup also gets the state
    // folder and the pid.
    return static_cast<int>(sim::windowsExitCode(ctx_.stateDir, pid, WEXITSTATUS(status)));
  }

  // A batch file: its lines one after the other, with this command's redirections.
  int batch(const std::string& file, Io& io) {
    std::ifstream in(ctx_.hostPath(file), std::ios::binary);
    if (!in) {
      printFd(io.err, "'" + file +
                          "' is not recognized as an internal or external command,\noperable program or batch "
                          "file.\n");
      return kNotRecognized;
    }
    std::string l;
    int level = 0;
    // The loop ends as soon as one of the lines has run exit, and the line that called the batch
    // file stops as well, because both look at exited_.
    while (!exited_ && std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      const std::string t = lower(trim(l));
      // Skipped lines leave level alone, so the file's errorlevel is that of the last line that
      // ran, or 0 if none did.
      if (t.empty() || t.rfind("::", 0) == 0 || t.rfind("rem", 0) == 0 || t == "@echo off") continue;
      // runLine gives each command a new Io that starts from 0, 1 and 2, so the batch file's
      // redirections are put on those descriptors for the line and undone after it.
      const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
      ::dup2(io.in, 0), ::dup2(io.out, 1), ::dup2(io.err, 2);
      level = runLine(l);
      for (int k = 0; k < 3; ++k) ::dup2(saved[k], k), ::close(saved[k]);
    }
    return level;
  }

  Context& ctx_;
  // Set by exit and not reset, so it also stops cmdMain's loop over standard input.
  bool exited_ = false;
  int exitCode_ = 0;
};

}  // namespace

namespace {

bool oneQuotedProgram(Context& ctx, const std::string& rest) {
  if (std::count(rest.begin(), rest.end(), '"') != 2) return false;
  const size_t close = rest.find('"', 1);
  const std::string inside = rest.substr(1, close - 1);
  if (inside.find_first_of(" \t") == std::string::npos) return false;
  if (inside.find_first_of("&<>()@^|") != std::string::npos) return false;
  std::error_code ec;
  const auto host = ctx.hostPath(inside);
  return std::filesystem::is_regular_file(host, ec) || sim::findStandIn(inside).has_value();
}

}  // namespace

int cmdMain(Context& ctx) {
  const std::string& line = ctx.commandLine;
  // Past the program name, then cmd's own switches up to /c (or /k).
  size_t pos = line.find_first_not_of(" \t");
  // Unquoted, the name also ends at a slash, so "cmd/c dir" finds its switch. A quote that is
  // never closed takes the whole line and leaves no command.
  if (pos != std::string::npos && line[pos] == '"')
    pos = line.find('"', pos + 1) == std::string::npos ? line.size() : line.find('"', pos + 1) + 1;
  else if (pos != std::string::npos)
    pos = std::min(line.size(), line.find_first_of(" \t/", pos));
  bool stripQuotes = false;
  std::string rest;
  bool haveCommand = false;
  while (pos != std::string::npos && pos < line.size()) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos || line[pos] != '/' || pos + 1 >= line.size()) break;
    const char sw = static_cast<char>(std::tolower(static_cast<unsigned char>(line[pos + 1])));
    if (sw == 'c' || sw == 'k') {
      // Everything behind the letter is the command, with or without a blank: "/cdir" and "/c dir"
      // are the same. /k runs the line and ends just as /c does.
      rest = line.substr(pos + 2);
      haveCommand = true;
      break;
    }
    if (sw == 's') stripQuotes = true;
    pos = line.find_first_of(" \t", pos + 1);
  }
  Shell shell(ctx);
  if (!haveCommand) {
    // No command: the lines of standard input, one after the other.
    std::string l;
    // One Shell serves all the lines, so an exit in any of them ends the loop; the result is the
    // last line's errorlevel, or 0 without input.
    int level = 0;
    while (!shell.exited() && ctx.readLine(l)) level = shell.runLine(l);
    return exitWith(ctx, static_cast<uint32_t>(level));
  }
  // A line break ends the command: what follows it is never run.
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t")));
  // cmd's quote rule: the quotes stay only around exactly one quoted program name with a blank
  // in it (no /s, no special character); otherwise the first and the last quote go, so that
  // "shutdown /p" runs shutdown with /p.
  if (!rest.empty() && rest[0] == '"' && (stripQuotes || !oneQuotedProgram(ctx, rest))) {
    // Only the outermost pair goes: ""C:\a b\x.exe" /q" has four quotes, fails the test above and
    // becomes "C:\a b\x.exe" /q, with the inner quotes kept.
    const size_t last = rest.find_last_of('"');
    rest = rest.substr(1, last - 1) + rest.substr(last + 1);
  }
  return exitWith(ctx, static_cast<uint32_t>(shell.runLine(rest)));
}

}  // namespace standin
