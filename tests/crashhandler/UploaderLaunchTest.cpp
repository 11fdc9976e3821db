// The uploader's start, the uploader language and the library's small shared services.
#include <cctype>
#include <iostream>
#include <sstream>

#include "EnvironmentVariable.h"
#include "CrashTestSession.h"
#include "UploaderLaunch.h"
#include "platform/CrashKit.h"
#include "platform/Platform.h"
#include "sim/CrashDatabase.h"
#include "sim/UploaderOptions.h"

using crashtest::CrashTest;

namespace {

// Standard output of `body`.
std::string printedBy(const std::function<void()>& body) {
  std::ostringstream captured;
  auto* old = std::cout.rdbuf(captured.rdbuf());
  body();
  std::cout.rdbuf(old);
  return captured.str();
}

}  // namespace

TEST_F(CrashTest, TheUploaderCommandLineAsGoldenTexts) {
  const std::string local = platform::getEnv("LOCALAPPDATA").value();
  const std::string base =
      "C:\\Velmora\\Faultpost.exe --t Velmora SSD Quillstone 2.0 --p C:\\Velmora\\logo.png --u "
      "https://127.0.0.1/crash --d " +
      local + "\\Velmora\\CrashData";
  const struct {
    const char* name;
    uint32_t errorMessages;
    const char* language;
    bool unsetLocal;
    std::string started;
    std::string printed;
  } cases[] = {
      {"neither", 0, nullptr, false, base, ""},
      {"error messages and a language", 1, "de_DE", false, base + " --e true --l de_DE", base + " --e true\n"},
      {"error messages only", 1, nullptr, false, base + " --e true", base + " --e true\n"},
      {"language only", 0, "fr_FR", false, base + " --l fr_FR", ""},
      {"LocalAppData unset", 1, nullptr, true,
       "C:\\Velmora\\Faultpost.exe --t Velmora SSD Quillstone 2.0 --p C:\\Velmora\\logo.png --u "
       "https://127.0.0.1/crash --d  --e true",
       "C:\\Velmora\\Faultpost.exe --t Velmora SSD Quillstone 2.0 --p C:\\Velmora\\logo.png --u "
       "https://127.0.0.1/crash --d  --e true\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    sim::StandInJournal::clear(machine->stateDir());
    session->errorMessages = c.errorMessages;
    if (c.language) setLanguageAnnotation(*session, c.language);
    if (c.unsetLocal) SetEnvironmentVariableA("LOCALAPPDATA", nullptr);
    uint32_t result = 0;
    const std::string printed = printedBy([&] { result = launchUploader(*session); });
    platform::forgetSetEnvironmentVariable("LOCALAPPDATA");
    EXPECT_EQ(result, 1u) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    const auto r = waitForRuns("faultpost", 1);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].commandLine, c.started) << c.name;
    // The uploader reads unquoted values with blanks whole.
    const auto options = sim::uploaderOptions(r[0].commandLine);
    EXPECT_EQ(options.at("t"), "Velmora SSD Quillstone 2.0") << c.name;
    EXPECT_EQ(options.at("d"), c.unsetLocal ? "" : local + "\\Velmora\\CrashData") << c.name;
  }
}

TEST_F(CrashTest, ALineOfTenTwentyFourCharactersOrMoreStartsNothing) {
  for (size_t extra : {0, 1, 2}) {
    SetUp();
    sim::StandInJournal::clear(machine->stateDir());
    session->errorMessages = 0;
    // Fill the title so that the line is 1022, 1023 or 1024 characters long.
    session->applicationName.clear();
    const size_t rest = ansiToWide(moduleDirectory(*session)).size() + std::string("\\Faultpost.exe --t  --p ").size() +
                        session->iconPath.size() + std::string(" --u ").size() + session->serverUrl.size() +
                        std::string(" --d ").size() + readEnvironmentPath(*session, "LocalAppData").size();
    session->applicationName.assign(1022 + extra - rest, 'a');
    const bool fits = 1022 + extra < 1024;
    EXPECT_EQ(launchUploader(*session), fits ? 1u : 0u) << extra;
    EXPECT_EQ(waitForRuns("faultpost", fits ? 1 : 0).size(), fits ? 1u : 0u) << extra;
  }
}

