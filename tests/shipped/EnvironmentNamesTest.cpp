// The environment names the programs and libraries users run read. The programs run elevated with
// a user's environment: every name they read is one more way for that environment to change what
// they write, load or trust. Two sources are searched: each binary for the names of our own
// prefix it holds, and the code it is built from for every literal name passed to a reader of the
// environment (test seams, built only into the test targets, left out). The search knows its
// readers by name: a call of a function that looks like a reader and is none of them fails it. Each name found must be on
// the short list below, with its reason; the simulated Windows's own settings (the machine, the
// host's search path) live in the stand-in library, which no Windows build has.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Allowed {
  const char* name;
  const char* reason;
};

// Windows compares environment names without regard to case.
const Allowed kAllowed[] = {
    {"QSTEN2_STARTUP_TRACE", "only prints the start's marks on the standard error"},
    {"QSTEN2_DOWNLOAD_TIMEOUT_MS", "may only shorten the downloader's inactivity time-out, never lengthen or end it"},
    {"QSG_ATLAS_WIDTH", "Qt's own; read only so that a value set outside is kept"},
    {"QSG_ATLAS_HEIGHT", "Qt's own; read only so that a value set outside is kept"},
    {"QT_QUICK_BACKEND", "Qt's own; read only so that a renderer chosen outside is kept where there is no OpenGL"},
    {"AppData", "Windows's folder of the user's roaming settings, where the settings and logs live"},
    {"ProgramFiles", "Windows's program folder, the installer's default target"},
    {"SystemDrive", "Windows's system drive, whose room the installer checks"},
    {"SystemRoot", "Windows's folder, only written to the log"},
    {"WINDIR", "Windows's folder, where the system programs that the tasks run lie"},
    {"PROCESSOR_ARCHITECTURE", "the processor type the setup's analytics report"},
    {"LocalAppData", "Windows's folder of the user's local data, where the crash handler keeps its crash database "
                     "and points the uploader"},
    {"Temp", "Windows's temporary folder, where the crash handler packs a report for the uploader"},
    {"TMP", "Windows's temporary folder as the system's temporary-path query reads it first: the crash handler "
            "writes a stack-trace file there, the uninstaller its clean-up script"},
    {"USERPROFILE", "the user's folder, the system's temporary-path query's last choice before the Windows folder"},
};

// Every function the search knows that reads the environment, with the argument (from 0) that
// names the variable; -1 for one that reads every name (or names taken from a text). A call of
// any other function whose name looks like an environment reader fails the search until it is
// placed here or among the functions that read none.
struct Reader {
  const char* function;
  int nameArgument;
};
const Reader kReaders[] = {
    {"qEnvironmentVariable", 0},     {"qEnvironmentVariableIsSet", 0}, {"qEnvironmentVariableIsEmpty", 0},
    {"qEnvironmentVariableIntValue", 0}, {"qgetenv", 0},               {"getenv", 0},
    {"secure_getenv", 0},            {"_wgetenv", 0},                  {"GetEnvironmentVariable", 0},
    {"GetEnvironmentVariableA", 0},  {"GetEnvironmentVariableW", 0},   {"getenv_s", 3},
    {"_wgetenv_s", 3},               {"_dupenv_s", 2},                 {"_wdupenv_s", 2},
    {"environmentText", 0},          {"readEnvironmentPath", 1},       {"GetEnvironmentStrings", -1},
    {"GetEnvironmentStringsA", -1},  {"GetEnvironmentStringsW", -1},   {"ExpandEnvironmentStrings", -1},
    {"ExpandEnvironmentStringsA", -1}, {"ExpandEnvironmentStringsW", -1}, {"systemEnvironment", -1},
};

// Functions that read names of their own, fixed by the system, whatever their arguments: the
// temporary-path query takes the first of TMP, TEMP and USERPROFILE that is set (a process of the
// system account the newer query's SystemTemp before them). Their names look like no reader.
struct FixedReader {
  const char* function;
  std::vector<const char*> names;
};
const FixedReader kFixedReaders[] = {
    {"GetTempPath", {"TMP", "TEMP", "USERPROFILE"}},
    {"GetTempPathA", {"TMP", "TEMP", "USERPROFILE"}},
    {"GetTempPathW", {"TMP", "TEMP", "USERPROFILE"}},
    {"GetTempPath2", {"SystemTemp", "TMP", "TEMP", "USERPROFILE"}},
    {"GetTempPath2A", {"SystemTemp", "TMP", "TEMP", "USERPROFILE"}},
    {"GetTempPath2W", {"SystemTemp", "TMP", "TEMP", "USERPROFILE"}},
    {"tempPath", {"TMP", "TEMP", "USERPROFILE"}},  // QDir's, through the same query
};

