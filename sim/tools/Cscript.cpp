// cscript: the Windows script host, for the statements of the setup programs' clean-up script and
// no others: the file-system object, the script's arguments, GetFolder, FileExists, DeleteFile and
// DeleteFolder (with "*" patterns), the Count of a folder's SubFolders and Files, Sleep (host
// time), "on error resume next", while ... wend and if ... then ... end if. The script is compiled
// whole first: any other statement ends the run with a compilation error naming its line, before
// anything was deleted. A runtime error stops the script unless "on error resume next" came
// before it. Files are deleted through the layer, so a file a running program holds stays, and
// only inside the machine's drive-letter folders; every deleted path goes into the journal.
#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StandIn.h"
#include "platform/PathMapper.h"
#include "platform/win32.h"
#include "sim/StandIns.h"

namespace standin {

namespace {

// Runs a small set of VBScript statements. cscriptMain reads the script into lines, compile turns
// them into a tree of Stmt, and only a complete tree reaches an Interpreter, which walks it with
// run, exec and step. Expressions stay text until their statement runs, when text() joins their
// parts from the variables and arguments. Paths go through windowsPath before the disk is touched,
// and what is deleted is recorded through removeFile and removeTree. Errors travel as CompileError
// or RuntimeError, and cscriptMain turns either into a message and exit code 1.
constexpr int kScriptError = 1;

// One parsed statement. Which fields count depends on kind; a block holds its inner statements in
// body, so blocks nest to any depth.
struct Stmt {
  enum class Kind {
    CreateFso,
    Assign,
    GetFolder,
    SetNothing,
    ResumeNext,
    While,
    DeleteFile,
    DeleteFolder,
    Sleep,
    IfEmpty
  };
  Kind kind;
  int line = 0;
  std::string var;   // the variable set, or the folder of IfEmpty
  // Kept as source text and evaluated each time the statement runs, so a loop sees variables its
  // body has changed. For Sleep it is the digits of the milliseconds.
  std::string expr;  // the expression the statement reads
  bool force = false;
  std::vector<Stmt> body;  // While, IfEmpty
};

// Thrown by Interpreter::fail. exec swallows it once "on error resume next" has run; otherwise it
// reaches cscriptMain, which prints the message with the line.
struct RuntimeError {
  std::string message;
  int line;
};

struct CompileError {
  int line;
};

std::string trim(const std::string& s) {
  // The carriage return counts as a blank because lines are cut at "\n" alone; left in place, it
  // would stop the patterns, which end in "$", from matching.
  const auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// Quoted texts or names joined with "&". Only the outermost group captures, so the expression adds
// exactly one group to each pattern it is put into, and the numbers m[1] to m[3] in compile rely
// on that.
const char* kExpr = R"(((?:"[^"]*"|[A-Za-z_][\w.()]*)(?:\s*&\s*(?:"[^"]*"|[A-Za-z_][\w.()]*))*))";

// Reads statements from lines[i] up to the line matching until, or to the end when until is null.
// i is shared with the nested calls: a block's call leaves it just past the closing line, and the
// outer call goes on from there.
std::vector<Stmt> compile(const std::vector<std::string>& lines, size_t& i, const char* until) {
  std::vector<Stmt> out;
  const std::string e = kExpr;
  static const std::regex createFso(
      R"(^set\s+(\w+)\s*=\s*wscript\.createobject\(\s*"scripting\.filesystemobject"\s*\)$)", std::regex::icase);
  static const std::regex assign("^(\\w+)\\s*=\\s*" + e + "$", std::regex::icase);
  static const std::regex getFolder("^set\\s+(\\w+)\\s*=\\s*\\w+\\.getfolder\\(\\s*" + e + "\\s*\\)$",
                                    std::regex::icase);
  static const std::regex nothing(R"(^set\s+(\w+)\s*=\s*nothing$)", std::regex::icase);
  static const std::regex resume(R"(^on\s+error\s+resume\s+next$)", std::regex::icase);
  static const std::regex whileExists("^while\\s+\\w+\\.fileexists\\(\\s*" + e + "\\s*\\)$", std::regex::icase);
  static const std::regex deleteFile("^\\w+\\.deletefile(?:\\(\\s*" + e + "\\s*\\)|\\s+" + e + ")$", std::regex::icase);
  // Two spellings, two groups: with parentheses the path is in m[1], after a blank in m[2]. Just
  // one of them matches, hence the choice by matched below.
  static const std::regex deleteFolder("^\\w+\\.deletefolder(?:\\(\\s*" + e + "\\s*\\)|\\s+" + e + "\\s*(,\\s*true)?)$",
                                       std::regex::icase);
  static const std::regex sleep(R"(^wscript\.sleep(?:\(\s*(\d+)\s*\)|\s+(\d+))$)", std::regex::icase);
  static const std::regex ifEmpty(
      R"(^if\s+(\w+)\.subfolders\.count\s*=\s*0\s+and\s+(\w+)\.files\.count\s*=\s*0\s+then$)", std::regex::icase);
  static const std::regex wend(R"(^wend$)", std::regex::icase);
  static const std::regex endIf(R"(^end\s+if$)", std::regex::icase);

  while (i < lines.size()) {
    // Taken before i moves on, and counted from 1 for the error messages.
    const int lineNo = static_cast<int>(i) + 1;
    const std::string text = trim(lines[i++]);
    if (text.empty() || text[0] == '\'') continue;
    std::smatch m;
    // Tested before the statements, so a closing line ends its own block. At the top level until
    // is null, and a stray "wend" falls through to the CompileError.
    if (until && std::regex_match(text, std::regex(until, std::regex::icase))) return out;
    Stmt s{};
    s.line = lineNo;
    if (std::regex_match(text, m, createFso)) {
      s.kind = Stmt::Kind::CreateFso;
      s.var = m[1];
    } else if (std::regex_match(text, m, getFolder)) {
      s.kind = Stmt::Kind::GetFolder;
      s.var = m[1];
      s.expr = m[2];
    } else if (std::regex_match(text, m, nothing)) {
      s.kind = Stmt::Kind::SetNothing;
      s.var = m[1];
    } else if (std::regex_match(text, m, resume)) {
      s.kind = Stmt::Kind::ResumeNext;
    } else if (std::regex_match(text, m, whileExists)) {
      s.kind = Stmt::Kind::While;
      s.expr = m[1];
      // Takes the lines up to the matching "wend"; an inner while consumes its own "wend" in its
      // own call.
      s.body = compile(lines, i, "wend");
    } else if (std::regex_match(text, m, deleteFile)) {
      s.kind = Stmt::Kind::DeleteFile;
      s.expr = m[1].matched ? m[1].str() : m[2].str();
    } else if (std::regex_match(text, m, deleteFolder)) {
      s.kind = Stmt::Kind::DeleteFolder;
      s.expr = m[1].matched ? m[1].str() : m[2].str();
      s.force = m[3].matched;
    } else if (std::regex_match(text, m, sleep)) {
      s.kind = Stmt::Kind::Sleep;
      s.expr = m[1].matched ? m[1].str() : m[2].str();
    } else if (std::regex_match(text, m, ifEmpty) && sameText(m[1], m[2])) {
      // Both counts must name the same folder variable. With two different names no later pattern
      // fits the line, and it ends as a CompileError.
      s.kind = Stmt::Kind::IfEmpty;
      s.var = m[1];
      s.body = compile(lines, i, "end\\s+if");
    } else if (std::regex_match(text, m, assign)) {
      s.kind = Stmt::Kind::Assign;
      s.var = m[1];
      s.expr = m[2];
    } else {
      throw CompileError{lineNo};
    }
    out.push_back(std::move(s));
  }
  // The opening line is not kept, so the error names the last line of the script.
  if (until) throw CompileError{static_cast<int>(lines.size())};  // a block without its end
  return out;
}

// Holds the state of one run: the variables, the arguments and whether errors are passed over. The
// statements belong to the caller and are only read.
class Interpreter {
 public:
  Interpreter(Context& ctx, std::string scriptPath, std::vector<std::string> args)
      : ctx_(ctx), scriptPath_(std::move(scriptPath)), args_(std::move(args)) {}

  void run(const std::vector<Stmt>& program) {
    for (const auto& s : program) exec(s);
  }

 private:
  // Only Text and Folder can be used in an expression; Fso and Nothing just mark a name as set. A
  // folder is no more than its path, so its counts are read from disk when they are asked for.
  struct Value {
    enum class Kind { Empty, Text, Fso, Folder, Nothing } kind = Kind::Empty;
    std::string text;  // text, or the folder's path
  };

  [[noreturn]] void fail(const std::string& message, int line) { throw RuntimeError{message, line}; }

  // Runs one statement; a runtime error goes on with the next statement after "on error resume
  // next", as the script host does.
  void exec(const Stmt& s) {
    try {
      step(s);
    } catch (const RuntimeError&) {
      // The error is swallowed at the innermost statement: a failed deletion inside a while goes
      // on with the next statement of the body, whereas an error in the while's own condition ends
      // the loop.
      if (!resumeNext_) throw;
    }
  }

  void step(const Stmt& s) {
    switch (s.kind) {
      case Stmt::Kind::CreateFso:
        vars_[lower(s.var)] = {Value::Kind::Fso, {}};
        return;
      case Stmt::Kind::Assign:
        // Assigning a folder variable stores its path as text, so the new variable no longer
        // passes the folder check of IfEmpty.
        vars_[lower(s.var)] = {Value::Kind::Text, text(s.expr, s.line)};
        return;
      case Stmt::Kind::GetFolder: {
        const std::string path = text(s.expr, s.line);
        // The folder must exist now, but nothing is held open; it can be gone by the time a later
        // statement uses it.
        const DWORD a = GetFileAttributesA(windowsPath(path, s.line).c_str());
        if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) fail("Path not found", s.line);
        vars_[lower(s.var)] = {Value::Kind::Folder, path};
        return;
      }
      case Stmt::Kind::SetNothing:
        vars_[lower(s.var)] = {Value::Kind::Nothing, {}};
        return;
      case Stmt::Kind::ResumeNext:
        resumeNext_ = true;
        return;
      case Stmt::Kind::While:
        // The path is evaluated again before each pass, and there is no limit on passes: the loop
        // ends when the file is gone or an error leaves it. With errors passed over, a body of
        // DeleteFile and Sleep keeps retrying until the file can be deleted.
        while (fileExists(text(s.expr, s.line), s.line))
          for (const auto& b : s.body) exec(b);
        return;
      case Stmt::Kind::DeleteFile:
        deleteFiles(text(s.expr, s.line), s.line);
        return;
      case Stmt::Kind::DeleteFolder:
        deleteFolders(text(s.expr, s.line), s.line);
        return;
      case Stmt::Kind::Sleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(s.expr)));
        return;
      case Stmt::Kind::IfEmpty: {
        const Value& f = var(s.var, s.line);
        if (f.kind != Value::Kind::Folder) fail("Object required: '" + s.var + "'", s.line);
        // A copy of the path, so the body may set the variable again or delete the folder without
        // disturbing this statement.
        const std::string folder = windowsPath(f.text, s.line);
        // Without subfolders and files the body runs once; otherwise the statement does nothing,
        // as there is no else.
        if (count(folder, true) == 0 && count(folder, false) == 0)
          for (const auto& b : s.body) exec(b);
        return;
      }
    }
  }

