// The controller's automount check (construction and the rescan button): the mount manager's
// "NoAutoMount" value, the recorded check date against the simulated Windows start, and diskpart.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <optional>

#include "AppSettings.h"
#include "DiskManager.h"
#include "QuillstoneController.h"
#include "RegistrySettings.h"
#include "ShellTestSupport.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Desktop.h"
#include "sim/StandIns.h"

namespace {

// A Qt message handler is a plain function pointer with no place for state, so the captured lines
// and the handler to chain to live outside the fixture.
QStringList capturedLog;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  capturedLog.append(text);
  if (previousHandler) previousHandler(type, context, text);
}

class ControllerAutomount : public ::testing::Test {
 protected:
  ControllerAutomount() : controller_(QuillstoneController::instance()) {
    // Constructing the controller runs the check too, so a diskpart run from there is dropped
    // before a test counts runs.
    sim::StandInJournal::clear(fixture_.machine()->stateDir());
    capturedLog.clear();
    previousHandler = qInstallMessageHandler(captureMessage);
    // A Windows start an hour ago on the virtual clock.
    sim::Clock::instance().advanceMs(3600 * 1000);
  }
  ~ControllerAutomount() override {
    qInstallMessageHandler(previousHandler);
    controller_->diskpartStartTimeoutMs = 30000;
    controller_->diskpartFinishTimeoutMs = 10000;
    sim::clearStandInFaults(fixture_.machine()->stateDir());
  }

  // The flags as construction leaves them before its check.
  void initialFlags() {
    // Cases that expect automount off end with these same flags and show that the check did not
    // turn it on; cases that expect it on show a change.
    controller_->setAutomountEnable(false);
    controller_->setIsDisableDiskClone(true);
  }
  // nullopt covers both a missing value and one the registry cannot read, which keeps them apart
  // from a stored 0.
  static std::optional<int> noAutoMount() {
    RegistrySettings key(QuillstoneController::kMountManagerKey);
    const QVariant v = key.value("NoAutoMount");
    if (!v.isValid()) return std::nullopt;
    return v.toInt();
  }
  static void setNoAutoMount(std::optional<int> value) {
    RegistrySettings key(QuillstoneController::kMountManagerKey);
    if (value)
      key.setValue("NoAutoMount", *value);
    else
      key.remove("NoAutoMount");
  }
  std::vector<sim::StandInRun> diskpartRuns() {
    return sim::StandInJournal::runs(fixture_.machine()->stateDir(), "diskpart");
  }
  // The start of Windows as the controller computes it.
  static QDateTime windowsStart() {
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() -
                                         static_cast<qint64>(GetTickCount64() / 1000));
  }
  // Puts a value into the registry file that the registry cannot read (a DWORD out of range).
  void damageNoAutoMount() {
    // The entry has to exist in the file first, since the search below changes a value by name and
    // adds none.
    setNoAutoMount(1);
    const QString file = QString::fromStdString((fixture_.machine()->stateDir() / "registry.json").string());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    // Depth-first search through a key's values, then its child keys. QJson hands out copies, so
    // on a hit the changed child is written back into its parent at each level; without that the
    // edit would be lost. Returning true ends the search at the first match.
    std::function<bool(QJsonObject&)> damage = [&](QJsonObject& key) {
      QJsonArray values = key.value("values").toArray();
      for (int i = 0; i < values.size(); ++i) {
        QJsonObject v = values[i].toObject();
        if (v.value("name").toString() == "NoAutoMount") {
          // 2^32, one more than the largest DWORD, 4294967295.
          v["number"] = 4294967296.0;
          values[i] = v;
          key["values"] = values;
          return true;
        }
      }
      QJsonArray keys = key.value("keys").toArray();
      for (int i = 0; i < keys.size(); ++i) {
        QJsonObject child = keys[i].toObject();
        if (damage(child)) {
          keys[i] = child;
          key["keys"] = keys;
          return true;
        }
      }
      return false;
    };
    QJsonObject hklm = root.value("HKEY_LOCAL_MACHINE").toObject();
    ASSERT_TRUE(damage(hklm));
    root["HKEY_LOCAL_MACHINE"] = hklm;
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(root).toJson());
    f.close();
    // Checks the premise: if the registry still read a number here, the case would test an
    // ordinary value.
    ASSERT_FALSE(noAutoMount().has_value());
  }

  // The rescan button while automount is not known to be on: nothing is scanned or run.
  void rescanWithAutomountOff();
  // The list is cleared first, so repeated calls do not pile up: on leaves exactly one refused
  // key, off leaves none.
  void denyReadingMountManager(bool on) {
    sim::modifyDesktop(fixture_.machine()->stateDir(), [on](sim::Desktop& d) {
      d.registryReadDenied.clear();
      if (on) d.registryReadDenied.push_back("HKLM\\SYSTEM\\CurrentControlSet\\Services\\mountmgr");
    });
  }

  sim::VirtualTimeScope time_;
  shelltest::StoreFixture fixture_;
  QuillstoneController* controller_;
};

}  // namespace

