// The environment names the programs and libraries users run read. The programs run elevated with
// a user's environment: every name they read is one more way for that environment to change what
// they write, load or trust. Two sources are searched: each binary for the names of our own
// prefix it holds, and the code it is built from for every literal name passed to a reader of the
// environment (test seams, built only into the test targets, left out). Each name found must be on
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
    {"AppData", "Windows's folder of the user's roaming settings, where the settings and logs live"},
    {"ProgramFiles", "Windows's program folder, the installer's default target"},
    {"SystemDrive", "Windows's system drive, whose room the installer checks"},
    {"SystemRoot", "Windows's folder, only written to the log"},
    {"WINDIR", "Windows's folder, where the system programs that the tasks run lie"},
    {"PROCESSOR_ARCHITECTURE", "the processor type the setup's analytics report"},
};

// Files that pass a name on to a reader rather than name one: their callers' names are checked.
const char* const kForwarders[] = {"application/src/core/AppFolders.cpp", "application/src/core/AppFolders.h"};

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

// What a source text reads from the environment: each literal name, and "(computed)" for a call
// whose name is no literal. Code between "#ifdef QSTEN2_TEST_..." (or "#if defined(QSTEN2_TEST_...")
// and its "#else" or "#endif" is a test seam's, built into the test targets only.
std::vector<std::string> namesRead(const QString& text) {
  static const QRegularExpression reader(QStringLiteral(
      R"re(\b(?:qEnvironmentVariable(?:IsSet|IsEmpty|IntValue)?|qgetenv|getenv|secure_getenv|_wgetenv|)re"
      R"re(GetEnvironmentVariable[AW]?|environmentText)\s*\(\s*)re"
      R"re((?:(?:QStringLiteral|QLatin1String|QString::fromLatin1|QByteArrayLiteral)\s*\(\s*)?(?:L|u8|u)?("([^"]*)")?)re"));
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
    for (auto it = reader.globalMatch(code); it.hasNext();) {
      const auto m = it.next();
      names.push_back(m.captured(1).isNull() ? std::string("(computed)") : m.captured(2).toStdString());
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
