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

#include <cctype>
#include <map>
#include <set>
#include <string>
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

// The arguments of the call whose "(" is at `open` in `code`, as far as the line holds them.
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

// What a source text reads from the environment: each literal name, "(computed)" for a call
// whose name is no literal, "(every name)" for a call that reads them all, and "(unknown reader
// F)" for a call of a function F that looks like a reader and is not known. Code between
// "#ifdef QSTEN2_TEST_..." (or "#if defined(QSTEN2_TEST_...") and its "#else" or "#endif" is a
// test seam's, built into the test targets only.
std::vector<std::string> namesRead(const QString& text) {
  static const QRegularExpression call(QStringLiteral(R"(\b([A-Za-z_][A-Za-z0-9_]*)\s*\()"));
  static const QRegularExpression readerLike(
      QStringLiteral(R"(getenv|dupenv|putenv|unsetenv|[Ee]nviron|Env(?:[A-Z_]|$))"));
  static const QRegularExpression seamOpen(QStringLiteral(R"(^\s*#\s*if(?:def\s+|\s+defined\s*\(?\s*)QSTEN2_TEST_)"));
  static const QRegularExpression ifOpen(QStringLiteral(R"(^\s*#\s*if)"));
  static const QRegularExpression elseLine(QStringLiteral(R"(^\s*#\s*(?:else|elif))"));
  static const QRegularExpression endLine(QStringLiteral(R"(^\s*#\s*endif)"));
  std::vector<std::string> names;
  std::vector<bool> seams;  // one per open #if: whether its branch is a seam's
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (seamOpen.match(line).hasMatch()) {
      seams.push_back(true);
      continue;
    }
    if (ifOpen.match(line).hasMatch()) {
      seams.push_back(false);
      continue;
    }
    if (elseLine.match(line).hasMatch()) {
      if (!seams.empty()) seams.back() = false;
      continue;
    }
    if (endLine.match(line).hasMatch()) {
      if (!seams.empty()) seams.pop_back();
      continue;
    }
    bool inSeam = false;
    for (bool s : seams) inSeam = inSeam || s;
    const QString code = line.left(line.indexOf(QLatin1String("//")) < 0 ? line.size() : line.indexOf(QLatin1String("//")));
    if (inSeam) continue;
    for (auto it = call.globalMatch(code); it.hasNext();) {
      const auto m = it.next();
      const QString function = m.captured(1);
      if (!readerLike.match(function).hasMatch()) continue;
      bool quiet = false;
      for (const char* n : kNotReaders) quiet = quiet || function == QLatin1String(n);
      if (quiet) continue;
      const Reader* reader = nullptr;
      for (const Reader& r : kReaders)
        if (function == QLatin1String(r.function)) reader = &r;
      if (!reader)
        names.push_back("(unknown reader " + function.toStdString() + ")");
      else if (reader->nameArgument < 0)
        names.push_back("(every name)");
      else
        names.push_back(nameOf(callArguments(code, m.capturedEnd() - 1), reader->nameArgument));
    }
  }
  return names;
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
      // A reader the search does not know fails it; functions that only look like one do not.
      {"_wgetenvironment_x(L\"E9\"); MyReadEnv(\"E10\");",
       {"(unknown reader _wgetenvironment_x)", "(unknown reader MyReadEnv)"}},
      {"qputenv(\"QSG_ATLAS_WIDTH\", v); GetFirmwareEnvironmentVariableA(n, g, b, s); environment(x);", {}},
      {"IssueNVMeCmd(h); OpenVolume(p); ComputeNvmeDerivedValues(r);", {}},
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
