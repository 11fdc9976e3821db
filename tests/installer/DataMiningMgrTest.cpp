// The consent manager: how its start settles the wizard's two flags by mode and stored consent,
// what a lookup's answer changes, the consent time stamp, the location record, the analytics id,
// the machine identity and the Windows build from the system listing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>

#include <functional>
#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "LocalHttpsServer.h"
#include "RegistrySettings.h"
#include "SetupTestSettings.h"
#include "TestMachine.h"
#include "sim/Desktop.h"
#include "sim/StandIns.h"

using sim::LocalHttpsServer;

namespace {

// The tests open this key in the 64-bit view. It holds DataSharingEnabled,
// DataSharingEnabledTimestamp and mpid, and removing the Velmora key above it clears the three at
// once.
const char kPrivacy[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Velmora SSD Quillstone 2.0\\Privacy";

// Drive 0 holding C:, whose serial PowerShell reports.
void systemDrive(sim::MachineBuilder& b) {
  auto d = testsupport::small(sim::presets::sataDataSsd(0));
  // The blanks around the serial are deliberate: the expected device ids hash SECOND0002 without
  // them, so an untrimmed serial fails the identity tests.
  d.serial = "  SECOND0002   ";
  b.addDrive(d);
  b.withLayout(0, {{"", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 2048}});
  sim::VolumeSpec v;
  v.partitions = {{0, 1}};
  v.mountPoints = {"C:\\"};
  b.withVolume(v);
}

// Gives each test a simulated machine and settings. The manager and the controller are singletons,
// so a test that starts them more than once must destroy both in between, or the next start would
// get the old state.
class Consent : public ::testing::Test {
 protected:
  testsupport::ScopedMachine m_{systemDrive};
  // Nothing is expected to listen on port 1, so a lookup fails unless a test names another host.
  // The 2000 ms limit stays well under the 20 seconds waitFor allows.
  SetupTestSettings settings_{{{"geolocation_host", "localhost:1"}, {"geolocation_timeout_ms", 2000}}};

  void SetUp() override {
    InstallationController::setKernelVersionSource([] { return QStringLiteral("10.0.19045"); });
  }
  void TearDown() override {
    DataMiningMgr::destroy();
    // The interface test's source refers to a table local to that test, so it must not stay
    // installed for the next one.
    DataMiningMgr::setInterfaceSource(nullptr);
    InstallationController::destroy();
    InstallationController::setKernelVersionSource(nullptr);
  }
  // The controller is made first, because the manager settles its flags by the controller's mode
  // when it starts.
  DataMiningMgr* start(quint32 mode) {
    InstallationController::instance(mode);
    return DataMiningMgr::instance();
  }
  // Network replies and queued signals arrive through the event loop, so sleeping here would wait
  // in vain. The condition is read once more at the end, so one that comes true in the last round
  // still counts.
  static bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  }
};

}  // namespace

// Runs 3 modes against 6 stored values. Of the 18 pairs just one starts a lookup: mode 0 with
// nothing stored.
TEST_F(Consent, StartSettlesTheFlagsByModeAndStoredConsent) {
  struct Stored {
    const char* name;
    QVariant value;  // invalid: no Privacy key
    bool enabled;
  };
  // The texts follow QVariant's rule for booleans: "0" and "false" in either case are false, while
  // a number other than zero is true.
  const Stored stored[] = {{"none", QVariant(), false},
                           {"true", QStringLiteral("true"), true},
                           {"false", QStringLiteral("false"), false},
                           {"0", QStringLiteral("0"), false},
                           {"FALSE", QStringLiteral("FALSE"), false},
                           {"dword 1", 1, true}};
  for (quint32 mode : {0u, 3u, 4u})
    for (const auto& s : stored) {
      SCOPED_TRACE(std::string(s.name) + " mode " + std::to_string(mode));
      // Clears what the previous row stored. Without it, "none" in mode 3 would still find the 1
      // written by the last row of mode 0.
      RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora"), RegistrySettings::Registry64Format)
          .remove(QString());
      if (s.value.isValid()) {
        RegistrySettings privacy(QLatin1String(kPrivacy), RegistrySettings::Registry64Format);
        privacy.setValue(QStringLiteral("DataSharingEnabled"), s.value);
      }
      auto* d = start(mode);
      auto* c = InstallationController::instance(0);
      const bool lookup = mode == 0 && !s.value.isValid();
      EXPECT_EQ(d->lookupRunning(), lookup);
      EXPECT_EQ(d->legalAreaDetected(), !lookup);
      EXPECT_EQ(c->isNewInstall(), !s.value.isValid());
      EXPECT_EQ(d->dataSharingEnabled(), s.enabled);
      if (!lookup) {
        // A stored answer shows the page when consent is off: "0" in mode 3 gives true, "true"
        // gives false. With nothing stored, modes 3 and 4 do not show it.
        EXPECT_EQ(d->showDataCollection(), s.value.isValid() ? !s.enabled : false);
      }
      if (lookup) {
        // Connecting after the start is early enough, since the lookup's result needs the event
        // loop, which first runs in waitFor below.
        QSignalSpy legal(d, &DataMiningMgr::legalAreaDetectedChanged);
        // The service is unreachable: the user is asked.
        ASSERT_TRUE(waitFor([&] { return d->legalAreaDetected(); }));
        EXPECT_TRUE(d->showDataCollection());
        EXPECT_EQ(legal.count(), 1);
        // The legal area can be settled before the lookup reports its end, so the end is awaited
        // separately, ahead of destroy.
        EXPECT_TRUE(waitFor([&] { return !d->lookupRunning(); }));
      }
      DataMiningMgr::destroy();
      InstallationController::destroy();
    }
}

