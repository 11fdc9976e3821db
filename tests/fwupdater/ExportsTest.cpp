// The library's six exports and its data items: the deliverable's names, a client that binds it, the
// drive-number texts that must not reach drive 0, and the handles every export leaves behind.
#include <QDir>
#include <QFile>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "Exports.h"
#include "FirmwarePackage.h"
#include "GlobalInfo.h"
#include "UpdaterTestSupport.h"
#include "W35FWUpdater.h"
#include "sim/UpdaterDrives.h"

using namespace fwtest;

namespace {

using GetFWVersionFn = int (*)(int, char*, char*);
using FWUpdateFn = int (*)(char*, char*, char*, char*, char*);
using FWUpdateCmdFn = int (*)(char*, char*, char*, char*, unsigned);
using YRBFn = int (*)(char*, char*, int, char*);
using DLMCFn = int (*)(char*, char*);

// The six entry points, bound one way or another.
struct EntryPoints {
  GetFWVersionFn getFWVersion;
  FWUpdateFn fwUpdate;
  FWUpdateCmdFn fwUpdateCmd;
  YRBFn yrbGetDeviceInfo;
  DLMCFn dlmcW35, dlmcW62;
};

// The names follow the Itanium C++ mangling, for example 12 is the length of GetFWVersion, i an
// int, Pc a char* and S_ a repeat of it. A changed parameter list changes the name and breaks
// clients that bind by it. fromLibrary() picks the names by index, so the order here must stay
// that of EntryPoints.
const char* const kDecorated[6] = {"_Z12GetFWVersioniPcS_",      "_Z8FWUpdatePcS_S_S_S_", "_Z12FWUpdate_cmdPcS_S_S_j",
                                   "_Z17YRB_GetDeviceInfoPcS_iS_", "_Z8DLMC_W35PcS_",       "_Z8DLMC_W62PcS_"};

HMODULE library() {
  // The static loads the library on the first call and nothing frees it, so pointers taken from it
  // stay valid for the rest of the run.
  static HMODULE h = LoadLibraryA(W35FWUPDATER_LIBRARY);
  return h;
}

EntryPoints fromLibrary() {
  HMODULE h = library();
  EntryPoints e{};
  // A name the library lacks gives a null pointer, which is stored as it is. The binding test
  // therefore looks the six names up by themselves before it calls through this table.
  e.getFWVersion = reinterpret_cast<GetFWVersionFn>(GetProcAddress(h, kDecorated[0]));
  e.fwUpdate = reinterpret_cast<FWUpdateFn>(GetProcAddress(h, kDecorated[1]));
  e.fwUpdateCmd = reinterpret_cast<FWUpdateCmdFn>(GetProcAddress(h, kDecorated[2]));
  e.yrbGetDeviceInfo = reinterpret_cast<YRBFn>(GetProcAddress(h, kDecorated[3]));
  e.dlmcW35 = reinterpret_cast<DLMCFn>(GetProcAddress(h, kDecorated[4]));
  e.dlmcW62 = reinterpret_cast<DLMCFn>(GetProcAddress(h, kDecorated[5]));
  return e;
}

// The same six functions as linked into the test program, in the member order of EntryPoints, so a
// test can run one list of calls against both bindings.
EntryPoints linked() {
  return {&GetFWVersion, &FWUpdate, &FWUpdate_cmd, &YRB_GetDeviceInfo, &DLMC_W35, &DLMC_W62};
}

// One call of each export on drive number `drive` (power tower `tower` for FWUpdate).
struct Call {
  // Also the key into the table of expected results in the handle test, so a renamed call must be
  // renamed there too.
  const char* name;
  std::function<int(const EntryPoints&, char* drive, char* tower)> run;
};

std::vector<Call> calls() {
  // Static because the exports take writable char* texts and the lambdas below outlive this
  // function. The lambdas name the arrays without capturing them.
  static char path[] = "firmware.bin";
  static char burner[] = "burner.bin";
  static char csv[] = "flash.csv";
  return {
      {"GetFWVersion",
       [](const EntryPoints& e, char* d, char*) {
         std::vector<char> version(4096, 0x11);
         return e.getFWVersion(1, version.data(), d);
       }},
      {"FWUpdate", [](const EntryPoints& e, char* d, char* t) { return e.fwUpdate(path, burner, csv, d, t); }},
      {"FWUpdate_cmd", [](const EntryPoints& e, char* d, char*) { return e.fwUpdateCmd(path, burner, csv, d, 0); }},
      {"YRB_GetDeviceInfo",
       [](const EntryPoints& e, char* d, char*) {
         char info[20] = {};
         return e.yrbGetDeviceInfo(d, burner, 0, info);
       }},
      {"DLMC_W35", [](const EntryPoints& e, char* d, char*) { return e.dlmcW35(d, path); }},
      {"DLMC_W62", [](const EntryPoints& e, char* d, char*) { return e.dlmcW62(d, path); }},
  };
}

class Exports : public UpdaterTest {
 protected:
  // The W35 drive as drive 0, the one a text that is no number would reach, and a power tower.
  void SetUp() override {
    UpdaterTest::SetUp();
    // The position in this list is the drive number: journal(0) belongs to the W35 drive and
    // journal(1) to the tower.
    build({w35(Mode::Firmware), sim::updater::presets::powerTower(1, 0)});
  }
  bool nothingSent() {
    // The third check looks at the machine's own log of pass-through requests, so a command that
    // reached neither journal still counts as sent.
    return journal(0).empty() && journal(1).empty() && (*m)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).empty();
  }
};

}  // namespace

