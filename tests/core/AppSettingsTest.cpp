// AppSettings over a small simulated machine: the settings file it writes and reads, the
// language switch with its translations and licence pages, and the consent in the registry.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSignalSpy>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "AppSettings.h"
#include "CoreTestSupport.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/StandIns.h"
#include "sim/Tasks.h"

using coretest::ProgramMachine;
using coretest::readFile;
using coretest::writeFile;

namespace {

const wchar_t* const kPrivacyKey = L"SOFTWARE\\Velmora\\Velmora SSD Quillstone 2.0\\Privacy";

// A registry value of the machine as the registry holds it: its type and data.
struct RawValue {
  LSTATUS status = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  std::wstring text() const {
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t)).c_str();
  }
  int64_t number() const {
    int64_t v = 0;
    std::memcpy(&v, data.data(), std::min<size_t>(data.size(), sizeof v));
    return v;
  }
};

RawValue rawValue(const wchar_t* key, const wchar_t* name) {
  RawValue v;
  HKEY h = nullptr;
  v.status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &h);
  if (v.status != ERROR_SUCCESS) return v;
  DWORD size = 0;
  v.status = RegQueryValueExW(h, name, nullptr, &v.type, nullptr, &size);
  v.data.resize(size);
  if (v.status == ERROR_SUCCESS) v.status = RegQueryValueExW(h, name, nullptr, &v.type, v.data.data(), &size);
  RegCloseKey(h);
  return v;
}

void setRawValue(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(h);
}

const char* const kLanguageListXml =
    "\t\t<value name=\"Language/de_DE\">German (Deutsch)</value>\n"
    "\t\t<value name=\"Language/en_US\">English (American English)</value>\n"
    "\t\t<value name=\"Language/es_ES\">Spanish (Espa\xC3\xB1ol de Espa\xC3\xB1"
    "a)</value>\n"
    "\t\t<value name=\"Language/fr_FR\">French (Fran\xC3\xA7"
    "ais)</value>\n"
    "\t\t<value name=\"Language/it_IT\">Italian (Italiano)</value>\n"
    "\t\t<value name=\"Language/ja_JP\">Japanese (\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E)</value>\n"
    "\t\t<value name=\"Language/ko_KR\">Korean (\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4)</value>\n"
    "\t\t<value name=\"Language/pt_PT\">Portuguese (Portugu\xC3\xAAs)</value>\n"
    "\t\t<value name=\"Language/ru_RU\">Russian (P\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9)</value>\n"
    "\t\t<value name=\"Language/zh_CN\">Simplified Chinese (\xE7\xAE\x80\xE4\xBD\x93)</value>\n"
    "\t\t<value name=\"Language/zh_TW\">Traditional Chinese (\xE7\xB9\x81\xE9\xAB\x94)</value>\n";

const char* const kInstalledProgram = "C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0\\Qsten2.exe";

// The program's path for GetModuleFileNameA while it lives.
struct InstalledAt {
  explicit InstalledAt(const std::string& path) { platform::setProgramPath(path); }
  ~InstalledAt() { platform::setProgramPath({}); }
};

QString savedStartupValue(ProgramMachine& m) {
  const QString text = QString::fromUtf8(readFile(m.settingsFile()));
  const QString key = QStringLiteral("<value name=\"Startup/Startup\">");
  const int at = text.indexOf(key);
  return at < 0 ? QString() : text.mid(at + key.size()).section(QLatin1Char('<'), 0, 0);
}

}  // namespace

