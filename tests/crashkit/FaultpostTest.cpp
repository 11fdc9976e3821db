// The crash uploader stand-in: archives of the pending reports in the machine's temporary folder,
// one post per report to a loopback HTTPS server, the report completed on a 2xx answer; any other
// host refused before a connection; its faults.
#include <gtest/gtest.h>
#include <zip.h>

#include <QCoreApplication>
#include <QFile>
#include <chrono>
#include <fstream>

#include "LocalHttpsServer.h"
#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/CrashDatabase.h"
#include "sim/HeldFiles.h"
#include "sim/StandIns.h"
#include "sim/UploaderOptions.h"

namespace fs = std::filesystem;
using sim::LocalHttpsServer;

namespace {

// Qt allows one application object per process, so an existing one is reused. argc and argv are
// static because QCoreApplication keeps referring to them for its whole life.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "crashkit_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  return app ? *app : *QCoreApplication::instance();
}

// Gives the names in archive order. An archive that cannot be opened gives an empty list, which
// fails against the names the tests expect. zip_discard closes without writing anything back.
std::vector<std::string> entriesOf(const fs::path& archive) {
  std::vector<std::string> names;
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!z) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.push_back(zip_get_name(z, i, 0));
  zip_discard(z);
  return names;
}

class Faultpost : public ::testing::Test {
 protected:
  // Before the fixture's server is made: its sockets need the application's event dispatcher.
  static void SetUpTestSuite() { application(); }

  void SetUp() override {
    platform::machine();
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    // The uploader trusts the authorities of the file SSL_CERT_FILE names: the server's own.
    const fs::path ca = machine.dir() / "server-ca.pem";
    // The temporary stream closes at the end of the statement, so the certificate is complete
    // before an uploader starts.
    std::ofstream(ca) << server.caCertificate().toPem().toStdString();
    // The value is copied because setenv may invalidate the pointer getenv returned. An empty
    // savedCertFile stands for "was not set", which TearDown answers with unsetenv.
    const char* before = std::getenv("SSL_CERT_FILE");
    if (before) savedCertFile = before;
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    local = platform::getEnv("LOCALAPPDATA").value();
    temp = platform::getEnv("TEMP").value();
    // The same folder that commandLine passes as --d, so the test and the uploader process work on
    // one database.
    db = sim::CrashDatabase::open(fs::path(local) / "Velmora" / "CrashData", true);
    ASSERT_TRUE(db);
  }
  void TearDown() override {
    if (savedCertFile.empty())
      ::unsetenv("SSL_CERT_FILE");
    else
      ::setenv("SSL_CERT_FILE", savedCertFile.c_str(), 1);
  }

  // Numbers the paths from 0 and gives their count as text: one path makes "supplementalPath-0"
  // and a count of "1", none makes just a count of "0". Returns the new report's uuid; value()
  // throws if the report could not be added.
  std::string seed(const std::vector<std::string>& supplementalPaths) {
    nlohmann::json annotations = {{"format", "minidump"}, {"Platform", "Win32"}};
    for (size_t i = 0; i < supplementalPaths.size(); ++i)
      annotations["supplementalPath-" + std::to_string(i)] = supplementalPaths[i];
    annotations["supplementalPathCount"] = std::to_string(supplementalPaths.size());
    return db->addPending({{"annotations", annotations}}, {'M', 'D', 'M', 'P', 1, 2, 3, 4}).value();
  }

  std::string address(const std::string& path = "/crash") const {
    return server.url(QString::fromStdString(path)).toString().toStdString();
  }

  // The values stand unquoted although they contain blanks, so each run also depends on the
  // uploader putting them together again.
  std::string commandLine(const std::string& url) const {
    return "Faultpost.exe --t Velmora SSD Quillstone 2.0 --p C:\\Program Files\\a b\\x.png --u " + url + " --d " +
           local + "\\Velmora\\CrashData";
  }