  const Value& var(const std::string& name, int line) {
    // Names are stored and looked up in lower case, since VBScript ignores case. Reading a name
    // that was never set is an error here, not an empty value.
    auto it = vars_.find(lower(name));
    if (it == vars_.end()) fail("Variable is undefined: '" + name + "'", line);
    return it->second;
  }

  // An expression: texts, variables, WScript.Arguments.Item(n) and WScript.ScriptFullName,
  // joined with "&"; a folder stands for its path.
  std::string text(const std::string& expr, int line) {
    static const std::regex part(R"(\s*("[^"]*"|[A-Za-z_][\w.()]*)\s*(&|$))");
    static const std::regex item(R"(^wscript\.arguments\.item\((\d+)\)$)", std::regex::icase);
    std::string out;
    // Each match is one part with the "&" or the end behind it. With C:\App as first argument,
    // WScript.Arguments.Item(0) & "\*.tmp" gives C:\App and then \*.tmp, joined to C:\App\*.tmp.
    for (std::sregex_iterator it(expr.begin(), expr.end(), part), end; it != end; ++it) {
      const std::string p = (*it)[1];
      std::smatch m;
      if (p[0] == '"') {
        out += p.substr(1, p.size() - 2);
      } else if (std::regex_match(p, m, item)) {
        // Counts from 0, starting at the first argument after the script's name.
        const size_t n = std::stoul(m[1]);
        if (n >= args_.size()) fail("Subscript out of range", line);
        out += args_[n];
      } else if (sameText(p, "WScript.ScriptFullName")) {
        out += scriptPath_;
      } else {
        const Value& v = var(p, line);
        if (v.kind != Value::Kind::Text && v.kind != Value::Kind::Folder) fail("Object required: '" + p + "'", line);
        out += v.text;
      }
    }
    return out;
  }