TEST_F(Exports, AClientBindsTheSixByTheirDecoratedNames) {
  ASSERT_NE(library(), nullptr);
  for (const char* name : kDecorated) EXPECT_NE(GetProcAddress(library(), name), nullptr) << name;
  // The plain names and a member function of the updater class must not resolve: a client gets at
  // the functions by the decorated export names alone.
  for (const char* plain : {"GetFWVersion", "FWUpdate", "DLMC_W35", "_ZN12W35FWUpdater8UpdateFwEPcS0_S0_S0_jS0_"})
    EXPECT_EQ(GetProcAddress(library(), plain), nullptr) << plain;
  // The data items by their names; the code-block mark is what the firmware images carry.
  const auto* mark = reinterpret_cast<const unsigned char*>(GetProcAddress(library(), "CodeBlockMark_W351"));
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(Bytes(mark, mark + 16), Bytes(std::begin(testsupport::kCodeBlockMark), std::end(testsupport::kCodeBlockMark)));
  // The item is at least 32 bytes long, the mark and then 16 zero bytes.
  EXPECT_EQ(Bytes(mark + 16, mark + 32), Bytes(16, 0));
  for (const char* data : {"CPdata", "IDPage", "OldHMAC", "Special_For_Flash_Retry_Verify", "eD3_Rrtry"})
    EXPECT_NE(GetProcAddress(library(), data), nullptr) << data;

  // The loaded library meets the same machine.
  const EntryPoints e = fromLibrary();
  char bad[] = "x";
  // The same "x" is drive number and path, and the result is the open failure: the drive is opened
  // before the file is looked for.
  EXPECT_EQ(e.dlmcW35(bad, bad), GlobalInfo::_OPEN_HANDLE_FAIL);
  char zero[] = "0";
  std::vector<char> version(4096, 0x11);
  EXPECT_EQ(e.getFWVersion(0, version.data(), zero), 0);
}

TEST_F(Exports, EveryRetryTableHasTheTableFormat) {
  std::ifstream list(W35FWUPDATER_EXPORT_LIST);
  std::string name;
  int tables = 0;
  while (std::getline(list, name)) {
    // Function names and the four data items that are no retry tables are skipped; what is left in
    // the list is taken for a table. rfind with position 0 tests for a prefix.
    if (name.rfind("_Z", 0) == 0 || name == "CodeBlockMark_W351" || name == "CPdata" || name == "IDPage" ||
        name == "OldHMAC")
      continue;
    SCOPED_TRACE(name);
    ++tables;
    const auto* t = reinterpret_cast<const unsigned char*>(GetProcAddress(library(), name.c_str()));
    ASSERT_NE(t, nullptr);
    const unsigned steps = t[0], perStep = t[1];
    EXPECT_GE(steps, 2u);
    EXPECT_GE(perStep, 1u);
    // Step 0 is the unshifted read: zero but its last byte at most.
    for (unsigned i = 0; i + 1 < perStep; ++i) EXPECT_EQ(t[2 + i], 0);
    // Every later step shifts something.
    for (unsigned s = 1; s < steps; ++s) {
      // Two header bytes, then the steps one after another. With 4 bytes a step, step 2 starts at
      // 2 + 2 * 4 = 10.
      const unsigned char* step = t + 2 + s * perStep;
      EXPECT_TRUE(std::any_of(step, step + perStep, [](unsigned char b) { return b != 0; })) << s;
    }
  }
  // Also catches a list that could not be opened, since the loop would then check nothing and
  // pass.
  EXPECT_EQ(tables, 78);
}

