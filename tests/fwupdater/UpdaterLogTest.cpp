// The run log: its file name from the MAC text and one reading of the time, the header, stamped
// lines with CR LF, "END", the fail block with the result codes' keys, a second run in the same
// second, and a log that cannot be written.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "UpdaterTestSupport.h"
#include "W35FWUpdater.h"

using namespace fwtest;

namespace {

// A file that can't be opened reads as empty, the same as an empty one. The open leaves out
// QIODevice::Text, so CR LF reaches the comparisons as written on each platform.
QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QByteArray kStars(60, '*');

// Each test starts from one fixed local time, because both the log's file name and its stamps
// depend on the clock. Waits inside the updater move that clock on, so a test needing the same
// name again must set the time again.
class UpdaterLog : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    platform::setLocalTime(2024, 4, 3, 9, 5, 7);
  }
  // A run that stops at its console check, after the log's header and before any device.
  static int consoleRun(W35FWUpdater& u, const char* drive = "3") {
    // UpdateFw gets a writable array instead of the literal; text longer than 15 characters would
    // be cut.
    char number[16];
    std::snprintf(number, sizeof number, "%s", drive);
    return u.UpdateFw(nullptr, nullptr, nullptr, number, 1, nullptr);
  }
};

}  // namespace

TEST_F(UpdaterLog, TheRunsFileIsNamedByTheMacAndTheTimeAndStartsWithTheHeader) {
  W35FWUpdater u;
  const uint64_t before = now();
  EXPECT_EQ(consoleRun(u), GlobalInfo::_CONSOLE_SETTING_FAIL);
  // Five passes of 300 ms look for an older file.
  EXPECT_EQ(now() - before, 1500u);
  const QString path = "./MP_Log/F1/001122AABBCC/2024-04- 3-09-05-07_.txt";
  EXPECT_EQ(u.logFilePath(), path);
  EXPECT_EQ(u.macText(), "001122AABBCC");
  // The clock ran on through the passes: the stamps read 09:05:08.
  EXPECT_EQ(contents(path), kStars + "\r\n" +
                                "Day: (03 \\ 04 \\ 2024) Time: (09:05:07)  DrivePath:3 \r\n" + kStars + "\r\n" +
                                "[09:05:08] [ Fail Info ]\r\n"
                                "[09:05:08]          Error Code : 0x29\r\n"
                                "[09:05:08]          Error Message : _CONSOLE_SETTING_FAIL\r\n"
                                "[09:05:08] [ /Fail Info ]\r\n");
  EXPECT_TRUE(debug.has("~~~~~~~[ Fail Info ]"));
  EXPECT_TRUE(debug.has("!!!!~~~~~~~~~~~~~~~~~UpdateFw Start"));
}