const FixedReader* fixedReader(const QString& function) {
  for (const FixedReader& r : kFixedReaders)
    if (function == QLatin1String(r.function)) return &r;
  return nullptr;
}

// Functions whose names look like readers but read no variable of the process's environment.
const char* const kNotReaders[] = {
    "qputenv", "qunsetenv", "putenv", "_putenv", "_putenv_s", "_wputenv", "_wputenv_s", "setenv", "unsetenv",
    "SetEnvironmentVariable", "SetEnvironmentVariableA", "SetEnvironmentVariableW",
    // UEFI firmware variables, not the environment.
    "GetFirmwareEnvironmentVariableA", "GetFirmwareEnvironmentVariableW", "GetFirmwareEnvironmentVariableExA",
    "GetFirmwareEnvironmentVariableExW",
    // The telemetry batch's "environment" field, set in its constructors.
    "environment",
};

// Files that pass a name on to a reader rather than name one: their callers' names are checked.
const char* const kForwarders[] = {"application/src/core/AppFolders.cpp", "application/src/core/AppFolders.h",
                                   "crashhandler/src/UploaderLaunch.cpp", "crashhandler/src/UploaderLaunch.h"};

// The folders of the code built into the programs users run (platform/ and sim/ are the stand-in).
const char* const kProgramFolders[] = {"application", "ui",  "universal_interface", "UFW_ST",   "myQtSocket",
                                       "sdk",         "crashhandler", "fwupdater", "installer"};

struct Binary {
  const char* what;
  const char* path;
};

const Binary kShipped[] = {
    {"the program", QSTEN2_SHIPPED_PROGRAM},
    {"the installer", QSTEN2_SHIPPED_INSTALLER},
    {"the uninstaller", QSTEN2_SHIPPED_UNINSTALLER},
    {"the crash-handler library", QSTEN2_SHIPPED_CRASH_LIBRARY},
    {"the SDK", QSTEN2_SHIPPED_SDK},
    {"the updater library", QSTEN2_SHIPPED_UPDATER},
    {"the drive tool", QSTEN2_SHIPPED_DRIVE_TOOL},
};

bool allowed(const QString& name) {
  for (const Allowed& a : kAllowed)
    if (name.compare(QLatin1String(a.name), Qt::CaseInsensitive) == 0) return true;
  return false;
}

// Every name of our prefix the binary holds.
std::set<std::string> prefixedNames(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "cannot read " << path.toStdString();
    return {};
  }
  const QByteArray bytes = file.readAll();
  std::set<std::string> names;
  static const QByteArray prefix("QSTEN2_");
  for (int at = bytes.indexOf(prefix); at >= 0; at = bytes.indexOf(prefix, at + 1)) {
    int end = at + prefix.size();
    while (end < bytes.size() && (std::isupper(static_cast<unsigned char>(bytes[end])) ||
                                  std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == '_'))
      ++end;
    if (end > at + prefix.size()) names.insert(bytes.mid(at, end - at).toStdString());
  }
  return names;
}

// The arguments of the call whose "(" is at `open` in `code`.
QStringList callArguments(const QString& code, int open) {
  QStringList arguments;
  QString current;
  int depth = 0;
  bool quoted = false;
  for (int i = open + 1; i < code.size(); ++i) {
    const QChar ch = code.at(i);
    if (quoted) {
      current += ch;
      if (ch == QLatin1Char('\\') && i + 1 < code.size()) current += code.at(++i);
      else if (ch == QLatin1Char('"')) quoted = false;
      continue;
    }
    if (ch == QLatin1Char('"')) quoted = true;
    if (ch == QLatin1Char('(') || ch == QLatin1Char('[') || ch == QLatin1Char('{')) ++depth;
    if (ch == QLatin1Char(')') || ch == QLatin1Char(']') || ch == QLatin1Char('}')) {
      if (depth == 0) break;
      --depth;
    }
    if (ch == QLatin1Char(',') && depth == 0) {
      arguments << current.trimmed();
      current.clear();
      continue;
    }
    current += ch;
  }
  if (!current.trimmed().isEmpty() || !arguments.isEmpty()) arguments << current.trimmed();
  return arguments;
}