  // Starts the uploader and lets the server work until it ends; its exit code.
  DWORD run(const std::string& line) {
    // The child inherits no handles and gets no console window.
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessA wants a command line it may write to, so the text is copied into a buffer of
    // its own.
    std::string buffer = line;
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 0xFFFFFFFF;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The wait of 0 ms only polls. The server answers from this thread's event loop, so a blocking
    // wait would leave the uploader without an answer until the deadline.
    while (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Stays if the exit code cannot be read, and differs from the 0xFFFFFFFF of a program that did
    // not start.
    DWORD code = 0xFFFFFFFE;
    GetExitCodeProcess(pi.hProcess, &code);
    // Past the deadline the uploader still runs; it is ended so that it does not outlive the test,
    // and STILL_ACTIVE is returned, which matches none of the expected codes.
    if (code == STILL_ACTIVE) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
  }

  // Archives go below TEMP, the database lies below LOCALAPPDATA; only the last two folder names
  // are the same.
  fs::path archiveFolder() const { return fs::path(temp) / "Velmora" / "CrashData"; }

  // Declared first, so the machine is there before the server and the database and goes after
  // them.
  testsupport::ScopedMachine machine{[](sim::MachineBuilder&) {}};
  LocalHttpsServer server;
  std::string savedCertFile, local, temp;
  std::unique_ptr<sim::CrashDatabase> db;
};

}  // namespace

TEST_F(Faultpost, UploadsEachPendingReportWithItsArchivesAndCompletesIt) {
  server.serve("/crash", {200, "ok"});
  // The folder behind drive C, so this file is the one the report names as
  // C:\\Velmora\\support.log.
  const fs::path log = machine->letterFolder('C') / "Velmora" / "support.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "log line";
  const std::string withFile = seed({"C:\\Velmora\\support.log"});
  // A named file that does not exist must not fail the upload; the report goes out like one
  // without extra files.
  const std::string withoutFile = seed({"C:\\Velmora\\missing.log"});
  const std::string plain = seed({});

  EXPECT_EQ(run(commandLine(address())), 0u);

  EXPECT_TRUE(db->pending().empty());
  // db was opened before the run, so the listing has to see what another process has moved since.
  ASSERT_EQ(db->completed().size(), 3u);
  for (const auto& uuid : {withFile, withoutFile, plain}) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(entriesOf(archiveFolder() / (uuid + ".zip")), (std::vector<std::string>{uuid + ".dmp", uuid + ".meta"}));
    EXPECT_EQ(fs::exists(archiveFolder() / (uuid + "-supplemental.zip")), uuid == withFile);
  }
  // The entry's name is the path's number and the file name: supplementalPath-0 gives
  // "0-support.log".
  EXPECT_EQ(entriesOf(archiveFolder() / (withFile + "-supplemental.zip")), (std::vector<std::string>{"0-support.log"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3);
  std::vector<std::string> posted;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/crash");
    EXPECT_TRUE(r.headers.value("content-type").startsWith("multipart/form-data; boundary="));
    // Recognises a report by its archive's name in the body. A body naming two reports would make
    // posted longer than three and fail the comparison below.
    for (const auto& uuid : {withFile, withoutFile, plain})
      if (r.body.contains(QByteArray::fromStdString(uuid + ".zip"))) posted.push_back(uuid);
    // Both sides are true for the report with the extra file and false for the other two, so the
    // second archive travels in the same post and in no other.
    EXPECT_EQ(r.body.contains("-supplemental.zip"), r.body.contains(QByteArray::fromStdString(withFile + ".zip")));
  }
  // The posts come in the order in which the reports were added.
  EXPECT_EQ(posted, (std::vector<std::string>{withFile, withoutFile, plain}));
}

TEST_F(Faultpost, AnAnswerOutsideTwoHundredsKeepsTheReportPending) {
  server.serve("/crash", {500, "down"});
  const std::string uuid = seed({});
  EXPECT_EQ(run(commandLine(address())), 4u);
  // One request means that a refused report is not tried again within the same run.
  EXPECT_EQ(server.requests().size(), 1);
  ASSERT_EQ(db->pending().size(), 1u);
  EXPECT_EQ(db->pending()[0].uuid, uuid);
}

TEST_F(Faultpost, AnAddressOffTheMachineIsRefusedBeforeAnyConnection) {
  server.serve("/crash", {200, "ok"});
  seed({});
  const std::string port = std::to_string(server.url("/").port());
  // Another name, another address, a name that merely begins like the loopback address, an IPv6
  // address next to ::1, a user before the host, plain http, and no scheme at all. Most use the
  // server's real port, so a connection to this machine would be noticed.
  for (const std::string& url :
       std::vector<std::string>{"https://example.com/crash", "https://10.0.0.1:" + port + "/crash",
                                "https://127.0.0.1.example.com:" + port + "/crash", "https://[::2]:" + port + "/crash",
                                "https://user@localhost:" + port + "/crash", "http://localhost:" + port + "/crash",
                                std::string("localhost:") + port}) {
    SCOPED_TRACE(url);
    // Code 3 is the refused address; a post that was tried and failed gives 4.
    EXPECT_EQ(run(commandLine(url)), 3u);
  }
  EXPECT_TRUE(server.requests().isEmpty());
  EXPECT_EQ(db->pending().size(), 1u);
  // Holds when the folder is missing or empty: the refusal comes before any archive is written.
  EXPECT_FALSE(fs::exists(archiveFolder()) && !fs::is_empty(archiveFolder()));
}