// In the table, a readable 0 and an absent or unreadable value give automount on, with diskpart
// run just for the latter two; 1, 2 and a refused read give off and leave the value alone. Cloning
// is disabled whenever automount is off, and also for a 0 whose check date falls after the Windows
// start.
TEST_F(ControllerAutomount, TheCheckAsATable) {
  enum class Recorded { None, BeforeStart, AfterStart };
  struct Case {
    const char* name;
    std::optional<int> value;
    bool damaged;
    bool readDenied;  // the key's access list refuses the program
    Recorded recorded;
    // expected
    bool automountEnable;
    bool isDisableDiskClone;
    // nullopt stands for a value that must read as absent or unreadable afterwards.
    std::optional<int> valueAfter;
    int diskpartRuns;
    // When false, the date must equal the one set before the check, an invalid date included.
    bool dateRecordedNow;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false, false, Recorded::None, true, false, 0, 1, false},
      {"0 without a date", 0, false, false, Recorded::None, true, false, 0, 0, false},
      {"0 checked before the start", 0, false, false, Recorded::BeforeStart, true, false, 0, 0, false},
      {"0 checked after the start", 0, false, false, Recorded::AfterStart, true, true, 0, 0, false},
      {"1", 1, false, false, Recorded::None, false, true, 1, 0, true},
      {"2", 2, false, false, Recorded::None, false, true, 2, 0, false},
      {"unreadable", 1, true, false, Recorded::None, true, false, std::nullopt, 1, false},
      // A key the registry refuses to read holds no absent value: nothing is run, written or recorded.
      {"1, its key refusing to be read", 1, false, true, Recorded::None, false, true, 1, 0, false},
      {"absent, its key refusing to be read", std::nullopt, false, true, Recorded::BeforeStart, false, true,
       std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::StandInJournal::clear(fixture_.machine()->stateDir());
    setNoAutoMount(c.value);
    if (c.damaged) damageNoAutoMount();
    QDateTime recorded;
    // Ten minutes before the start and, below, a minute ago; with an hour of uptime the second
    // lies after the start.
    if (c.recorded == Recorded::BeforeStart) recorded = windowsStart().addSecs(-600);
    if (c.recorded == Recorded::AfterStart) recorded = QDateTime::currentDateTime().addSecs(-60);
    ASSERT_TRUE(c.recorded != Recorded::AfterStart || recorded > windowsStart());
    AppSettings::instance()->setAutoMountCheckDate(recorded);
    initialFlags();

    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    if (c.readDenied) denyReadingMountManager(true);
    controller_->checkAutomount();
    // The refusal has to end here because noAutoMount() reads the same key and would otherwise see
    // no value.
    if (c.readDenied) denyReadingMountManager(false);
    EXPECT_EQ(controller_->automountEnable(), c.automountEnable);
    EXPECT_EQ(controller_->isDisableDiskClone(), c.isDisableDiskClone);
    EXPECT_EQ(noAutoMount(), c.valueAfter);
    const auto runs = diskpartRuns();
    ASSERT_EQ(static_cast<int>(runs.size()), c.diskpartRuns);
    if (!runs.empty()) {
      EXPECT_EQ(runs[0].input, "automount enable\n");
    }
    const QDateTime date = AppSettings::instance()->autoMountCheckDate();
    if (c.dateRecordedNow) {
      EXPECT_TRUE(date.isValid() && date >= before && date <= QDateTime::currentDateTime().addSecs(1));
    } else {
      EXPECT_EQ(date, recorded);
    }
    // The repair of a damaged file is ours to do, not the test's next case's.
    if (c.damaged) {
      QFile::remove(QString::fromStdString((fixture_.machine()->stateDir() / "registry.json").string()));
    }
  }
}