TEST_F(CrashTest, ALibraryInAFolderWithBlanksStartsTheUploaderThroughTheUnquotedPath) {
  CreateDirectoryA("C:\\Program Files", nullptr);
  CreateDirectoryA("C:\\Program Files\\Velmora SSD Quillstone 2.0", nullptr);
  HANDLE h = CreateFileA("C:\\Program Files\\Velmora SSD Quillstone 2.0\\Faultpost.exe", GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  platform::setProgramPath("C:\\Program Files\\Velmora SSD Quillstone 2.0\\Qsten2.exe");
  sim::StandInJournal::clear(machine->stateDir());
  session->errorMessages = 0;
  EXPECT_EQ(launchUploader(*session), 1u);
  const auto r = waitForRuns("faultpost", 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].program, "C:\\Program Files\\Velmora SSD Quillstone 2.0\\Faultpost.exe");
  EXPECT_EQ(r[0].commandLine.rfind("C:\\Program Files\\Velmora SSD Quillstone 2.0\\Faultpost.exe --t ", 0), 0u);

  // Without the uploader there nothing starts, and no shorter prefix names a program.
  DeleteFileA("C:\\Program Files\\Velmora SSD Quillstone 2.0\\Faultpost.exe");
  sim::StandInJournal::clear(machine->stateDir());
  EXPECT_EQ(launchUploader(*session), 0u);
  EXPECT_TRUE(runs("faultpost").empty());
}

TEST_F(CrashTest, NoUploaderStartedGivesZeroAndNoMessage) {
  sim::addStandInFault(machine->stateDir(), {"faultpost", sim::StandInFault::Kind::NoStart, 1, 2, -1});
  session->errorMessages = 0;
  uint32_t result = 1;
  EXPECT_EQ(printedBy([&] { result = launchUploader(*session); }), "");
  EXPECT_EQ(result, 0u);
}