TEST_F(Consent, LookupAnswerDecidesAndFillsTheLocation) {
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty());
  // Points the lookup at the local server instead of the fixture's closed port.
  SetupTestSettings settings({{"geolocation_host", server.hostAndPort()}});
  const struct {
    const char* name;
    int status;
    QByteArray body;
    bool ask;
    const char* city;
  } cases[] = {
      {"outside the list", 200,
       R"({"location":{"country":{"name":"Canada","code":"CA"},"region":{"code":"CA-ON"},"postal":"M5V",)"
       R"("latitude":43.6,"longitude":-79.4}})",
       false, ""},
      {"listed", 200, R"({"location":{"country":{"name":"Germany","code":"DE"},"city":"Berlin"}})", true, "Berlin"},
      {"failure", 500, "{}", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setHandler([&](const LocalHttpsServer::Request&) { return LocalHttpsServer::Reply(c.status, c.body); });
    auto* d = start(0);
    ASSERT_TRUE(waitFor([&] { return d->legalAreaDetected(); }));
    EXPECT_EQ(d->showDataCollection(), c.ask);
    const QJsonObject l = d->locationJson();
    EXPECT_EQ(l["city_name"].toString(), c.city);
    if (std::string(c.name) == "failure") {
      EXPECT_EQ(l["location_source"].toString(), "");
      EXPECT_EQ(l["latitude"].toDouble(), 0.0);
    } else {
      // Neither successful body carries a DMA code or an accuracy, so "0" is the manager's own
      // filling. After a failure the source stays empty instead.
      EXPECT_EQ(l["location_source"].toString(), "ip_lookup");
      EXPECT_EQ(l["dma_code"].toString(), "0");
      EXPECT_EQ(l["accuracy"].toString(), "0");
    }
    if (std::string(c.name) == "outside the list") {
      EXPECT_EQ(l["country_code"].toString(), "CA");
      EXPECT_EQ(l["region_code"].toString(), "CA-ON");
      EXPECT_EQ(l["postal_code"].toString(), "M5V");
      EXPECT_EQ(l["latitude"].toDouble(), 43.6);
      EXPECT_EQ(l["longitude"].toDouble(), -79.4);
    }
    waitFor([&] { return !d->lookupRunning(); });
    DataMiningMgr::destroy();
    InstallationController::destroy();
  }
}

TEST_F(Consent, TimestampLocationAndAnalyticsId) {
  // Mode 4 starts no lookup, so the location record is still in its initial state.
  auto* d = start(4);
  const QJsonObject empty = d->locationJson();
  EXPECT_EQ(empty.size(), 9);
  // The default of -1 tells a real 0 from a missing or non-numeric entry, which would read as -1.
  EXPECT_EQ(empty["latitude"].toDouble(-1), 0.0);
  EXPECT_EQ(empty["longitude"].toDouble(-1), 0.0);
  for (const char* k :
       {"country_code", "region_code", "postal_code", "dma_code", "location_source", "city_name", "accuracy"})
    EXPECT_EQ(empty[k], QJsonValue(QString())) << k;
  EXPECT_EQ(d->mpid(), QString(254, QLatin1Char('?')));  // no Privacy key: the preset stays

  QSignalSpy spy(d, &DataMiningMgr::dataSharingEnabledChanged);
  d->setDataSharingEnabled(true);
  const QString stamp = d->dataSharingEnabledTimestamp();
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(stamp).hasMatch())
      << stamp.toStdString();
  d->setDataSharingEnabled(true);
  d->setDataSharingEnabled(false);
  EXPECT_EQ(d->dataSharingEnabledTimestamp(), stamp);
  // Three calls give two signals: off to on, on again without a change, then on to off. Neither
  // later call alters the time stamp.
  EXPECT_EQ(spy.count(), 2);
  DataMiningMgr::destroy();
  InstallationController::destroy();

  RegistrySettings privacy(QLatin1String(kPrivacy), RegistrySettings::Registry64Format);
  privacy.setValue(QStringLiteral("mpid"), QStringLiteral("abc"));
  // A stored number comes back as its decimal digits, not converted to the date form that
  // setDataSharingEnabled writes.
  privacy.setValue(QStringLiteral("DataSharingEnabledTimestamp"), 1714555800000LL);
  d = start(4);
  EXPECT_EQ(d->mpid(), "abc");
  EXPECT_EQ(d->dataSharingEnabledTimestamp(), "1714555800000");
}