// With no Ethernet entry the MAC text is empty, which leaves the two slashes in the expected path;
// a loopback or Wi-Fi address is not taken in its place.
TEST_F(UpdaterLog, WithoutAnEthernetInterfaceTheFileLiesInTheLogFolder) {
  struct Case {
    const char* name;
    QList<fwupdater::NetworkInterfaceEntry> interfaces;
    QString path;
  };
  const Case cases[] = {
      {"none", {}, "./MP_Log/F1//2024-04- 3-09-05-07_.txt"},
      {"only others",
       {{QNetworkInterface::Loopback, "00:00:00:00:00:00"}, {QNetworkInterface::Wifi, "66:77:88:99:AA:BB"}},
       "./MP_Log/F1//2024-04- 3-09-05-07_.txt"},
      {"the first Ethernet", oneEthernet(), "./MP_Log/F1/001122AABBCC/2024-04- 3-09-05-07_.txt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clearing the folder lets the entry count below see this case alone: one log file, or one MAC
    // folder.
    QDir("MP_Log").removeRecursively();
    // The previous case's InitLog used up 1500 ms, so without this the next name would carry a
    // later second.
    platform::setLocalTime(2024, 4, 3, 9, 5, 7);
    fwupdater::setNetworkInterfaceSource([&] { return k.interfaces; });
    W35FWUpdater u;
    EXPECT_TRUE(u.InitLog());
    EXPECT_EQ(u.logFilePath(), k.path);
    EXPECT_TRUE(contents(k.path).startsWith(kStars + "\r\n"));
    EXPECT_EQ(QDir("MP_Log/F1").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
  }
}

// "END" is matched by exact case. With a stamp it is written as "End", without one as it stands,
// and neither gets CR LF; "End" passed in is an ordinary line.
TEST_F(UpdaterLog, LinesAreStampedAndEndInCrLfButEndHasNoLineEnd) {
  struct Case {
    const char* name;
    QString message;
    bool stamp;
    QByteArray written;
  };
  const Case cases[] = {
      {"stamped", "step one", true, "[09:05:08] step one\r\n"},
      {"plain", "step two", false, "step two\r\n"},
      {"empty", "", true, "[09:05:08] \r\n"},
      {"END stamped", "END", true, "[09:05:08] End"},
      {"END plain", "END", false, "END"},
      {"end in other case", "End", true, "[09:05:08] End\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    platform::setLocalTime(2024, 4, 3, 9, 5, 7);
    W35FWUpdater u;
    ASSERT_TRUE(u.InitLog());
    // The header is read before the call, so the comparison shows exactly what Log appended.
    const QByteArray header = contents(u.logFilePath());
    debug.clear();
    EXPECT_TRUE(u.Log(k.message, k.stamp));
    EXPECT_EQ(contents(u.logFilePath()), header + k.written);
    // The debug output gets the message as passed, without the stamp and with "END" unchanged.
    EXPECT_EQ(debug.lines(), QStringList{"~~~~~~~" + k.message});
  }
}

TEST_F(UpdaterLog, TheCommandObjectsTextsReachTheLogThroughTheSlot) {
  W35FWUpdater u;
  ASSERT_TRUE(u.InitLog());
  const QByteArray header = contents(u.logFilePath());
  USBSCSI7871 c;
  // Both objects live in this thread, so the default connection calls the slot directly and the
  // line is in the file when outputInfo returns.
  QObject::connect(&c, &USBSCSI7871::emitLog, &u, &W35FWUpdater::slot_Log);
  c.outputInfo("from the command object");
  EXPECT_EQ(contents(u.logFilePath()), header + "[09:05:08] from the command object\r\n");
}

// The code is printed as unsigned lower-case hex without padding: 40 gives 0x28 and 0xFFFFFFFF
// gives 0xffffffff. A code without a key, such as 0 or 62, still gets its message line, with
// nothing after the colon.
TEST_F(UpdaterLog, TheFailBlockNamesTheCodeAndItsKey) {
  struct Case {
    unsigned code;
    const char* hex;
    const char* key;
  };
  const Case cases[] = {
      {0x1e, "0x1e", "_CSV_NOT_EXIST"}, {0, "0x0", ""},           {1, "0x1", "_NOT_FW_MODE"},
      {40, "0x28", "_OPEN_HANDLE_FAIL"}, {61, "0x3d", "_INQUIRY_FAIL"}, {62, "0x3e", ""},
      {0xFFFFFFFFu, "0xffffffff", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    platform::setLocalTime(2024, 4, 3, 9, 5, 7);
    W35FWUpdater u;
    ASSERT_TRUE(u.InitLog());
    const QByteArray header = contents(u.logFilePath());
    debug.clear();
    u.Error_Log(k.code);
    EXPECT_EQ(contents(u.logFilePath()), header + "[09:05:08] [ Fail Info ]\r\n" +
                                             "[09:05:08]          Error Code : " + k.hex + "\r\n" +
                                             "[09:05:08]          Error Message : " + k.key + "\r\n" +
                                             "[09:05:08] [ /Fail Info ]\r\n");
    EXPECT_EQ(debug.lines(), (QStringList{"~~~~~~~[ Fail Info ]", QString("~~~~~~~         Error Code : ") + k.hex,
                                          QString("~~~~~~~         Error Message : ") + k.key,
                                          "~~~~~~~[ /Fail Info ]"}));
  }
}

TEST_F(UpdaterLog, TheKeysOfTheRunningModes) {
  const char* keys[] = {"get_running_mode_fail", "fw_not_support", "BOOTCODE_MODE",  "BURNER_MODE",
                        "FW_MODE",               "RDT_MODE",       "FW_BURNER_MODE", "RMA_BURNER_MODE"};
  // The position in the array is the mode's value, so the order of the keys matters: 4 must give
  // FW_MODE. The first value past the end, 8, gives an empty text.
  for (int mode = 0; mode < 8; ++mode) EXPECT_EQ(runningModeKey(mode), keys[mode]);
  EXPECT_EQ(runningModeKey(8), "");
}

TEST_F(UpdaterLog, ASecondRunInTheSameSecondRemovesTheFirstRunsFile) {
  W35FWUpdater first;
  ASSERT_TRUE(first.InitLog());
  first.Log("first run", true);
  first.Log("END", true);
  // The first InitLog moved the clock on; setting it back makes the second run arrive at the same
  // file name.
  platform::setLocalTime(2024, 4, 3, 9, 5, 7);
  W35FWUpdater second;
  const uint64_t before = now();
  ASSERT_TRUE(second.InitLog());
  // Removed in the five passes: no try to open it was needed.
  EXPECT_EQ(now() - before, 1500u);
  // Without equal paths the checks below would pass on a separate file and prove nothing about the
  // removal.
  ASSERT_EQ(second.logFilePath(), first.logFilePath());
  const QByteArray text = contents(second.logFilePath());
  EXPECT_FALSE(text.contains("first run"));
  EXPECT_EQ(text.count("Day: ("), 1);
  EXPECT_TRUE(text.startsWith(kStars + "\r\n"));
}

TEST_F(UpdaterLog, ALogThatCannotBeWrittenLosesItsLinesAndTheRunGoesOn) {
  // Nothing named yet: the debug output alone.
  {
    W35FWUpdater u;
    EXPECT_FALSE(u.Log("before the log", true));
    EXPECT_TRUE(debug.has("~~~~~~~before the log"));
  }
  // A folder in the place of the file: it cannot be removed nor opened.
  const QString path = "./MP_Log/F1/001122AABBCC/2024-04- 3-09-05-07_.txt";
  // mkpath makes a directory of the last part too, so the log's own name is taken by a folder.
  ASSERT_TRUE(QDir().mkpath(path));
  W35FWUpdater u;
  const uint64_t before = now();
  EXPECT_FALSE(u.InitLog());
  // Twice the usual 1500 ms: the removal passes run out first, then the failed opening takes as
  // long again.
  EXPECT_EQ(now() - before, 3000u);
  EXPECT_TRUE(debug.has("~~~~~~~Cannnot Remove Log"));
  EXPECT_FALSE(u.Log("lost", true));
  EXPECT_TRUE(debug.has("~~~~~~~lost"));
  EXPECT_TRUE(QFileInfo(path).isDir());

  // Back to the second whose name the folder holds, so this run's log fails too. The result is
  // still the console check's code, not one for the log.
  platform::setLocalTime(2024, 4, 3, 9, 5, 7);
  W35FWUpdater run;
  EXPECT_EQ(consoleRun(run), GlobalInfo::_CONSOLE_SETTING_FAIL);
  EXPECT_TRUE(debug.has("~~~~~~~         Error Message : _CONSOLE_SETTING_FAIL"));
}