TEST(AppSettings, FirstStartHasTheDefaults) {
  ProgramMachine m;
  AppSettings s;
  s.readDataSharingConsent();
  s.load();

  EXPECT_EQ(s.usedSpaceThreshold(), 90u);
  EXPECT_EQ(s.driveHealthThreshold(), 10u);
  EXPECT_EQ(s.temperatureThreshold(), 70u);
  EXPECT_EQ(s.currentLanguage(), QString());
  EXPECT_EQ(s.currentLanguageIndex(), 1u) << "English (de_DE, en_US, ...), not the first key";
  // No check has answered yet: no date, and none is stored.
  EXPECT_EQ(s.swVersionLastCheck(), QString()) << s.swVersionLastCheck().toStdString();
  EXPECT_FALSE(s.isDataSharingEnabled());
  EXPECT_FALSE(s.isStartupWithWindows());
  EXPECT_FALSE(s.autoMountCheckDate().isValid());
  EXPECT_EQ(s.swVersion(), QStringLiteral("2.0.131"));
  EXPECT_EQ(s.currentVersion(), QStringLiteral("2.0.131"));
  EXPECT_EQ(s.versionNumber(), QVersionNumber(2, 0, 131));
  EXPECT_EQ(s.NAStr(), QStringLiteral("No data source available"));
  // Without a language no translation loads, but the translator is in place.
  EXPECT_FALSE(s.installTranslator());
  ASSERT_TRUE(s.save());
  const QString stored = QString::fromUtf8(readFile(m.settingsFile()));
  EXPECT_FALSE(stored.contains(QStringLiteral("LastCheckDate"))) << stored.toStdString();
}

TEST(AppSettings, SaveWritesEveryKeyInKeyOrder) {
  ProgramMachine m;
  AppSettings s;
  s.load();
  s.setMachineId(QStringLiteral("4f1c-machine"));
  s.setUsedSpaceThreshold(85);
  s.setDriveHealthThreshold(15);
  s.setTemperatureThreshold(65);
  s.setSwVersionLastCheck(QStringLiteral("Tuesday, 5 March 2024"));
  ASSERT_TRUE(s.updateCurrentLanguage(1));                                           // en_US, which saves
  s.setAutoMountCheckDate(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 31), Qt::UTC));  // saves too

  const std::string expected =
      std::string(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<settings>\n"
          "\t<value name=\"AutoMountCheckDate/AutoMountCheckDate\">2024-03-05T14:07:31Z</value>\n"
          "\t<value name=\"DataCollectionSettings/machine_id\">4f1c-machine</value>\n"
          "\t<value name=\"Language/Current\">en_US</value>\n"
          "\t<group name=\"Language/List\">\n") +
      kLanguageListXml +
      "\t</group>\n"
      "\t<value name=\"SoftwareUpdate/LastCheckDate\">Tuesday, 5 March 2024</value>\n"
      "\t<value name=\"SoftwareUpdate/Version\">2.0.131</value>\n"
      "\t<value name=\"Startup/Startup\">false</value>\n"
      "\t<value name=\"Threshold/DriveHealth\">15</value>\n"
      "\t<value name=\"Threshold/Temperature\">65</value>\n"
      "\t<value name=\"Threshold/UsedSpace\">85</value>\n"
      "</settings>\n";
  EXPECT_EQ(readFile(m.settingsFile()).toStdString(), expected);
}

// The program chooses its locale after it loads the settings. A check's date is stamped in the
// locale the program runs in, so that "Last Checked" keeps one format; a stored date stays as it
// was written whatever the locale at the next load. Before any check there is no date to show or
// to store, in any locale.
TEST(AppSettings, TheLastCheckDateKeepsOneFormatWhateverTheLocaleWasAtLoad) {
  const QLocale saved;
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  const QDate day = QDate::currentDate();
  ASSERT_NE(QLocale::c().toString(day, QLocale::LongFormat), english.toString(day, QLocale::LongFormat))
      << "the two locales must write the date apart for this case to tell them apart";
  {
    ProgramMachine m;
    QLocale::setDefault(QLocale::c());
    AppSettings s;
    s.load();
    QLocale::setDefault(english);  // as the program does once its settings are in
    EXPECT_EQ(s.swVersionLastCheck(), QString()) << "no check has answered";
    s.stampSwVersionCheck();
    const QDate after = QDate::currentDate();
    EXPECT_EQ(s.swVersionLastCheck(), english.toString(after, QLocale::LongFormat));
    // Saved as shown, and read back unchanged whatever the locale at the next load.
    ASSERT_TRUE(s.save());
    QLocale::setDefault(QLocale::c());
    AppSettings next;
    next.load();
    EXPECT_EQ(next.swVersionLastCheck(), english.toString(after, QLocale::LongFormat));
    // A later save without a new check keeps the stamped date as it was written.
    ASSERT_TRUE(next.save());
    AppSettings third;
    third.load();
    EXPECT_EQ(third.swVersionLastCheck(), english.toString(after, QLocale::LongFormat));
  }
  QLocale::setDefault(saved);
}