// Both failures must end as a successful run does, with automount reported on and the value
// written as 0; the log line tells them apart.
TEST_F(ControllerAutomount, DiskpartThatHangsOrCannotStart) {
  controller_->diskpartStartTimeoutMs = 5000;
  // Long enough for a loaded sanitizer machine to start the stand-in and let it journal its run
  // before the wait gives up on it.
  controller_->diskpartFinishTimeoutMs = 3000;
  sim::addStandInFault(fixture_.machine()->stateDir(), {"diskpart", sim::StandInFault::Kind::Hang, 0, 0, -1});
  setNoAutoMount(std::nullopt);
  initialFlags();
  controller_->checkAutomount();
  // contains() on a string list compares whole entries, so the message must match exactly, prefix
  // included.
  EXPECT_TRUE(capturedLog.contains("DrivesController.cpp Command failed to execute!"))
      << capturedLog.join("\n").toStdString();
  EXPECT_FALSE(capturedLog.contains("DrivesController.cpp Failed to start diskpart!"));
  EXPECT_TRUE(controller_->automountEnable());
  EXPECT_EQ(noAutoMount(), 0);
  EXPECT_EQ(diskpartRuns().size(), 1u);
  sim::clearStandInFaults(fixture_.machine()->stateDir());

  // No diskpart to be found: the program's PATH holds only the stand-ins, here none.
  QTemporaryDir empty;
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", empty.path().toUtf8());
  capturedLog.clear();
  // The first check left 0, which needs no diskpart run, so the value is removed again.
  setNoAutoMount(std::nullopt);
  initialFlags();
  controller_->checkAutomount();
  qputenv("PATH", path);
  EXPECT_TRUE(capturedLog.contains("DrivesController.cpp Failed to start diskpart!"))
      << capturedLog.join("\n").toStdString();
  EXPECT_TRUE(controller_->automountEnable());
  EXPECT_EQ(noAutoMount(), 0);
}

TEST_F(ControllerAutomount, RescanButtonWithAutomountOffScansNothing) {
  for (const bool readDenied : {false, true}) {
    SCOPED_TRACE(readDenied ? "NoAutoMount 0 behind a key that refuses to be read" : "NoAutoMount 1");
    // Readable, a 0 would mean automount on; behind the refusing key it must not, which shows that
    // the refusal decides.
    setNoAutoMount(readDenied ? 0 : 1);
    if (readDenied) denyReadingMountManager(true);
    rescanWithAutomountOff();
    if (readDenied) denyReadingMountManager(false);
    EXPECT_EQ(noAutoMount(), readDenied ? 0 : 1);  // read only
  }
}

void ControllerAutomount::rescanWithAutomountOff() {
  sim::StandInJournal::clear(fixture_.machine()->stateDir());
  // The flags start opposite to what is expected, so the button's check has to change them itself.
  // The spies come after, so signals of these two setters are not counted.
  controller_->setAutomountEnable(true);
  controller_->setIsDisableDiskClone(false);
  QSignalSpy automount(controller_, &QuillstoneController::automount);
  QSignalSpy data(DiskManager::instance(), &DiskManager::dataChanged);
  QSignalSpy reloaded(controller_, &QuillstoneController::reloadFinished);
  controller_->initReload();
  ASSERT_EQ(automount.count(), 1);
  EXPECT_EQ(automount.at(0).at(0).toInt(), 0);
  EXPECT_FALSE(controller_->automountEnable());
  EXPECT_TRUE(controller_->isDisableDiskClone());
  // The reload stops after the check: no scan is counted, no finish is signalled and no data
  // changes.
  EXPECT_EQ(DiskManager::instance()->scanningCount(), 0);
  EXPECT_EQ(reloaded.count(), 0);
  EXPECT_EQ(data.count(), 0);
  EXPECT_TRUE(diskpartRuns().empty());
}