TEST_F(Consent, MachineIdentityOnceFromTheSystemFoldersPowerShell) {
  DataMiningMgr::setInterfaceSource([] {
    return QList<NetworkInterfaceFacts>{{true, "00:00:00:00:00:00"}, {false, "AA:BB:CC:DD:EE:FF"}};
  });
  auto* d = start(4);
  EXPECT_EQ(d->deviceId(), "80d65ba0eec8cd9577f8aad4fbb8f19a");  // md5sum of "AA:BB:CC:DD:EE:FFSECOND0002"
  EXPECT_EQ(d->deviceId(), "80d65ba0eec8cd9577f8aad4fbb8f19a");
  const auto runs = sim::StandInJournal::runs(m_->stateDir(), "powershell");
  // Two calls of deviceId led to one PowerShell run, so the id is kept after the first. That is
  // why the fault below needs a new manager to show.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  DataMiningMgr::destroy();
  InstallationController::destroy();

  // PowerShell now fails to start, so the serial is missing and the hash covers the address alone.
  sim::addStandInFault(m_->stateDir(), {"powershell", sim::StandInFault::Kind::NoStart, 0, 2, -1});
  d = start(4);
  EXPECT_EQ(d->deviceId(), "6393cfc4ab6d416690b21278957aeab2");  // md5sum of "AA:BB:CC:DD:EE:FF"
}

// The choice goes by the loopback flag, not by whether an address is present. In "first card
// without address" the empty one is taken and AA:BB:CC:DD:EE:FF is passed over, leaving the hash
// of SECOND0002 alone.
TEST_F(Consent, MachineIdentityTakesTheFirstInterfaceThatIsNoLoopback) {
  const struct {
    const char* name;
    QList<NetworkInterfaceFacts> interfaces;
    const char* address;
  } cases[] = {
      {"loopback first", {{true, "00:00:00:00:00:00"}, {false, "11:22:33:44:55:66"}}, "11:22:33:44:55:66"},
      {"two cards", {{false, "11:22:33:44:55:66"}, {false, "AA:BB:CC:DD:EE:FF"}}, "11:22:33:44:55:66"},
      {"first card without address", {{true, "00:00:00:00:00:00"}, {false, ""}, {false, "AA:BB:CC:DD:EE:FF"}}, ""},
      {"only the loopback", {{true, "00:00:00:00:00:00"}}, ""},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataMiningMgr::setInterfaceSource([&] { return c.interfaces; });
    auto* d = start(4);
    const QByteArray expected =
        QCryptographicHash::hash(QByteArray(c.address) + "SECOND0002", QCryptographicHash::Md5).toHex();
    EXPECT_EQ(d->deviceId(), QString::fromLatin1(expected));
    DataMiningMgr::destroy();
    InstallationController::destroy();
  }
}

// The fixture fixes the kernel version at 10.0.19045, so the 19043 row proves that the number
// comes from the listing. The row cut to 3 lines expects an empty text, not a fallback to the
// kernel's 19045.
TEST_F(Consent, BuildNumberFromTheSystemListing) {
  const struct {
    uint32_t build;
    int lines;
    const char* expected;
  } cases[] = {{19043, -1, "19043"}, {19045, -1, "19045"}, {19045, 3, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    sim::modifyDesktop(m_->stateDir(), [&](sim::Desktop& s) {
      s.windowsBuild = c.build;
      s.systeminfoLines = c.lines;
    });
    auto* d = start(4);
    // The listing is read here, so this call must come before osBuildNumber is checked.
    d->systemInfo();
    EXPECT_EQ(d->osBuildNumber(), c.expected);
    DataMiningMgr::destroy();
    InstallationController::destroy();
  }
}