TEST(AppSettings, LoadReadsTheFileAndMergesTheStoredLanguageList) {
  ProgramMachine m;
  writeFile(m.settingsFile(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n"
            "<value name=\"AutoMountCheckDate/AutoMountCheckDate\">2024-03-05T14:07:31Z</value>\n"
            "<value name=\"DataCollectionSettings/machine_id\">earlier-id</value>\n"
            "<value name=\"Language/Current\">ru_RU</value>\n"
            "<group name=\"Language/List\">\n"
            "<value name=\"Language/de_DE\">Deutsch</value>\n"
            "<value name=\"Language/nl_NL\">Dutch (Nederlands)</value>\n"
            "</group>\n"
            "<value name=\"SoftwareUpdate/LastCheckDate\">yesterday</value>\n"
            "<value name=\"Startup/Startup\">true</value>\n"
            "<value name=\"Threshold/DriveHealth\">not a number</value>\n"
            "<value name=\"Threshold/UsedSpace\">75</value>\n"
            "</settings>\n");
  AppSettings s;
  s.load();
  EXPECT_EQ(s.machineId(), QStringLiteral("earlier-id"));
  EXPECT_EQ(s.currentLanguage(), QStringLiteral("ru_RU"));
  EXPECT_EQ(s.swVersionLastCheck(), QStringLiteral("yesterday"));
  EXPECT_TRUE(s.isStartupWithWindows());
  EXPECT_EQ(s.usedSpaceThreshold(), 75u);
  EXPECT_EQ(s.driveHealthThreshold(), 0u);   // a text that is not a number
  EXPECT_EQ(s.temperatureThreshold(), 70u);  // absent: unchanged
  EXPECT_EQ(s.autoMountCheckDate(), QDateTime(QDate(2024, 3, 5), QTime(14, 7, 31), Qt::UTC));
  const QVariantMap languages = s.supportedLanguages().toMap();
  EXPECT_EQ(languages.size(), 12);
  EXPECT_EQ(languages.value(QStringLiteral("Language/de_DE")).toString(), QStringLiteral("Deutsch"));
  EXPECT_EQ(languages.value(QStringLiteral("Language/nl_NL")).toString(), QStringLiteral("Dutch (Nederlands)"));
  EXPECT_EQ(s.currentLanguageIndex(), 9u);  // de en es fr it ja ko nl pt ru

  // An empty machine id keeps the one stored earlier; the merged table is written back.
  s.setMachineId(QString());
  s.setAutoMountCheckDate(QDateTime());
  const QByteArray saved = readFile(m.settingsFile());
  EXPECT_TRUE(saved.contains("<value name=\"DataCollectionSettings/machine_id\">earlier-id</value>"));
  EXPECT_TRUE(saved.contains("<value name=\"Language/nl_NL\">Dutch (Nederlands)</value>"));
  EXPECT_TRUE(saved.contains("<value name=\"AutoMountCheckDate/AutoMountCheckDate\"></value>"));
  AppSettings again;
  again.load();
  EXPECT_FALSE(again.autoMountCheckDate().isValid());
}

TEST(AppSettings, WebSiteHostComesFromTheFileWhenItIsAHostName) {
  const struct {
    const char* stored;  // null: no such key
    const char* origin;
  } cases[] = {
      {nullptr, "https://www.velmora.com"},
      {"web.example.test", "https://web.example.test"},
      {" localhost:8443 ", "https://localhost:8443"},
      // Anything that could reach into the page's address keeps the maker's host.
      {"evil.test/phish?", "https://www.velmora.com"},
      {"http://evil.test", "https://www.velmora.com"},
      {"user@evil.test", "https://www.velmora.com"},
      {"", "https://www.velmora.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "absent");
    ProgramMachine m;
    std::string file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n";
    if (c.stored) file += std::string("<value name=\"WebSite/web_host\">") + c.stored + "</value>\n";
    file += "</settings>\n";
    writeFile(m.settingsFile(), QByteArray::fromStdString(file));
    AppSettings s;
    s.load();
    EXPECT_EQ(s.webSiteOrigin(), QString::fromLatin1(c.origin));
    EXPECT_EQ(s.property("webSiteOrigin").toString(), QString::fromLatin1(c.origin));
  }
}

// A damaged file is not lost to the next save: it is kept aside as it was, and what could be read
// of it (the machine id, the language) carries over; the part cut off gives the defaults.
TEST(AppSettings, DamagedSettingsFileIsKeptAsideAndItsReadableKeysCarryOver) {
  ProgramMachine m;
  const QByteArray damaged =
      "<settings><value name=\"DataCollectionSettings/machine_id\">kept-id</value>"
      "<value name=\"Language/Current\">de_DE</value><value name=\"Threshold/UsedSpace\">5";
  writeFile(m.settingsFile(), damaged);
  AppSettings s;
  s.load();
  EXPECT_EQ(s.machineId(), QStringLiteral("kept-id"));
  EXPECT_EQ(s.currentLanguage(), QStringLiteral("de_DE"));
  EXPECT_EQ(s.usedSpaceThreshold(), 90u);  // cut short: not taken
  const QStringList aside =
      QDir(QFileInfo(m.settingsFile()).path()).entryList({QStringLiteral("Qsten2.xml.damaged-*")}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(readFile(QFileInfo(m.settingsFile()).path() + QLatin1Char('/') + aside.first()), damaged);

  ASSERT_TRUE(s.save());
  AppSettings again;
  again.load();
  EXPECT_EQ(again.machineId(), QStringLiteral("kept-id"));
  EXPECT_EQ(again.currentLanguage(), QStringLiteral("de_DE"));
}

TEST(AppSettings, SaveReportsAFileThatCannotBeWritten) {
  ProgramMachine m;
  AppSettings s;
  s.load();
  EXPECT_TRUE(s.save());
  // A folder where the file belongs: no user can write it, root included.
  QFile::remove(m.settingsFile());
  ASSERT_TRUE(QDir().mkpath(m.settingsFile()));
  s.setUsedSpaceThreshold(40);
  EXPECT_FALSE(s.save());
}

TEST(AppSettings, ThresholdWritersSignalEachChangeWithoutSaving) {
  ProgramMachine m;
  AppSettings s;
  QSignalSpy changed(&s, &AppSettings::thresholdChanged);
  // The defaults again: no change, no signal.
  s.setUsedSpaceThreshold(90);
  s.setDriveHealthThreshold(10);
  s.setTemperatureThreshold(70);
  EXPECT_EQ(changed.count(), 0);
  s.setUsedSpaceThreshold(80);
  EXPECT_EQ(changed.count(), 1);
  s.setDriveHealthThreshold(20);
  EXPECT_EQ(changed.count(), 2);
  s.setTemperatureThreshold(60);
  EXPECT_EQ(changed.count(), 3);
  s.setTemperatureThreshold(60);
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(s.usedSpaceThreshold(), 80u);
  EXPECT_EQ(s.driveHealthThreshold(), 20u);
  EXPECT_EQ(s.temperatureThreshold(), 60u);
  // The values reach the file with the next save.
  EXPECT_TRUE(readFile(m.settingsFile()).isEmpty());
}

TEST(AppSettings, ALanguageWhoseTranslationCannotBeLoadedIsNeitherShownNorSaved) {
  ProgramMachine m;
  writeFile(m.settingsFile(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n"
            "<value name=\"Language/Current\">ru_RU</value>\n"
            "<group name=\"Language/List\">\n"
            "<value name=\"Language/nl_NL\">Dutch (Nederlands)</value>\n"
            "</group>\n"
            "</settings>\n");
  AppSettings s;
  s.load();
  s.installTranslator();
  const QString russian = s.NAStr();
  ASSERT_NE(russian, QStringLiteral("No data source available"));
  const QByteArray before = readFile(m.settingsFile());
  QSignalSpy changed(&s, &AppSettings::currentLanguageChanged);
  // de en es fr it ja ko nl: no catalogue ships for nl_NL.
  EXPECT_FALSE(s.updateCurrentLanguage(7));
  EXPECT_EQ(s.currentLanguage(), QStringLiteral("ru_RU"));
  EXPECT_EQ(s.currentLanguageIndex(), 9u);
  EXPECT_EQ(s.NAStr(), russian) << "the running language's texts stay";
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(readFile(m.settingsFile()), before);
  // A language that loads still switches.
  EXPECT_TRUE(s.updateCurrentLanguage(0));
  EXPECT_EQ(s.currentLanguage(), QStringLiteral("de_DE"));
  EXPECT_EQ(changed.count(), 1);
}

TEST(AppSettings, UpdateCurrentLanguageSwitchesTranslationAndSaves) {
  ProgramMachine m;
  AppSettings s;
  s.load();
  QSignalSpy changed(&s, &AppSettings::currentLanguageChanged);
  struct Case {
    uint index;
    QString language;
    QString naText;
  } cases[] = {
      {0, QStringLiteral("de_DE"), QStringLiteral("Keine Datenquelle verf\u00fcgbar")},
      {2, QStringLiteral("es_ES"), QStringLiteral("No hay ninguna fuente de datos disponible")},
      {3, QStringLiteral("fr_FR"), QStringLiteral("Aucune source de donn\u00e9es disponible")},
      {4, QStringLiteral("it_IT"), QStringLiteral("Nessuna origine dati disponibile")},
      {5, QStringLiteral("ja_JP"),
       QStringLiteral(
           "\u5229\u7528\u53ef\u80fd\u306a\u30c7\u30fc\u30bf \u30bd\u30fc\u30b9\u304c\u3042\u308a\u307e\u305b\u3093")},
      {6, QStringLiteral("ko_KR"),
       QStringLiteral(
           "\uc0ac\uc6a9 \uac00\ub2a5\ud55c \ub370\uc774\ud130 \uc6d0\ubcf8\uc774 \uc5c6\uc2b5\ub2c8\ub2e4")},
      {7, QStringLiteral("pt_PT"), QStringLiteral("Nenhuma origem de dados dispon\u00edvel")},
      {8, QStringLiteral("ru_RU"),
       QStringLiteral("\u041d\u0435\u0442 \u0434\u043e\u0441\u0442\u0443\u043f\u043d\u043e\u0433\u043e "
                      "\u0438\u0441\u0442\u043e\u0447\u043d\u0438\u043a\u0430 \u0434\u0430\u043d\u043d\u044b\u0445")},
      {9, QStringLiteral("zh_CN"), QStringLiteral("\u6ca1\u6709\u53ef\u7528\u7684\u6570\u636e\u6e90")},
      {10, QStringLiteral("zh_TW"), QStringLiteral("\u6c92\u6709\u53ef\u7528\u7684\u8cc7\u6599\u4f86\u6e90")},
      {1, QStringLiteral("en_US"), QStringLiteral("No data source available")},
  };
  int emitted = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(s.updateCurrentLanguage(c.index)) << c.language.toStdString();
    EXPECT_EQ(changed.count(), ++emitted);
    EXPECT_EQ(s.currentLanguage(), c.language);
    EXPECT_EQ(s.currentLanguageIndex(), c.index);
    EXPECT_EQ(s.NAStr(), c.naText) << c.language.toStdString();
    EXPECT_TRUE(readFile(m.settingsFile()).contains("<value name=\"Language/Current\">" + c.language.toUtf8() + "<"));
  }

  // The current language again: nothing saved, nothing emitted.
  s.setUsedSpaceThreshold(55);
  EXPECT_TRUE(s.updateCurrentLanguage(1));
  EXPECT_EQ(changed.count(), emitted);
  EXPECT_FALSE(readFile(m.settingsFile()).contains(">55<"));

  // Out of range: false, and nothing changes.
  for (uint index : {11u, 12u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(s.updateCurrentLanguage(index)) << index;
    EXPECT_EQ(s.currentLanguage(), QStringLiteral("en_US"));
  }
  EXPECT_EQ(changed.count(), emitted);
  EXPECT_FALSE(readFile(m.settingsFile()).contains(">55<"));
}

TEST(AppSettings, ReadEulaShowsTheLicencePageOfTheCurrentLanguage) {
  ProgramMachine m;
  AppSettings s;
  QSignalSpy changed(&s, &AppSettings::eulaLanguageChanged);
  s.readEULA();  // no language: no page, the text stays empty
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(s.eula().isEmpty());

  struct Case {
    uint index;
    const char* htmlLanguage;
    QString title;
  } cases[] = {
      {0, "de", QStringLiteral("Endbenutzer-Lizenzvertrag")},
      {1, "en", QStringLiteral("End-User Licence Agreement")},
      {2, "es", QStringLiteral("contrato de licencia de usuario final")},
      {3, "fr", QStringLiteral("Contrat de licence utilisateur final")},
      {4, "it", QStringLiteral("Contratto di licenza")},
      {5, "ja", QStringLiteral("\u30a8\u30f3\u30c9\u30e6\u30fc\u30b6\u30fc\u4f7f\u7528\u8a31\u8afe\u5951\u7d04")},
      {6, "ko", QStringLiteral("\ucd5c\uc885 \uc0ac\uc6a9\uc790 \uc0ac\uc6a9\uad8c \uacc4\uc57d")},
      {7, "pt", QStringLiteral("Contrato de licen\u00e7a do utilizador final")},
      {8, "ru",
       QStringLiteral("\u043b\u0438\u0446\u0435\u043d\u0437\u0438\u043e\u043d\u043d\u043e\u0435 "
                      "\u0441\u043e\u0433\u043b\u0430\u0448\u0435\u043d\u0438\u0435")},
      {9, "zh-CN", QStringLiteral("\u6700\u7ec8\u7528\u6237\u8bb8\u53ef\u534f\u8bae")},
      {10, "zh-TW", QStringLiteral("\u4f7f\u7528\u8005\u6388\u6b0a\u5408\u7d04")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s.updateCurrentLanguage(c.index));
    s.readEULA();
    EXPECT_TRUE(s.eula().contains(QStringLiteral("<html lang=\"%1\">").arg(QLatin1String(c.htmlLanguage))))
        << c.htmlLanguage;
    EXPECT_TRUE(s.eula().contains(c.title)) << c.htmlLanguage;
  }
  EXPECT_EQ(changed.count(), 12);
}

TEST(AppSettings, LanguageComesFromTheInstallersUninstallEntryWhenTheFileHasNone) {
  ProgramMachine m;
  const wchar_t language[] = L"fr_FR";
  // The installer writes its own spelling of the product name; key names compare without case.
  setRawValue(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0", L"currentLangua",
              REG_SZ, language, sizeof language);
  {
    AppSettings s;
    s.load();
    EXPECT_EQ(s.currentLanguage(), QStringLiteral("fr_FR"));
    EXPECT_EQ(s.currentLanguageIndex(), 3u);
    EXPECT_TRUE(s.installTranslator());
    EXPECT_EQ(s.NAStr(), QStringLiteral("Aucune source de donn\u00e9es disponible"));
  }
  writeFile(m.settingsFile(), "<settings><value name=\"Language/Current\">ja_JP</value></settings>");
  AppSettings s;
  s.load();
  EXPECT_EQ(s.currentLanguage(), QStringLiteral("ja_JP"));
}

TEST(AppSettings, ConsentIsKeptInTheRegistryAcrossARestart) {
  ProgramMachine m;
  const qint64 before = QDateTime::currentDateTimeUtc().toMSecsSinceEpoch();
  {
    AppSettings s;
    QSignalSpy changed(&s, &AppSettings::dataSharingEnablingChanged);
    s.setDataSharingEnabled(true);
    EXPECT_TRUE(s.isDataSharingEnabled());
    EXPECT_EQ(changed.count(), 1);
    s.setDataSharingEnabled(true);
    EXPECT_EQ(changed.count(), 1);
  }
  const qint64 after = QDateTime::currentDateTimeUtc().toMSecsSinceEpoch();
  const RawValue enabled = rawValue(kPrivacyKey, L"DataSharingEnabled");
  ASSERT_EQ(enabled.status, ERROR_SUCCESS);
  EXPECT_EQ(enabled.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(enabled.text(), L"true");
  const RawValue stamp = rawValue(kPrivacyKey, L"DataSharingEnabledTimestamp");
  ASSERT_EQ(stamp.status, ERROR_SUCCESS);
  EXPECT_EQ(stamp.type, static_cast<DWORD>(REG_QWORD));
  EXPECT_GE(stamp.number(), before);
  EXPECT_LE(stamp.number(), after);

  m.restart();
  {
    AppSettings s;
    s.readDataSharingConsent();
    EXPECT_TRUE(s.isDataSharingEnabled());
    // Switching off writes the flag only; the time of the agreement stays.
    QSignalSpy changed(&s, &AppSettings::dataSharingEnablingChanged);
    s.setDataSharingEnabled(false);
    EXPECT_FALSE(s.isDataSharingEnabled());
    EXPECT_EQ(changed.count(), 1);
  }
  EXPECT_EQ(rawValue(kPrivacyKey, L"DataSharingEnabled").text(), L"false");
  EXPECT_EQ(rawValue(kPrivacyKey, L"DataSharingEnabledTimestamp").number(), stamp.number());

  m.restart();
  AppSettings s;
  s.readDataSharingConsent();
  EXPECT_FALSE(s.isDataSharingEnabled());
  // Another program's REG_DWORD 1 counts as agreement.
  const DWORD one = 1;
  setRawValue(kPrivacyKey, L"DataSharingEnabled", REG_DWORD, &one, sizeof one);
  s.readDataSharingConsent();
  EXPECT_TRUE(s.isDataSharingEnabled());
}

TEST(AppSettings, RegisterStartupCreatesAndDeletesTheLogonTask) {
  ProgramMachine m;
  const InstalledAt installed(kInstalledProgram);
  const sim::TaskStore tasks(m.machine()->stateDir());
  AppSettings s;
  s.load();

  ASSERT_TRUE(s.registerStartup(true));
  EXPECT_TRUE(s.isStartupWithWindows());
  EXPECT_EQ(savedStartupValue(m), QStringLiteral("true"));
  const auto task = tasks.find("Qsten2Task\\StartUp");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->path, "\\Qsten2Task\\StartUp");
  // The quotes kept the blanks of the folder inside the program's path.
  ASSERT_EQ(task->actions.size(), 1u);
  EXPECT_EQ(task->actions[0].command, kInstalledProgram);
  EXPECT_EQ(task->actions[0].arguments, "");
  ASSERT_EQ(task->triggers.size(), 1u);
  EXPECT_EQ(task->triggers[0].kind, sim::TaskTrigger::Kind::Logon);
  EXPECT_EQ(task->runLevel, 1);
  const auto runs = sim::StandInJournal::runs(m.machine()->stateDir(), "schtasks");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].commandLine, std::string("schtasks.exe /Create /tn \"Qsten2Task\\StartUp\" /tr \"\\\"") +
                                     kInstalledProgram + "\\\"\" /sc ONLOGON /RL HIGHEST /F");

  ASSERT_TRUE(s.registerStartup(false));
  EXPECT_FALSE(s.isStartupWithWindows());
  EXPECT_EQ(savedStartupValue(m), QStringLiteral("false"));
  EXPECT_FALSE(tasks.find("Qsten2Task\\StartUp"));

  // Switching off when someone else removed the task still switches off and saves.
  ASSERT_TRUE(s.registerStartup(true));
  ASSERT_TRUE(tasks.remove("Qsten2Task\\StartUp"));
  ASSERT_TRUE(s.registerStartup(false));
  EXPECT_FALSE(s.isStartupWithWindows());
  EXPECT_EQ(savedStartupValue(m), QStringLiteral("false"));
}

TEST(AppSettings, RegisterStartupKeepsFlagAndSettingWhenSchtasksFails) {
  using Kind = sim::StandInFault::Kind;
  const struct {
    const char* name;
    bool from;  // the flag (and task) before the call; the call asks for the opposite
    std::string program;
    std::optional<sim::StandInFault> fault;
  } cases[] = {
      {"create fails", false, kInstalledProgram, sim::StandInFault{"schtasks", Kind::ExitCode, 1, 2, -1}},
      {"create hangs", false, kInstalledProgram, sim::StandInFault{"schtasks", Kind::Hang, 0, 2, -1}},
      {"schtasks does not start", false, kInstalledProgram, sim::StandInFault{"schtasks", Kind::NoStart, 0, 2, -1}},
      {"program path longer than the buffer", false, "C:\\" + std::string(300, 'p') + "\\Qsten2.exe", std::nullopt},
      {"delete fails with the task in place", true, kInstalledProgram,
       sim::StandInFault{"schtasks", Kind::ExitCode, 1, 2, 1}},
      {"delete hangs", true, kInstalledProgram, sim::StandInFault{"schtasks", Kind::Hang, 0, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramMachine m;
    const auto state = m.machine()->stateDir();
    const sim::TaskStore tasks(state);
    AppSettings s;
    s.load();
    {
      const InstalledAt installed(kInstalledProgram);
      if (c.from) {
        ASSERT_TRUE(s.registerStartup(true));
      }
    }
    // Only a hanging schtasks needs the short wait; a loaded machine may take longer than it to
    // run a healthy one.
    if (c.fault && c.fault->kind == Kind::Hang) s.setStartupTaskTimeout(300);
    ASSERT_TRUE(s.save());
    const InstalledAt installed(c.program);
    if (c.fault) sim::addStandInFault(state, *c.fault);
    sim::StandInJournal::clear(state);
    QSignalSpy changed(&s, &AppSettings::isStartupWithWindowsChanged);

    EXPECT_FALSE(s.registerStartup(!c.from));
    EXPECT_EQ(s.isStartupWithWindows(), c.from);
    EXPECT_EQ(savedStartupValue(m), c.from ? QStringLiteral("true") : QStringLiteral("false"));
    EXPECT_EQ(tasks.find("Qsten2Task\\StartUp").has_value(), c.from);
    EXPECT_EQ(changed.count(), 1);  // the switch shows the kept state again
    sim::clearStandInFaults(state);
  }
}