TEST_F(Exports, GetFWVersionWithFlagZeroTouchesNothing) {
  const size_t handles = platform::openHandleCount();
  std::vector<char> version(4096, 0x11);
  char zero[] = "0";
  for (const EntryPoints& e : {linked(), fromLibrary()}) {
    EXPECT_EQ(e.getFWVersion(0, version.data(), zero), 0);
    // Null for both texts shows that flag 0 returns before either pointer is read.
    EXPECT_EQ(e.getFWVersion(0, nullptr, nullptr), 0);
  }
  EXPECT_EQ(version, std::vector<char>(4096, 0x11));
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(platform::openHandleCount(), handles);
  // No log folder or other file may appear either. This counts on a working directory that is
  // empty when the test starts.
  EXPECT_TRUE(QDir(".").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// A lenient parse would turn "", "x" and " " into 0 and "1x" into 1, and so reach the drive or the
// tower. The whole text has to be a decimal number.
TEST_F(Exports, ADriveNumberThatIsNoNumberOpensNothing) {
  // "7" is a number of a drive that is not there.
  for (const char* text : {"", "x", "1x", " ", "0x1", "7"}) {
    for (const Call& call : calls()) {
      SCOPED_TRACE(std::string(call.name) + " \"" + text + "\"");
      // Cleared for each call, or the fail block of the call before would satisfy the checks
      // below.
      debug.clear();
      const size_t handles = platform::openHandleCount();
      // A writable copy, since the exports take char*; data() ends with a zero byte.
      std::string number = text;
      EXPECT_EQ(call.run(linked(), number.data(), nullptr), GlobalInfo::_OPEN_HANDLE_FAIL);
      EXPECT_TRUE(debug.has("~~~~~~~[ Fail Info ]"));
      EXPECT_TRUE(debug.has("~~~~~~~         Error Code : 0x28"));
      EXPECT_TRUE(debug.has("~~~~~~~         Error Message : _OPEN_HANDLE_FAIL"));
      EXPECT_TRUE(nothingSent());
      EXPECT_EQ(platform::openHandleCount(), handles);
    }
  }
  // A null text too.
  EXPECT_EQ(DLMC_W35(nullptr, nullptr), GlobalInfo::_OPEN_HANDLE_FAIL);
}

TEST_F(Exports, APowerTowerTextThatIsNoNumberSendsNothing) {
  for (const char* tower : {"x", "1x", "8"}) {
    SCOPED_TRACE(tower);
    debug.clear();
    // The check below expects exactly one log file, so the log of the round before has to go.
    QDir("MP_Log").removeRecursively();
    char drive[] = "0";
    std::string t = tower;
    char firmware[] = "firmware.bin";
    // The burner file does not exist either, yet the result is the open failure. The tower is
    // opened before the files are looked for, and before a command goes to drive 0.
    EXPECT_EQ(FWUpdate(firmware, firmware, firmware, drive, t.data()), GlobalInfo::_OPEN_HANDLE_FAIL);
    EXPECT_TRUE(nothingSent());
    EXPECT_TRUE(debug.has("~~~~~~~         Error Code : 0x28"));
    // The run's log holds the fail block.
    const QStringList runs = QDir("MP_Log/F1/001122AABBCC").entryList(QDir::Files);
    // Asserted because the next line reads runs[0].
    ASSERT_EQ(runs.size(), 1);
    QFile log("MP_Log/F1/001122AABBCC/" + runs[0]);
    // Opened without text mode, so the check below sees the line end as the \r\n that was written.
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("Error Message : _OPEN_HANDLE_FAIL\r\n"));
  }
}

TEST_F(Exports, AnEmptyPowerTowerTextSkipsTheTower) {
  // FWUpdate must leave this text unwritten, as the second case is a string literal.
  for (char* tower : {static_cast<char*>(nullptr), const_cast<char*>("")}) {
    char drive[] = "0";
    char firmware[] = "firmware.bin";
    // The run gets past the tower, talks to the drive and ends at the missing burner file, so
    // journal(0) holds commands while journal(1) stays empty.
    EXPECT_EQ(FWUpdate(firmware, firmware, firmware, drive, tower), GlobalInfo::_BURNER_NOT_EXIST);
    EXPECT_TRUE(journal(1).empty());
    EXPECT_FALSE(journal(0).empty());
  }
}

TEST_F(Exports, EveryExportLeavesTheHandlesAsItFoundThem) {
  char drive[] = "0";
  char tower[] = "1";
  // None of the files exists.
  const std::map<std::string, int> expected = {{"GetFWVersion", 0},
                                               {"FWUpdate", GlobalInfo::_BURNER_NOT_EXIST},
                                               {"FWUpdate_cmd", GlobalInfo::_BURNER_NOT_EXIST},
                                               {"YRB_GetDeviceInfo", GlobalInfo::_CSV_NOT_EXIST},
                                               {"DLMC_W35", GlobalInfo::_FW_NOT_EXIST},
                                               {"DLMC_W62", GlobalInfo::_FW_NOT_EXIST}};
  // Building this list loads the library, so the loading is over before the first handle count is
  // taken.
  for (const EntryPoints& e : {linked(), fromLibrary()}) {
    for (const Call& call : calls()) {
      SCOPED_TRACE(call.name);
      const size_t handles = platform::openHandleCount();
      // The missing files end the calls after the drive was opened, so the count below covers
      // handles that were open on an error path. GetFWVersion needs no file and returns 0.
      EXPECT_EQ(call.run(e, drive, tower), expected.at(call.name));
      EXPECT_EQ(platform::openHandleCount(), handles);
    }
  }
  // The update read the running mode and logged it.
  EXPECT_TRUE(debug.has("~~~~~~~Running mode: FW_MODE"));
}