// The variable a reader's call names: its literal name, or "(computed)".
std::string nameOf(const QStringList& arguments, int index) {
  static const QRegularExpression literal(QStringLiteral(
      R"re(^(?:(?:QStringLiteral|QLatin1String|QString::fromLatin1|QByteArrayLiteral)\s*\(\s*)?(?:L|u8|u)?"([^"]*)"\s*\)?$)re"));
  if (index >= arguments.size()) return "(computed)";
  const auto m = literal.match(arguments.at(index));
  return m.hasMatch() ? m.captured(1).toStdString() : std::string("(computed)");
}

bool identifierChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }

// Whether the quote at `i` opens a raw string literal: R"delimiter( ... )delimiter", its "R"
// perhaps after an encoding prefix (L, u, U, u8).
bool rawStringAt(const QString& text, int i) {
  if (i == 0 || text.at(i - 1) != QLatin1Char('R')) return false;
  int start = i - 1;
  if (start >= 2 && text.mid(start - 2, 2) == QLatin1String("u8"))
    start -= 2;
  else if (start >= 1 && QStringLiteral("LuU").contains(text.at(start - 1)))
    start -= 1;
  return start == 0 || !identifierChar(text.at(start - 1));
}

// Whether the single quote at `i` is a digit separator (1'000'000), not the start of a character
// literal: the token before it is a number.
bool digitSeparatorAt(const QString& text, int i) {
  int start = i;
  while (start > 0 && identifierChar(text.at(start - 1))) --start;
  return start < i && text.at(start).isDigit();
}

// The text with its comments blanked (their line breaks kept), and with `literals` also the
// insides of its string and character literals, raw ones too: a "//" inside a literal
// ("https://...") starts no comment, and a reader's name inside one is no call. Offsets stay.
QString blanked(const QString& text, bool literals) {
  QString out = text;
  const auto blank = [&](int from, int to) {
    for (int j = from; j < to && j < out.size(); ++j)
      if (out.at(j) != QLatin1Char('\n')) out[j] = QLatin1Char(' ');
  };
  int i = 0;
  while (i < text.size()) {
    const QChar ch = text.at(i);
    const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
    if (ch == QLatin1Char('/') && next == QLatin1Char('/')) {
      int end = text.indexOf(QLatin1Char('\n'), i);
      if (end < 0) end = text.size();
      blank(i, end);
      i = end;
    } else if (ch == QLatin1Char('/') && next == QLatin1Char('*')) {
      const int close = text.indexOf(QLatin1String("*/"), i + 2);
      const int end = close < 0 ? text.size() : close + 2;
      blank(i, end);
      i = end;
    } else if (ch == QLatin1Char('"') && rawStringAt(text, i)) {
      const int open = text.indexOf(QLatin1Char('('), i);
      const QString close = QLatin1Char(')') + text.mid(i + 1, open - i - 1) + QLatin1Char('"');
      const int at = open < 0 ? -1 : text.indexOf(close, open);
      const int end = at < 0 ? text.size() : at + close.size();
      if (literals) blank(i + 1, end - 1);
      i = end;
    } else if (ch == QLatin1Char('"') || (ch == QLatin1Char('\'') && !digitSeparatorAt(text, i))) {
      // A literal ends at its closing quote, or at the end of its line when it has none.
      int j = i + 1;
      while (j < text.size() && text.at(j) != ch && text.at(j) != QLatin1Char('\n'))
        j += text.at(j) == QLatin1Char('\\') ? 2 : 1;
      if (literals) blank(i + 1, j);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// What a source text reads from the environment: each literal name, "(computed)" for a call
// whose name is no literal, "(every name)" for a call that reads them all or a use of the C
// library's table of the environment, "(unknown reader F)" for a call of a function F that looks
// like a reader and is not known, and "(reader used as a value F)" for a known reader named other
// than in a call (its address taken, passed on, named by a macro), whose calls the search cannot
// follow. Comments are no code; a call may spread over lines. Code between "#ifdef
// QSTEN2_TEST_..." (or "#if defined(QSTEN2_TEST_...)", with nothing else on the line) and its
// "#else" or "#endif" is a test seam's, built into the test targets only.
std::vector<std::string> namesRead(const QString& text) {
  static const QRegularExpression call(QStringLiteral(R"(\b([A-Za-z_][A-Za-z0-9_]*)\s*\()"));
  static const QRegularExpression identifier(QStringLiteral(R"(\b([A-Za-z_][A-Za-z0-9_]*)\b)"));
  static const QRegularExpression readerLike(
      QStringLiteral(R"(getenv|dupenv|putenv|unsetenv|[Ee]nviron|Env(?:[A-Z_]|$))"));
  static const QRegularExpression seamOpen(QStringLiteral(
      R"(^\s*#\s*if(?:def\s+QSTEN2_TEST_\w+|\s+defined\s*(?:\(\s*QSTEN2_TEST_\w+\s*\)|\s+QSTEN2_TEST_\w+))\s*$)"));
  static const QRegularExpression ifOpen(QStringLiteral(R"(^\s*#\s*if)"));
  static const QRegularExpression elseLine(QStringLiteral(R"(^\s*#\s*(?:else|elif))"));
  static const QRegularExpression endLine(QStringLiteral(R"(^\s*#\s*endif)"));
  static const QRegularExpression followedByCall(QStringLiteral(R"(^\s*\()"));
  // The C library's table of the environment, read without a call.
  static const QStringList tables = {QStringLiteral("environ"), QStringLiteral("_environ"),
                                     QStringLiteral("__environ"), QStringLiteral("_wenviron"),
                                     QStringLiteral("__p__environ"), QStringLiteral("__p__wenviron")};
  // The code outside the seams, comments blanked, at the offsets of the text; and the same with
  // the literals blanked too, where calls and names are looked for.
  const QString withLiterals = blanked(text, false);
  QString code;
  std::vector<bool> seams;  // one per open #if: whether its branch is a seam's
  for (const QString& line : withLiterals.split(QLatin1Char('\n'))) {
    bool inSeam = false;
    for (bool seam : seams) inSeam = inSeam || seam;
    if (seamOpen.match(line).hasMatch()) {
      seams.push_back(true);
    } else if (ifOpen.match(line).hasMatch()) {
      seams.push_back(false);
    } else if (elseLine.match(line).hasMatch()) {
      if (!seams.empty()) seams.back() = false;
    } else if (endLine.match(line).hasMatch()) {
      if (!seams.empty()) seams.pop_back();
    } else if (!inSeam) {
      code += line + QLatin1Char('\n');
      continue;
    }
    code += QString(line.size(), QLatin1Char(' ')) + QLatin1Char('\n');
  }
  const QString names = blanked(code, true);
  std::vector<std::pair<int, std::string>> found;  // by offset
  for (auto it = call.globalMatch(names); it.hasNext();) {
    const auto m = it.next();
    const QString function = m.captured(1);
    if (const FixedReader* fixed = fixedReader(function)) {
      for (const char* name : fixed->names) found.emplace_back(m.capturedStart(), name);
      continue;
    }
    if (!readerLike.match(function).hasMatch()) continue;
    bool quiet = false;
    for (const char* n : kNotReaders) quiet = quiet || function == QLatin1String(n);
    if (quiet) continue;
    const Reader* reader = nullptr;
    for (const Reader& r : kReaders)
      if (function == QLatin1String(r.function)) reader = &r;
    if (!reader)
      found.emplace_back(m.capturedStart(), "(unknown reader " + function.toStdString() + ")");
    else if (reader->nameArgument < 0)
      found.emplace_back(m.capturedStart(), "(every name)");
    else
      found.emplace_back(m.capturedStart(),
                         nameOf(callArguments(code, m.capturedEnd() - 1), reader->nameArgument));
  }
  for (auto it = identifier.globalMatch(names); it.hasNext();) {
    const auto m = it.next();
    const QString word = m.captured(1);
    if (tables.contains(word)) {
      found.emplace_back(m.capturedStart(), "(every name)");
      continue;
    }
    bool reader = fixedReader(word) != nullptr;
    for (const Reader& r : kReaders) reader = reader || word == QLatin1String(r.function);
    if (reader && !followedByCall.match(names.mid(m.capturedEnd(), 64)).hasMatch())
      found.emplace_back(m.capturedStart(), "(reader used as a value " + word.toStdString() + ")");
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace

// The search finds what it looks for: a literal name through each reader, a computed one, and
// nothing in a seam's branch (its #else is the program's).
TEST(EnvironmentNames, TheCodeSearchFindsEachReaderAndSkipsOnlyTheSeams) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"qEnvironmentVariable(\"A1\"); qgetenv(\"A2\"); getenv(\"A3\");", {"A1", "A2", "A3"}},
      {"qEnvironmentVariableIsSet(\"B1\") || qEnvironmentVariableIntValue(\"B2\", &ok);", {"B1", "B2"}},
      {"GetEnvironmentVariableW(L\"C1\", b, n); GetEnvironmentVariableA(\"C2\", b, n);", {"C1", "C2"}},
      {"environmentText(QStringLiteral(\"D1\"));", {"D1"}},
      {"qgetenv(name);", {"(computed)"}},
      {"// qgetenv(\"COMMENTED\")", {}},
      {"#ifdef QSTEN2_TEST_SEAMS\nqgetenv(\"SEAM\");\n#else\nqgetenv(\"SHIPPED\");\n#endif\nqgetenv(\"AFTER\");",
       {"SHIPPED", "AFTER"}},
      {"#if defined(QSTEN2_TEST_MAIN_DOCUMENT)\n#ifdef X\nqgetenv(\"NESTED\");\n#endif\n#endif\nqgetenv(\"OUT\");",
       {"OUT"}},
      {"#ifdef QSTEN2_OTHER\nqgetenv(\"KEPT\");\n#endif", {"KEPT"}},
      // The C library's readers, the name not their first argument.
      {"_dupenv_s(&v, &n, \"E1\"); getenv_s(&n, nullptr, 0, \"E2\");", {"E1", "E2"}},
      {"_wdupenv_s(&w, &n, L\"E3\"); _wgetenv_s(&n, b, 8, L\"E4\"); std::getenv(\"E5\");", {"E3", "E4", "E5"}},
      {"_dupenv_s(&v, &n, name);", {"(computed)"}},
      {"readEnvironmentPath(*s, \"E6\"); readEnvironmentPath(s, f(\"x\", y));", {"E6", "(computed)"}},
      {"GetEnvironmentStringsW(); ExpandEnvironmentStringsW(L\"%E7%\", b, n);", {"(every name)", "(every name)"}},
      {"QProcessEnvironment::systemEnvironment().value(\"E8\");", {"(every name)"}},
      // The temporary-path query reads names of its own, which no argument gives.
      {"GetTempPathW(MAX_PATH, b); QDir::tempPath();",
       {"TMP", "TEMP", "USERPROFILE", "TMP", "TEMP", "USERPROFILE"}},
      {"GetTempPath2A(n, b);", {"SystemTemp", "TMP", "TEMP", "USERPROFILE"}},
      {"auto where = &GetTempPathW;", {"(reader used as a value GetTempPathW)"}},
      // A reader the search does not know fails it; functions that only look like one do not.
      {"_wgetenvironment_x(L\"E9\"); MyReadEnv(\"E10\");",
       {"(unknown reader _wgetenvironment_x)", "(unknown reader MyReadEnv)"}},
      {"qputenv(\"QSG_ATLAS_WIDTH\", v); GetFirmwareEnvironmentVariableA(n, g, b, s); environment(x);", {}},
      {"IssueNVMeCmd(h); OpenVolume(p); ComputeNvmeDerivedValues(r);", {}},
      // A "//" inside a literal starts no comment; a comment of several lines is none of the code.
      {"const char* u = \"https://example\"; const char* v = getenv(\"F1\");", {"F1"}},
      {"char q = '\"'; qgetenv(\"F2\"); auto n = 1'000;", {"F2"}},
      {"/* qgetenv(\"NOT_READ\")\n qgetenv(\"NOR_THIS\") */ qgetenv(\"F3\");", {"F3"}},
      {"log(\"qgetenv(\\\"NOT_A_CALL\\\")\"); log(R\"x(getenv(\"IN_RAW\"))x\"); qgetenv(\"F4\");", {"F4"}},
      // A call spread over lines.
      {"qgetenv\n    (\"F5\");\nGetEnvironmentVariableW(\n    L\"F6\", b, n);", {"F5", "F6"}},
      // A reader named without a call, whose calls the search cannot follow, and the C library's
      // table of the environment.
      {"auto read = &getenv; read(\"G1\");", {"(reader used as a value getenv)"}},
      {"std::function<QByteArray(const char*)> r = qgetenv;", {"(reader used as a value qgetenv)"}},
      {"#define READ_IT GetEnvironmentVariableW\nREAD_IT(L\"G2\", b, n);",
       {"(reader used as a value GetEnvironmentVariableW)"}},
      {"for (char** e = environ; *e; ++e) {} const wchar_t* w = _wenviron[0];", {"(every name)", "(every name)"}},
      // A condition that holds outside the test targets too is no seam.
      {"#if defined(QSTEN2_TEST_SEAMS) || defined(_WIN32)\nqgetenv(\"G3\");\n#endif", {"G3"}},
      {"#ifdef QSTEN2_TEST_SEAMS // the seams\nqgetenv(\"SEAM\");\n#endif", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(namesRead(QString::fromUtf8(k.text)), k.names);
  }
}

TEST(EnvironmentNames, TheCodeOfTheProgramsUsersRunReadsOnlyAllowedNames) {
  const QString root = QStringLiteral(QSTEN2_SOURCE_DIR);
  std::map<std::string, std::vector<std::string>> found;  // name -> where
  int files = 0;
  for (const char* folder : kProgramFolders) {
    QDirIterator it(root + QLatin1Char('/') + QLatin1String(folder),
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.c")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString rel = path.mid(root.size() + 1);
      bool forwarder = false;
      for (const char* f : kForwarders) forwarder = forwarder || rel == QLatin1String(f);
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
      ++files;
      for (const std::string& name : namesRead(QString::fromUtf8(file.readAll()))) {
        if (name == "(computed)" && forwarder) continue;
        found[name].push_back(rel.toStdString());
      }
    }
  }
  EXPECT_GT(files, 500) << "the program's code was not found under " << root.toStdString();
  // The search sees the program's own reads.
  EXPECT_TRUE(found.count("QSTEN2_STARTUP_TRACE"));
  // And the crash handler's, through the C library's reader.
  EXPECT_TRUE(found.count("LocalAppData"));
  EXPECT_TRUE(found.count("Temp"));
  // And its stack-trace file's folder, through the system's temporary-path query.
  EXPECT_TRUE(found.count("TMP"));
  for (const auto& [name, where] : found) {
    std::string places;
    for (const std::string& w : where) places += " " + w;
    EXPECT_TRUE(allowed(QString::fromStdString(name))) << name << " is read in" << places;
  }
}

TEST(EnvironmentNames, TheBinariesUsersRunHoldOnlyAllowedNamesOfOurs) {
  for (const Binary& b : kShipped) {
    SCOPED_TRACE(b.what);
    for (const std::string& name : prefixedNames(QString::fromUtf8(b.path)))
      EXPECT_TRUE(allowed(QString::fromStdString(name))) << b.what << " (" << b.path << ") holds " << name;
  }
}

// The test targets carry the seams, and the search of their binaries finds them: a seam that came
// back into a program users run would be found the same way.
TEST(EnvironmentNames, TheSeamedTestTargetsHoldTheirSeamsNames) {
  const struct {
    const char* path;
    std::vector<std::string> seams;
  } cases[] = {
      {QSTEN2_SEAMED_PROGRAM, {"QSTEN2_SCREENSHOT", "QSTEN2_FIRST_FRAME", "QSTEN2_FIRST_CARD", "QSTEN2_MAIN_QML"}},
      {QSTEN2_SEAMED_INSTALLER, {"QSTEN2_SETUP_MAIN_PAGE", "QSTEN2_TEST_CA_FILE", "QSTEN2_TEST_PAYLOAD_SHA256"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const std::set<std::string> names = prefixedNames(QString::fromUtf8(k.path));
    for (const std::string& seam : k.seams) {
      EXPECT_TRUE(names.count(seam)) << seam;
      EXPECT_FALSE(allowed(QString::fromStdString(seam))) << seam;
    }
  }
}