TEST_F(CrashTest, TheLanguageReplacesItsEntryAndKeepsItsBytes) {
  auto* info = crashpad::CrashpadInfo::GetCrashpadInfo();
  setLanguageAnnotation(*session, "de_DE");
  setLanguageAnnotation(*session, "fr_FR");
  ASSERT_NE(info->simple_annotations(), nullptr);
  auto* dict = info->simple_annotations();
  EXPECT_STREQ(dict->GetValueForKey("languageCode"), "fr_FR");
  size_t entries = 0;
  for (size_t i = 0; i < crashpad::SimpleStringDictionary::num_entries; ++i)
    entries += std::string(dict->entries()[i].key) == "languageCode" ? 1 : 0;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(session->languageCode, L"fr_FR");
  // The same dictionary stays attached.
  setLanguageAnnotation(*session, "it_IT");
  EXPECT_EQ(info->simple_annotations(), dict);

  // Bytes above 127 stay bytes in the dictionary and reach the command line as their
  // Windows-1252 reading.
  setLanguageAnnotation(*session, "\xC3\xA9");
  EXPECT_STREQ(dict->GetValueForKey("languageCode"), "\xC3\xA9");
  EXPECT_EQ(session->languageCode, L"\u00C3\u00A9");
  session->errorMessages = 0;
  sim::StandInJournal::clear(machine->stateDir());
  ASSERT_EQ(launchUploader(*session), 1u);
  const auto r = waitForRuns("faultpost", 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(sim::uploaderOptions(r[0].commandLine).at("l"), "\xC3\x83\xC2\xA9");  // "Ã©" in UTF-8

  // With all 64 entries taken by other keys the code reaches the command line only.
  dict->RemoveKey("languageCode");
  for (int i = 0; dict->GetCount() < crashpad::SimpleStringDictionary::num_entries; ++i)
    dict->SetKeyValue(("other" + std::to_string(i)).c_str(), "x");
  setLanguageAnnotation(*session, "ja_JP");
  EXPECT_EQ(dict->GetValueForKey("languageCode"), nullptr);
  sim::StandInJournal::clear(machine->stateDir());
  ASSERT_EQ(launchUploader(*session), 1u);
  EXPECT_EQ(sim::uploaderOptions(waitForRuns("faultpost", 1).at(0).commandLine).at("l"), "ja_JP");
  for (size_t i = 0; i < crashpad::SimpleStringDictionary::num_entries; ++i)
    if (std::string(dict->entries()[i].key).rfind("other", 0) == 0) dict->RemoveKey(dict->entries()[i].key);
  EXPECT_EQ(dict->GetCount(), 0u);
}

TEST_F(CrashTest, RandomLettersAndTemporaryArchivePaths) {
  const std::string a = randomLetters(*session, 16), b = randomLetters(*session, 16);
  EXPECT_EQ(a.size(), 16u);
  for (char c : a) EXPECT_TRUE(c >= 'a' && c <= 'z') << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(randomLetters(*session, 0), "");
  // Many draws take every letter of the alphabet, its ends 'a' and 'z' too, and nothing else
  // (a letter missing from 5000 fair draws has a chance below 1e-80).
  std::map<char, int> seen;
  for (int draw = 0; draw < 100; ++draw)
    for (char c : randomLetters(*session, 50)) ++seen[c];
  std::string letters;
  for (const auto& [c, n] : seen) letters += c;
  EXPECT_EQ(letters, "abcdefghijklmnopqrstuvwxyz");

  const std::string temp = platform::getEnv("TEMP").value();
  std::string zip, supplemental;
  tempArchivePath(*session, zip, supplemental, "0123abcd-00ef-4a05-8b07-0011a2b3c4ff");
  EXPECT_EQ(zip, temp + "\\Velmora\\CrashData\\0123abcd-00ef-4a05-8b07-0011a2b3c4ff.zip");
  EXPECT_EQ(supplemental, temp + "\\Velmora\\CrashData\\0123abcd-00ef-4a05-8b07-0011a2b3c4ff-supplemental.zip");
  // No temporary folder of its own, unset or relative: no path at all, never one at a drive root.
  for (const char* value : {static_cast<const char*>(nullptr), "", "Temp", "Users\\me\\Temp", "\\Temp"}) {
    testsupport::ScopedEnvironmentVariable odd("TEMP", value);
    zip = supplemental = "left";
    tempArchivePath(*session, zip, supplemental, "0123abcd-00ef-4a05-8b07-0011a2b3c4ff");
    EXPECT_EQ(zip, "") << (value ? value : "(unset)");
    EXPECT_EQ(supplemental, "") << (value ? value : "(unset)");
  }
}

TEST_F(CrashTest, TheModuleFolderIsTheProgramsWhenTheLibraryIsNotLoadedUnderItsName) {
  EXPECT_EQ(moduleDirectory(*session), "C:\\Velmora");
  platform::setProgramPath("Qsten2.exe");
  EXPECT_EQ(moduleDirectory(*session), "");
  // A name longer than the 260-character buffer is cut before its last separator is sought.
  platform::setProgramPath("C:\\" + std::string(300, 'd') + "\\Qsten2.exe");
  EXPECT_EQ(moduleDirectory(*session), "C:");
  platform::setProgramPath("C:\\" + std::string(200, 'd') + "\\" + std::string(100, 'e') + "\\Qsten2.exe");
  EXPECT_EQ(moduleDirectory(*session), "C:\\" + std::string(200, 'd'));
}

TEST_F(CrashTest, ADumpWithoutCrashThroughTheStartedHandlerCarriesTheLanguage) {
  ASSERT_EQ(session->startHandler(), 1u);
  setLanguageAnnotation(*session, "de_DE");
  dumpWithoutCrash(*session);
  const auto outcome = platform::lastDumpOutcome();
  ASSERT_TRUE(outcome && outcome->written);
  LocalReportStore store(ansiToWide(readEnvironmentPath(*session, "LocalAppData")));
  EXPECT_EQ(store.pendingCount(), 1u);
  auto db = sim::CrashDatabase::open(databaseFolder(), false);
  ASSERT_TRUE(db);
  const auto pending = db->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].metadata["simpleAnnotations"]["languageCode"], "de_DE");
  EXPECT_EQ(pending[0].metadata["annotations"]["dumpFlag"], "432485");
}
