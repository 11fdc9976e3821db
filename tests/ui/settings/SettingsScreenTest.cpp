// The settings screen in a real window: the threshold fields as typed, the reset icon, the
// language change that rebuilds the screen, the maker's pages, the software version and its check,
// the start-up task and the data-sharing consent on a simulated machine, and the licence popup.
#include <gtest/gtest.h>

#include <QDate>
#include <QDesktopServices>
#include <QLocale>
#include <QPointer>
#include <QQuickItem>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <string>

#include "AppSettings.h"
#include "NotificationsController.h"
#include "ShellTestSupport.h"
#include "SwController.h"
#include "UpdateTestSupport.h"
#include "UiHarness.h"
#include "XmlSettingsFormat.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Tasks.h"

namespace {

const char kStartupTask[] = "Qsten2Task\\StartUp";
const wchar_t kPrivacyKey[] = L"SOFTWARE\\Velmora\\Velmora SSD Quillstone 2.0\\Privacy";

// What the screen reports to the main controller.
class Clicks : public QObject {
  Q_OBJECT
 public:
  QStringList calls;
  Q_INVOKABLE void clickedEvent(const QString& button, const QString& screen = QString(), bool = false) {
    calls << button + " | " + screen;
  }
};

// Receives the web addresses the screen opens.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  QStringList urls;
 public slots:
  void open(const QUrl& url) { urls << url.toString(); }
};

// The consent as the registry holds it ("true"/"false"), empty when absent.
std::wstring consentValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPrivacyKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return {};
  wchar_t text[16] = {};
  DWORD size = sizeof text - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExW(key, L"DataSharingEnabled", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? std::wstring(text) : std::wstring();
}

class SettingsScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setProgramPath("C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0\\Qsten2.exe");
    shelltest::keepDownloadsLocal();
    // The maker's web site on a host of the test's own, and a test language beside the program's.
    writeSetting("WebSite/web_host", "web.example.test");
    // "yy_YY" has no translation file.
    writeSetting("Language/List",
                 QVariantMap{{"Language/xx_XX", "Test Language (xx)"}, {"Language/yy_YY", "Missing Language (yy)"}});
    writeSetting("Language/Current", "en_US");
    settings_->load();
    settings_->installTranslator();
    settings_->setUsedSpaceThreshold(90);
    settings_->setDriveHealthThreshold(10);
    settings_->setTemperatureThreshold(70);
  }
  void TearDown() override {
    view_.reset();
    QDesktopServices::unsetUrlHandler("https");
    platform::setProgramPath({});
    NotificationsController::instance()->history().removeAll();
    NotificationsController::instance()->toasts().removeAll();
  }
  static void writeSetting(const QString& key, const QVariant& value) {
    AppSettings here;  // the settings folder of this machine
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
    file.setValue(key, value);
    file.sync();
  }
  static QString storedSetting(const QString& key) {
    AppSettings here;
    return QSettings(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"))
        .value(key)
        .toString();
  }
  void show(SwController* software = nullptr) {
    view_ = std::make_unique<uitest::QmlView>(
        QUrl::fromLocalFile(QSTEN2_SETTINGS_HOST),
        QVariantMap{{"appSettings", QVariant::fromValue<QObject*>(settings_)},
                    {"softwareController", QVariant::fromValue<QObject*>(software ? software : &software_)},
                    {"drivesController", QVariant::fromValue<QObject*>(&clicks_)},
                    {"notifyController", QVariant::fromValue<QObject*>(NotificationsController::instance())}});
    ASSERT_TRUE(view_->loaded()) << view_->errors().toStdString();
    UI_WAIT_TRUE(item("settingsView"), 5000);
  }
  QQuickItem* item(const QString& name) { return view_->shownItem(name); }
  QString text(const QString& name) { return view_->shownText(name); }
  void click(const QString& name) {
    QQuickItem* i = item(name);
    ASSERT_NE(i, nullptr) << name.toStdString();
    view_->click(i);
    QTest::qWait(30);
  }
  // Clicks into a field, which selects its text, and types.
  void typeInto(const QString& field, const QString& keys) {
    click(field);
    view_->type(keys);
  }
  void clearField(const QString& field) {
    click(field);
    view_->key(Qt::Key_Backspace);
  }
  bool popupOpen() { return view_->object("appPopup")->property("visible").toBool(); }
  QString screenTitle() {
    QQuickItem* screen = item("settingsView");
    return screen ? screen->findChild<QQuickItem*>("panelTitle")->property("text").toString() : QString();
  }
  // Picks a language from the list by clicks; its row is its position among the keys.
  void pickLanguage(int row) {
    click("languageBox");
    QObject* list = view_->object("languageList");
    UI_WAIT_TRUE(list && list->property("opened").toBool(), 5000);
    const QString name = "language" + QString::number(row);
    // The list scrolls: the row is brought into view first (wholly: ListView.Contain).
    QMetaObject::invokeMethod(view_->object("languageListView") ? view_->object("languageListView")
                                                                : list->property("contentItem").value<QObject*>(),
                              "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 4));
    UI_WAIT_TRUE(item(name), 5000);
    view_->click(item(name));
  }

  shelltest::StoreFixture fixture_;
  AppSettings* settings_ = AppSettings::instance();
  SwController software_;
  Clicks clicks_;
  std::unique_ptr<uitest::QmlView> view_;
};

}  // namespace

