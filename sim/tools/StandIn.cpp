// The multi-call program behind every stand-in link: it finds its table row by the name it was
// started under, records the run in the machine's journal, applies the faults a test put in and
// runs the stand-in.
#include "StandIn.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"
#include "sim/VolumeMirror.h"

namespace standin {

// Nothing is kept in the context: each call asks the platform layer again. The result can be null,
// so callers test it before use.
std::shared_ptr<sim::Machine> Context::machine() {
  return platform::machine();
}

// Reads raw bytes until end of input, so zero bytes and line ends stay as sent. The journal entry
// is written once, after the end is reached, and also when the input was empty.
std::string Context::readInput() {
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) all.append(buf, n);
  sim::StandInJournal::recordText(stateDir, ::getpid(), "input", all);
  return all;
}

// A last line without a line end still counts as a line. The journal gets the text before the '\r'
// is dropped, so "yes\r\n" is recorded whole while the caller sees "yes".
bool Context::readLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  sim::StandInJournal::recordText(stateDir, ::getpid(), "input", line + "\n");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void Context::recordScript(const std::string& text) {
  sim::StandInJournal::recordText(stateDir, ::getpid(), "script", text);
}

std::filesystem::path Context::hostPath(const std::string& windowsPath) {
  const auto wp = platform::parseWindowsPath(windowsPath);
  if (wp.kind == platform::WindowsPath::Kind::DriveLetterPath) {
    auto m = machine();
    // Without a machine, a drive-letter path falls through to the plain conversion below, where
    // "C:\a" becomes "C:/a".
    if (m) return sim::mirroredLetterFolder(*m, wp.letter) / wp.rest;
  }
  std::string p = windowsPath;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// Takes the first component below the machine's host root as the drive when it is a single letter:
// "<root>/c/Users/me" gives "C:\Users\me", and "<root>/c" alone gives "C:\". A path outside the
// root starts with ".." in relative form, fails the one-character test and comes back unchanged.
std::string Context::windowsPath(const std::filesystem::path& host) {
  auto m = machine();
  if (m) {
    // Both sides are resolved the same way, because a symbolic link in only one of them would
    // spoil the comparison by components. The weak form accepts a path whose tail does not exist
    // yet.
    const auto root = std::filesystem::weakly_canonical(m->hostRoot());
    const auto h = std::filesystem::weakly_canonical(host);
    const auto rel = h.lexically_relative(root);
    if (!rel.empty() && rel.begin()->string().size() == 1 && std::isalpha(rel.begin()->string()[0])) {
      std::string out = std::string(1, static_cast<char>(std::toupper(rel.begin()->string()[0]))) + ":\\";
      bool first = true;
      for (auto it = std::next(rel.begin()); it != rel.end(); ++it) {
        if (it->string() == ".") continue;
        if (!first) out += "\\";
        out += it->string();
        first = false;
      }
      return out;
    }
  }
  return host.string();
}

void print(const std::string& text, FILE* to) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // A '\n' that already follows '\r' is left alone, so "a\nb\r\n" becomes "a\r\nb\r\n" with no
    // doubled '\r'. The test sees only this text, so a "\r\n" pair must arrive in one call.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  std::fwrite(out.data(), 1, out.size(), to);
  std::fflush(to);
}

void printFd(int fd, const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  size_t done = 0;
  while (done < out.size()) {
    // A pipe may take only part of the data, so the loop goes on from what was accepted. On an
    // error the rest is dropped without a report.
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Only computes the value to return; the caller must still return it from its main. The marker
// value itself also takes the recorded route, so a plain code can never be mistaken for it.
int exitWith(Context& ctx, uint32_t code) {
  if (code < static_cast<uint32_t>(sim::kWideExitCode)) return static_cast<int>(code);
  sim::leaveExitCode(ctx.stateDir, ::getpid(), code);
  return sim::kWideExitCode;
}

bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

namespace {

// Run by the build: one link per table row, "<name>" for host lookups and "<name>.exe" for a
// QProcess that names the program as Windows does. The folder is shared with the other stand-in
// executable, whose links stay; this one's go first (rows it no longer has too), and so do links
// that lead nowhere.
int makeLinks(const char* self, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto target = std::filesystem::canonical(self, ec);
  if (ec) return 1;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code unresolved;
    const auto to = std::filesystem::canonical(e.path(), unresolved);
    // Comparing resolved paths spares links to the other executable. The folder must not be the
    // one holding this executable, whose own path equals the target too.
    if (unresolved || to == target) std::filesystem::remove(e.path(), unresolved);
  }
  for (const auto& entry : table())
    for (const std::string& name : {std::string(entry.name), std::string(entry.name) + ".exe"}) {
      // Creating a link fails when the name is taken, so whatever holds it goes first. The next
      // call overwrites ec, so only the linking decides the result.
      std::filesystem::remove(dir / name, ec);
      std::filesystem::create_symlink(target, dir / name, ec);
      if (ec) {
        std::cerr << "cannot link " << (dir / name) << ": " << ec.message() << "\n";
        return 1;
      }
    }
  return 0;
}

}  // namespace

}  // namespace standin