  // Paths of the machine's letter folders only, in their Windows form.
  std::string windowsPath(const std::string& path, int line) {
    std::string p = path;
    // A host path is first translated to its Windows form; what is still not a drive-letter path
    // is refused. The checks and deletions all pass here first, which keeps a script inside the
    // letter folders.
    if (platform::parseWindowsPath(p).kind == platform::WindowsPath::Kind::HostPath) p = ctx_.windowsPath(p);
    if (platform::parseWindowsPath(p).kind != platform::WindowsPath::Kind::DriveLetterPath)
      fail("Permission denied", line);
    return p;
  }

  bool fileExists(const std::string& path, int line) {
    const DWORD a = GetFileAttributesA(windowsPath(path, line).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  }

  // The entries of a folder that match `pattern`: folders or files, without "." and "..".
  std::vector<std::string> list(const std::string& folder, const std::string& pattern, bool folders) {
    // The names are collected and the search closed before the caller deletes anything, so
    // deletions do not disturb a search in progress.
    std::vector<std::string> names;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA((folder + "\\" + pattern).c_str(), &d);
    // No match and a folder that cannot be searched both give an empty list; the callers decide
    // whether that is an error.
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = d.cFileName;
      if (name == "." || name == "..") continue;
      // Keeps an entry only if its being a folder agrees with what was asked for, so one pattern
      // serves both DeleteFile and DeleteFolder.
      if (((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folders) names.push_back(name);
    } while (FindNextFileA(h, &d));
    FindClose(h);
    return names;
  }

  size_t count(const std::string& folder, bool folders) { return list(folder, "*", folders).size(); }

  static void split(const std::string& path, std::string& folder, std::string& name) {
    // Cuts at the last separator: C:\App\*.tmp gives C:\App and *.tmp. A pattern can therefore
    // only stand in the last part of a path.
    const size_t cut = path.find_last_of("\\/");
    folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
    name = cut == std::string::npos ? path : path.substr(cut + 1);
  }

  bool removeFile(const std::string& path) {
    // The journal entry follows a successful deletion only. On failure it returns at once, so that
    // deleteFiles still finds DeleteFileA's own error in GetLastError.
    if (!DeleteFileA(path.c_str())) return false;
    sim::StandInJournal::recordText(ctx_.stateDir, ::getpid(), "deleted", path);
    return true;
  }

  // The folder with everything in it; what cannot be deleted stays. True when it is gone.
  bool removeTree(const std::string& folder) {
    bool ok = true;
    // The call stands before "&& ok" so that it runs even after a failure; the other way round,
    // the first file that stays would keep the rest from being tried.
    for (const auto& f : list(folder, "*", false)) ok = removeFile(folder + "\\" + f) && ok;
    for (const auto& d : list(folder, "*", true)) ok = removeTree(folder + "\\" + d) && ok;
    // Files and subfolders go first because RemoveDirectoryA takes only an empty folder. After any
    // failure it is not even tried.
    if (!ok || !RemoveDirectoryA(folder.c_str())) return false;
    sim::StandInJournal::recordText(ctx_.stateDir, ::getpid(), "deleted", folder);
    return true;
  }

  void deleteFiles(const std::string& given, int line) {
    std::string folder, name;
    split(windowsPath(given, line), folder, name);
    const bool wildcard = name.find_first_of("*?") != std::string::npos;
    const auto names = wildcard ? list(folder, name, false) : std::vector<std::string>{name};
    // A pattern that matches nothing is an error, just like a single missing file.
    if (wildcard && names.empty()) fail("File not found", line);
    for (const auto& n : names) {
      const std::string path = folder + "\\" + n;
      if (removeFile(path)) continue;
      // The first file that cannot be deleted ends the statement: those before it are gone, those
      // after it are not tried.
      fail(GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? "File not found"
                                                                                            : "Permission denied",
           line);
    }
  }

  void deleteFolders(const std::string& given, int line) {
    std::string folder, name;
    split(windowsPath(given, line), folder, name);
    const bool wildcard = name.find_first_of("*?") != std::string::npos;
    if (!wildcard) {
      const std::string path = folder + "\\" + name;
      const DWORD a = GetFileAttributesA(path.c_str());
      if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) fail("Path not found", line);
      // The error comes after the attempt, so whatever could be deleted inside the folder is
      // already gone.
      if (!removeTree(path)) fail("Permission denied", line);
      return;
    }
    const auto names = list(folder, name, true);
    if (names.empty()) fail("Path not found", line);
    bool ok = true;
    // Unlike deleteFiles, this tries each matching folder and reports one error at the end.
    for (const auto& n : names) ok = removeTree(folder + "\\" + n) && ok;
    if (!ok) fail("Permission denied", line);
  }

  Context& ctx_;
  std::string scriptPath_;
  std::vector<std::string> args_;
  std::map<std::string, Value> vars_;
  // Set by ResumeNext and not cleared, so it holds for the rest of the run, inside blocks too.
  bool resumeNext_ = false;
};

}  // namespace

int cscriptMain(Context& ctx) {
  std::vector<std::string> rest;
  // Words beginning with "//" are dropped wherever they stand, so the script never sees them as
  // arguments.
  for (const auto& a : ctx.args)
    if (a.rfind("//", 0) != 0) rest.push_back(a);  // host options (//nologo, //B) come first
  const bool logo =
      std::none_of(ctx.args.begin(), ctx.args.end(), [](const std::string& a) { return sameText(a, "//nologo"); });
  if (logo)
    print(
        "Microsoft (R) Windows Script Host Version 5.812\nCopyright (C) Microsoft Corporation. All rights "
        "reserved.\n\n");
  // Without a script the usage text is the whole run, and it counts as success.
  if (rest.empty()) {
    print("Usage: CScript scriptname.extension [option...] [arguments...]\n");
    return 0;
  }
  const std::string script = rest.front();
  std::ifstream in(ctx.hostPath(script), std::ios::binary);
  if (!in) {
    print("Input Error: Can not find script file \"" + script + "\".\n", stderr);
    return kScriptError;
  }
  std::stringstream text;
  text << in.rdbuf();
  // The text is in memory from here on, so the script can delete its own file through
  // WScript.ScriptFullName while it runs.
  in.close();
  // Recorded before compiling, so a script that fails to compile is recorded too. str() copies the
  // text without moving the read position, and the getline loop still starts at the top.
  ctx.recordScript(text.str());
  std::vector<std::string> lines;
  for (std::string l; std::getline(text, l);) lines.push_back(l);

  std::vector<Stmt> program;
  try {
    size_t i = 0;
    // An empty script gives an empty program, which runs to exit code 0.
    program = compile(lines, i, nullptr);
  } catch (const CompileError& e) {
    print(script + "(" + std::to_string(e.line) + ", 1) Microsoft VBScript compilation error: Syntax error\n", stderr);
    return kScriptError;
  }
  try {
    // The first word is the script itself and the rest are its arguments, so Item(0) is rest[1].
    Interpreter(ctx, script, std::vector<std::string>(rest.begin() + 1, rest.end())).run(program);
  } catch (const RuntimeError& e) {
    print(script + "(" + std::to_string(e.line) + ", 1) Microsoft VBScript runtime error: " + e.message + "\n", stderr);
    return kScriptError;
  }
  // Also reached when errors were passed over: after "on error resume next" a failed deletion does
  // not show in the exit code.
  return 0;
}

}  // namespace standin
