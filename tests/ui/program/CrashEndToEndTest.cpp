// The program with its crash handler, end to end on a simulated machine: "--testCrash" ends the
// program with the division-by-zero code and leaves a report in the machine's crash store; the
// library built beside the program counts it, has the uploader post it to the local HTTPS server,
// and a later session's deinitialisation removes its archives and the report.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "LocalHttpsServer.h"
#include "MinidumpReader.h"
#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/CrashDatabase.h"
#include "sim/StandIns.h"

namespace fs = std::filesystem;

namespace {

using InitializeFn = uint32_t (*)(const char*, const char*, const char*, const char*, const char*, const char*,
                                  const char**, int64_t, uint32_t, uint32_t, uint32_t);
using CountFn = uint32_t (*)();
using DeinitializeFn = void (*)();

struct Library {
  HMODULE module = nullptr;
  InitializeFn initialize = nullptr;
  CountFn count = nullptr;
  CountFn upload = nullptr;
  DeinitializeFn deinitialize = nullptr;
  explicit Library(const fs::path& file) {
    module = LoadLibraryA(file.c_str());
    if (!module) return;
    initialize = reinterpret_cast<InitializeFn>(GetProcAddress(module, "FKAInitialize"));
    count = reinterpret_cast<CountFn>(GetProcAddress(module, "FKAGetLocallyStoredCrashesCount"));
    upload = reinterpret_cast<CountFn>(GetProcAddress(module, "FKAUploadLocallyStoredCrashes"));
    deinitialize = reinterpret_cast<DeinitializeFn>(GetProcAddress(module, "FKADeinitialize"));
  }
  bool complete() const { return initialize && count && upload && deinitialize; }
  uint32_t start(const std::string& server) const {
    return initialize(server.c_str(), "5d81c6b0-37fa-4e29-b1c5-08e4f7d2a6c3", "", "Velmora SSD Quillstone 2.0", "2.0.1",
                      "C:\\Velmora\\SSDLOGO.PNG", nullptr, 0, 432485, 1, 0);
  }
};

class CrashEndToEnd : public ::testing::Test {
 protected:
  fs::path store() const { return fs::path(platform::getEnv("LOCALAPPDATA").value()) / "Velmora" / "CrashData"; }
  fs::path archives() const { return fs::path(platform::getEnv("TEMP").value()) / "Velmora" / "CrashData"; }

  testsupport::ScopedMachine machine_{[](sim::MachineBuilder&) {}};
  sim::LocalHttpsServer server_;
  testsupport::TempDir other_;
};

}  // namespace

TEST_F(CrashEndToEnd, TheTestCrashLandsInTheStoreAndTheLibraryUploadsAndRemovesIt) {
  ASSERT_TRUE(server_.error().isEmpty()) << server_.error().toStdString();
  platform::machine();  // the machine's folders in this process's environment, as the program's
  const fs::path programFolder = fs::path(QSTEN2_PROGRAM).parent_path();
  for (const char* file : {"Faultkeep.dll", "crashpad_handler.exe", "Faultpost.exe"})
    ASSERT_TRUE(fs::exists(programFolder / file)) << file << " beside the program";

  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QSTEN2_MACHINE", QString::fromStdString(machine_->stateDir().string()));
  env.insert("QT_QPA_PLATFORM", "xcb");
  // The process ends on purpose: leak detection has nothing to say about it.
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QSTEN2_PROGRAM, {"--testCrash"});
  ASSERT_TRUE(program.waitForStarted(60000));
  const int pid = static_cast<int>(program.processId());
  ASSERT_TRUE(program.waitForFinished(120000));
  ASSERT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(sim::windowsExitCode(machine_->stateDir(), pid, program.exitCode()), 0xC0000094u);
  // The program wrote no log: it ended before the log writer.
  EXPECT_TRUE(sim::StandInJournal::runs(machine_->stateDir(), "faultpost").empty());

  auto db = sim::CrashDatabase::open(store(), false);
  ASSERT_TRUE(db) << store();
  auto pending = db->pending();
  ASSERT_EQ(pending.size(), 1u);
  const auto& meta = pending[0].metadata;
  EXPECT_EQ(meta["exception"]["code"], 0xC0000094u);
  EXPECT_EQ(meta["annotations"]["applicationName"], "Velmora SSD Quillstone 2.0");
  EXPECT_EQ(meta["annotations"]["version"], "2.0.131");  // the program's own version
  EXPECT_EQ(meta["annotations"]["userId"], "");
  EXPECT_EQ(meta["annotations"]["dumpFlag"], "432485");
  EXPECT_EQ(meta["annotations"]["errorMessage"], "true");
  EXPECT_EQ(meta["annotations"]["serverUrl"], "https://crashreports.velmora.com/");
  EXPECT_EQ(meta["annotations"]["iconPath"], (programFolder / "SSDLOGO.PNG").string());
  std::string error;
  const auto dump = testsupport::readMinidumpFile(pending[0].dumpFile, &error);
  ASSERT_TRUE(dump) << error;
  ASSERT_TRUE(dump->hasException);
  EXPECT_EQ(dump->exceptionCode, 0xC0000094u);
  const std::string uuid = pending[0].uuid;

  // The library beside the program counts the report and has the uploader post it.
  const fs::path ca = other_.path() / "ca.pem";
  std::ofstream(ca) << server_.caCertificate().toPem().toStdString();
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  Library library(programFolder / "Faultkeep.dll");
  ASSERT_TRUE(library.complete());
  server_.serve("/crash/", sim::LocalHttpsServer::Reply(200, "{}"));
  const std::string address = server_.url("/crash/").toString().toStdString();
  ASSERT_EQ(library.start(address), 1u);
  EXPECT_EQ(library.count(), 1u);
  ASSERT_EQ(library.upload(), 1u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !server_.requests().isEmpty() && db->completed().size() == 1; }, 120000));
  EXPECT_EQ(server_.requests().size(), 1);
  EXPECT_EQ(server_.requests().first().path, "/crash/");
  EXPECT_EQ(library.count(), 0u);
  ASSERT_EQ(db->completed().at(0).uuid, uuid);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(archives() / (uuid + ".zip")); }, 60000));
  // A supplemental archive beside it, as a host that passes supplemental files has.
  std::ofstream(archives() / (uuid + "-supplemental.zip")) << "zip";

  // A later run: its session finds the report completed, and its deinitialisation removes both
  // archives and the report. (A second copy of the library is a second session.)
  for (const char* file : {"crashpad_handler.exe", "Faultpost.exe"}) std::ofstream(other_.path() / file) << "MZ";
  fs::copy_file(programFolder / "Faultkeep.dll", other_.path() / "Faultkeep.dll");
  Library later(other_.path() / "Faultkeep.dll");
  ASSERT_TRUE(later.complete());
  ASSERT_EQ(later.start(address), 1u);
  later.deinitialize();
  EXPECT_FALSE(fs::exists(archives() / (uuid + ".zip")));
  EXPECT_FALSE(fs::exists(archives() / (uuid + "-supplemental.zip")));
  EXPECT_TRUE(db->completed().empty());
  EXPECT_TRUE(db->pending().empty());
  ::unsetenv("SSL_CERT_FILE");
}