int main(int argc, char** argv) {
  using namespace standin;
  // Handled before the name lookup, since the build starts the executable under its own name, not
  // a link's.
  if (argc >= 3 && std::string(argv[1]) == "--make-links") return makeLinks(argv[0], argv[2]);

  Context ctx;
  ctx.name = sim::standInName(argc > 0 ? argv[0] : "");
  const Entry* entry = nullptr;
  for (const auto& e : table())
    if (ctx.name == e.name) entry = &e;
  if (!entry) {
    print("'" + ctx.name + "' is not recognized as an internal or external command,\noperable program or batch file.\n",
          stderr);
    return 1;
  }
  for (int i = 1; i < argc; ++i) ctx.args.emplace_back(argv[i]);
  const char* line = std::getenv("QSTEN2_CMDLINE");
  if (line && *line) {
    ctx.commandLine = line;
  } else {
    ctx.commandLine = ctx.name;
    // Arguments are joined by single spaces without quotes, so this fallback does not show where
    // an argument containing spaces begins or ends.
    for (const auto& a : ctx.args) ctx.commandLine += " " + a;
  }
  // The parent's current machine; a parent that started us through QProcess passes it only in
  // QSTEN2_CURRENT_MACHINE.
  const char* current = std::getenv("QSTEN2_CURRENT_MACHINE");
  // An empty variable counts as unset. The folder chosen here goes back into the environment, so
  // programs started from this one inherit it.
  const char* machineDir = current && *current ? current : std::getenv("QSTEN2_MACHINE");
  ctx.stateDir = machineDir && *machineDir ? std::filesystem::path(machineDir) : sim::Machine::defaultStateDir();
  ::setenv("QSTEN2_MACHINE", ctx.stateDir.c_str(), 1);

  sim::StandInRun run;
  run.tool = ctx.name;
  run.args = ctx.args;
  run.commandLine = ctx.commandLine;
  std::error_code ec;
  run.cwd = std::filesystem::current_path(ec).string();
  run.pid = ::getpid();
  if (const char* program = std::getenv("QSTEN2_PROGRAM")) run.program = ctx.program = program;
  // Recorded before any fault is applied, so a run that is killed or hangs still appears in the
  // journal.
  sim::StandInJournal::record(ctx.stateDir, run);

  if (sim::takeStandInFault(ctx.stateDir, ctx.name, sim::StandInFault::Kind::Crash, ctx.args)) ::raise(SIGKILL);
  if (sim::takeStandInFault(ctx.stateDir, ctx.name, sim::StandInFault::Kind::Hang, ctx.args)) {
    // Marked before the wait, as nothing after the loop is ever reached. The loop is needed
    // because pause returns after a handled signal.
    sim::markStandInHung(ctx.stateDir, ::getpid());
    while (true) ::pause();  // until someone ends it
  }
  if (auto f = sim::takeStandInFault(ctx.stateDir, ctx.name, sim::StandInFault::Kind::ExitCode, ctx.args))
    return exitWith(ctx, static_cast<uint32_t>(f->exitCode));
  const int rc = entry->main(ctx);
  // What the tool wrote through drive letters is in the volumes' images when it ends.
  std::error_code mirrors;
  // Without a mirrors folder there is nothing to push, and the machine is not asked for. Pushing
  // comes before the last fault, so a run made to fail after its work still leaves its results in
  // the images.
  if (std::filesystem::is_directory(ctx.stateDir / "mirrors", mirrors))
    if (auto m = ctx.machine()) sim::pushLetters(*m);
  // Asked only after success, so a tool's own failure code is kept.
  if (rc == 0)
    if (auto f = sim::takeStandInFault(ctx.stateDir, ctx.name, sim::StandInFault::Kind::FailAfterWork, ctx.args))
      return exitWith(ctx, static_cast<uint32_t>(f->exitCode));
  return rc;
}