TEST_F(Faultpost, AnUntrustedServerGetsNothingAndTheReportStays) {
  // SSL_CERT_FILE still names the fixture server's authority, which did not vouch for this second
  // server.
  LocalHttpsServer untrusted(LocalHttpsServer::Trust::Untrusted);
  untrusted.serve("/crash", {200, "ok"});
  seed({});
  EXPECT_EQ(run(commandLine(untrusted.url("/crash").toString().toStdString())), 4u);
  // The handshake fails before an HTTP request is sent, so the server has none to list, even
  // though it would have answered 200.
  EXPECT_TRUE(untrusted.requests().isEmpty());
  EXPECT_EQ(db->pending().size(), 1u);
}

TEST_F(Faultpost, UnquotedValuesWithBlanksArriveWhole) {
  const auto options =
      sim::uploaderOptions("Faultpost.exe --t Velmora SSD Quillstone 2.0 --p C:\\Program Files\\a b\\x.png");
  EXPECT_EQ(options.at("t"), "Velmora SSD Quillstone 2.0");
  EXPECT_EQ(options.at("p"), "C:\\Program Files\\a b\\x.png");
  // The program's name counts as no option, and no piece of a value with blanks was taken for one.
  EXPECT_EQ(options.size(), 2u);
}

TEST_F(Faultpost, KeepingTheReportsPendingLeavesTheDatabaseAsItWas) {
  server.serve("/crash", {200, "ok"});
  const std::string uuid = seed({});
  // With this fault the uploader exits with 0 but writes no archive, posts nothing and completes
  // nothing, so the exit code alone does not prove an upload.
  sim::addStandInFault(machine->stateDir(), {"faultpost", sim::StandInFault::Kind::Ignore});
  EXPECT_EQ(run(commandLine(address())), 0u);
  ASSERT_EQ(db->pending().size(), 1u);
  EXPECT_EQ(db->pending()[0].uuid, uuid);
  EXPECT_TRUE(db->completed().empty());
  EXPECT_TRUE(server.requests().isEmpty());
  EXPECT_FALSE(fs::exists(archiveFolder() / (uuid + ".zip")));
}

TEST_F(Faultpost, HoldingTheArchiveKeepsItOpenWhileTheUploaderRuns) {
  server.serve("/crash", {200, "ok"});
  const std::string uuid = seed({});
  // For the uploader this fault means that it keeps the archive open and goes no further until it
  // is ended.
  sim::addStandInFault(machine->stateDir(), {"faultpost", sim::StandInFault::Kind::Damage});
  // Started by hand because run() returns only after the uploader has ended, and here it is
  // watched while it runs.
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string line = commandLine(address());
  ASSERT_TRUE(
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  const fs::path archive = archiveFolder() / (uuid + ".zip");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!sim::isHeld(machine->stateDir(), archive) && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(sim::isHeld(machine->stateDir(), archive));
  // A timeout after 0 ms means that the process is still running, so the hold belongs to a live
  // uploader.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The same file under its Windows name, for DeleteFileA; isHeld takes the path on the host.
  const std::string windowsArchive = temp + "\\Velmora\\CrashData\\" + uuid + ".zip";
  EXPECT_FALSE(DeleteFileA(windowsArchive.c_str()));
  // Read straight after the failed deletion, before another call can replace the error. An open
  // archive must refuse deletion with a sharing violation.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  TerminateProcess(pi.hProcess, 1);
  // TerminateProcess does not wait for the end, so the hold may only be checked after this.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_FALSE(sim::isHeld(machine->stateDir(), archive));
  // The same call that failed above works now, so the open file was what prevented it.
  EXPECT_TRUE(DeleteFileA(windowsArchive.c_str())) << GetLastError();
  // The archive is held before the post: nothing was sent, and the report is still pending.
  EXPECT_TRUE(server.requests().isEmpty());
  EXPECT_EQ(db->pending().size(), 1u);
}