TEST_F(SettingsScreen, ThresholdFieldsAsTypedAndApplied) {
  show();
  EXPECT_EQ(text("usedSpaceInput"), "90");
  EXPECT_EQ(text("driveHealthInput"), "10");
  EXPECT_EQ(text("temperatureInput"), "70");

  // Above 100 shows 100 at once; Apply stores it.
  typeInto("usedSpaceInput", "150");
  EXPECT_EQ(text("usedSpaceInput"), "100");
  typeInto("driveHealthInput", "150");
  EXPECT_EQ(text("driveHealthInput"), "100");
  typeInto("temperatureInput", "85");
  EXPECT_EQ(text("temperatureInput"), "85");
  EXPECT_EQ(settings_->usedSpaceThreshold(), 90u) << "nothing is stored before Apply";
  click("applyButton");
  EXPECT_EQ(settings_->usedSpaceThreshold(), 100u);
  EXPECT_EQ(settings_->driveHealthThreshold(), 100u);
  EXPECT_EQ(settings_->temperatureThreshold(), 85u);
  EXPECT_TRUE(item("applyButton")->hasActiveFocus());

  // A cleared used space comes back when the field is left; a cleared drive health stays empty
  // until Apply, which keeps the stored value.
  settings_->setUsedSpaceThreshold(80);
  clearField("usedSpaceInput");
  EXPECT_EQ(text("usedSpaceInput"), "");
  clearField("driveHealthInput");
  EXPECT_EQ(text("usedSpaceInput"), "80");
  EXPECT_EQ(text("driveHealthInput"), "");
  click("temperatureInput");
  EXPECT_EQ(text("driveHealthInput"), "");
  click("applyButton");
  EXPECT_EQ(settings_->driveHealthThreshold(), 100u);
  EXPECT_EQ(text("driveHealthInput"), "100");
  EXPECT_EQ(settings_->usedSpaceThreshold(), 80u);

  // No leading 0 and no fourth digit in any field.
  const struct {
    const char* field;
    const char* afterFourDigits;
  } fields[] = {{"usedSpaceInput", "100"}, {"driveHealthInput", "100"}, {"temperatureInput", "123"}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    clearField(f.field);
    view_->type("0");
    EXPECT_EQ(text(f.field), "");
    view_->type("1234");
    EXPECT_EQ(text(f.field), f.afterFourDigits);
    view_->key(Qt::Key_Return);
  }
  view_->save("settings-thresholds-typed");

  // The reset icon stores the defaults without Apply.
  click("resetThresholds");
  EXPECT_EQ(settings_->usedSpaceThreshold(), 90u);
  EXPECT_EQ(settings_->driveHealthThreshold(), 10u);
  EXPECT_EQ(settings_->temperatureThreshold(), 70u);
  EXPECT_EQ(text("usedSpaceInput"), "90");
  EXPECT_EQ(text("driveHealthInput"), "10");
  EXPECT_EQ(text("temperatureInput"), "70");
}

TEST_F(SettingsScreen, ALanguageChangeRebuildsTheScreenInTheNewLanguage) {
  show();
  EXPECT_EQ(screenTitle(), "Settings");
  EXPECT_EQ(text("languageText"), "English (American English)");
  QPointer<QQuickItem> before = item("settingsView");
  pickLanguage(9);  // de en es fr it ja ko pt ru xx yy zh_CN zh_TW
  UI_WAIT_EQ(screenTitle(), QString("[xx] Settings"), 5000);
  UI_WAIT_TRUE(before.isNull(), 5000);
  EXPECT_EQ(settings_->currentLanguage(), "xx_XX");
  EXPECT_EQ(storedSetting("Language/Current"), "xx_XX");
  EXPECT_EQ(text("languageText"), "Test Language (xx)");
  EXPECT_EQ(item("applyButton")->property("text").toString(), "[xx] Apply");
  view_->save("settings-test-language");

  pickLanguage(1);
  UI_WAIT_EQ(screenTitle(), QString("Settings"), 5000);
  EXPECT_EQ(storedSetting("Language/Current"), "en_US");

  // Picking the language in use rebuilds nothing.
  before = item("settingsView");
  pickLanguage(1);
  QTest::qWait(100);
  EXPECT_FALSE(before.isNull());

  // A language whose translation does not load leaves no empty content area behind.
  pickLanguage(10);
  UI_WAIT_TRUE(item("settingsView") && item("applyButton"), 5000);
  EXPECT_EQ(screenTitle(), "Settings");
}

TEST_F(SettingsScreen, AFreshOrUnknownLanguageIsShownAsEnglish) {
  // A fresh settings file has no current language; a stored one the table does not hold is
  // unknown. Both are the English the program speaks, never the first entry of the list.
  for (const char* stored : {"", "qq_QQ"}) {
    writeSetting("Language/Current", QString::fromLatin1(stored));
    settings_->load();
    show();
    EXPECT_EQ(text("languageText"), "English (American English)") << stored;
    if (!*stored) view_->save("settings-fresh-language");
    view_.reset();
  }
}

TEST_F(SettingsScreen, PolicyAndTermsOpenTheMakersPagesOfTheLanguage) {
  show();
  UrlSink sink;
  QDesktopServices::setUrlHandler("https", &sink, "open");
  const struct {
    int row;
    const char* page;
  } cases[] = {{1, "/US/en/s/"}, {0, "/DE/de/s/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    pickLanguage(c.row);
    UI_WAIT_TRUE(item("viewPolicyButton"), 5000);
    sink.urls.clear();
    click("viewPolicyButton");
    click("viewTermsButton");
    EXPECT_EQ(sink.urls, (QStringList{QString("https://web.example.test") + c.page + "privacy-policy",
                                      QString("https://web.example.test") + c.page + "terms-of-sale"}));
  }
  pickLanguage(1);
}

TEST_F(SettingsScreen, SoftwareVersionAndItsCheck) {
  show();
  EXPECT_EQ(text("currentVersion"), settings_->swVersion());
  EXPECT_EQ(text("updateVersion"), "Latest Version");

  // A newer version offered by the catalogue.
  auto* offered = new SwPkgInfo;  // the package list owns it
  offered->Version = "2.1.7-beta";
  offered->URL = "Qsten2Setup.exe";
  software_.packageManager().packages().append(offered);
  ASSERT_TRUE(software_.checkPackages());
  UI_WAIT_EQ(text("updateVersion"), QString("2.1.7"), 3000);

  settings_->setSwVersionLastCheck("long ago");
  EXPECT_EQ(text("lastChecked"), "long ago");
  click("checkUpdateButton");
  UI_WAIT_TRUE(popupOpen() && item("swUpdateDialog"), 5000);
  EXPECT_EQ(clicks_.calls, QStringList{"Check for Software Update | Software Update Popup"});
  view_->save("settings-software-check");
}

// "Last Checked" moves only on a check that answered with a catalogue; a check that did not says
// so on the card and leaves the date of the last one that did.
TEST_F(SettingsScreen, OnlyACheckThatAnsweredMovesLastCheckedAndAFailedOneSaysSo) {
  sim::LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  updatetest::ServerHost host(server);
  const QString today = QLocale().toString(QDate::currentDate(), QLocale::LongFormat);
  const struct {
    const char* name;
    sim::LocalHttpsServer::Reply catalogue;
    const char* updateVersion;
    bool answered;
  } cases[] = {
      {"older version listed", {200, "<Software>\n  <CurrentVersion Version=\"0.1\" URL=\"Old.exe\"/>\n</Software>\n"},
       "Latest Version", true},
      {"newer version listed",
       {200, "<Software>\n  <CurrentVersion Version=\"99.1\" URL=\"New.exe\"/>\n</Software>\n"}, "99.1", true},
      {"not found", {404, "gone"}, "Check failed", false},
      {"server error", {500, "down"}, "Check failed", false},
      {"nothing listed", {200, "<Software>\n</Software>\n"}, "Check failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve(QStringLiteral("/software/SSD_Quillstone/version_v2.xml"), c.catalogue);
    settings_->setSwVersionLastCheck("long ago");
    SwController software;
    show(&software);
    EXPECT_EQ(text("updateVersion"), "Latest Version");
    QSignalSpy done(&software, &SwController::checkSwUpdateFinished);
    click("checkUpdateButton");
    UI_WAIT_TRUE(!done.isEmpty(), 30000);
    UI_WAIT_EQ(text("updateVersion"), QString(c.updateVersion), 3000);
    EXPECT_EQ(text("lastChecked"), c.answered ? today : QString("long ago"));
    EXPECT_EQ(settings_->swVersionLastCheck(), c.answered ? today : QString("long ago"));
    view_->save(QString("settings-software-check-") + QString(c.name).replace(' ', '-'));
    QMetaObject::invokeMethod(view_->object("appPopup"), "close");
    view_.reset();
  }
}

// On a fresh machine no check has answered: "Last Checked" says "Never" beside a failed check and
// no date goes into the settings file; the first check that answers brings today.
TEST_F(SettingsScreen, LastCheckedSaysNeverUntilACheckAnswers) {
  sim::LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  updatetest::ServerHost host(server);
  const QString path = QStringLiteral("/software/SSD_Quillstone/version_v2.xml");
  ASSERT_EQ(settings_->swVersionLastCheck(), QString()) << "a fresh machine has no stored date";
  {
    server.serve(path, {404, "gone"});
    SwController software;
    show(&software);
    EXPECT_EQ(text("lastChecked"), "Never");
    QSignalSpy done(&software, &SwController::checkSwUpdateFinished);
    click("checkUpdateButton");
    UI_WAIT_TRUE(!done.isEmpty(), 30000);
    UI_WAIT_EQ(text("updateVersion"), QString("Check failed"), 3000);
    EXPECT_EQ(text("lastChecked"), "Never");
    ASSERT_TRUE(settings_->save());
    EXPECT_EQ(storedSetting("SoftwareUpdate/LastCheckDate"), QString());
    view_->save("settings-last-checked-never");
    QMetaObject::invokeMethod(view_->object("appPopup"), "close");
    view_.reset();
  }
  server.serve(path, {200, "<Software>\n  <CurrentVersion Version=\"0.1\" URL=\"Old.exe\"/>\n</Software>\n"});
  SwController software;
  show(&software);
  QSignalSpy done(&software, &SwController::checkSwUpdateFinished);
  click("checkUpdateButton");
  UI_WAIT_TRUE(!done.isEmpty(), 30000);
  const QString today = QLocale().toString(QDate::currentDate(), QLocale::LongFormat);
  UI_WAIT_EQ(text("lastChecked"), today, 3000);
  ASSERT_TRUE(settings_->save());
  EXPECT_EQ(storedSetting("SoftwareUpdate/LastCheckDate"), today);
  view_->save("settings-last-checked-answered");
}

TEST_F(SettingsScreen, StartupSwitchAddsAndRemovesTheLogonTask) {
  const sim::TaskStore tasks(fixture_.machine()->stateDir());
  show();
  ASSERT_FALSE(item("startupSwitch")->property("checked").toBool());
  click("startupSwitch");
  const auto task = tasks.find(kStartupTask);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->triggers.at(0).kind, sim::TaskTrigger::Kind::Logon);
  EXPECT_TRUE(settings_->isStartupWithWindows());
  EXPECT_TRUE(item("startupSwitch")->property("checked").toBool());
  EXPECT_EQ(storedSetting("Startup/Startup"), "true");

  click("startupSwitch");
  EXPECT_FALSE(tasks.find(kStartupTask));
  EXPECT_FALSE(settings_->isStartupWithWindows());
  EXPECT_FALSE(item("startupSwitch")->property("checked").toBool());
}

TEST_F(SettingsScreen, DataSharingSwitchChangesTheConsentInTheRegistry) {
  settings_->setIsDataSharingEnabled(false);
  show();
  ASSERT_FALSE(item("dataSharingSwitch")->property("checked").toBool());
  click("dataSharingSwitch");
  EXPECT_EQ(consentValue(), L"true");
  EXPECT_TRUE(settings_->isDataSharingEnabled());
  click("dataSharingSwitch");
  EXPECT_EQ(consentValue(), L"false");
  EXPECT_FALSE(item("dataSharingSwitch")->property("checked").toBool());
}

TEST_F(SettingsScreen, TheLicencePopupShowsTheLicenceAndClosesOnAPressOutside) {
  show();
  view_->save("settings-screen");
  click("viewEulaButton");
  QObject* popup = view_->object("eulaPopup");
  ASSERT_NE(popup, nullptr);
  UI_WAIT_TRUE(popup->property("opened").toBool(), 5000);
  EXPECT_EQ(popup->property("title").toString(), "EULA");
  EXPECT_FALSE(settings_->eula().isEmpty());
  EXPECT_EQ(popup->property("contentStr").toString(), settings_->eula());
  view_->save("settings-eula");
  view_->clickAt(QPoint(20, 20));
  UI_WAIT_TRUE(!popup->property("visible").toBool(), 5000);
}

#include "SettingsScreenTest.moc"
