// The machine's state folder under several threads and processes, and with bad contents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunProgram.h"
#include "TestMachine.h"
#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "sim/AtaDevice.h"
#include "sim/DescriptionHold.h"
#include "sim/FileStamp.h"
#include "sim/Machine.h"
#include "sim/Wmi.h"

namespace fs = std::filesystem;

namespace {

// SMART EXECUTE OFF-LINE IMMEDIATE through ATA pass-through: 1 starts a short self-test, 7Fh
// aborts it (which the drive writes into its self-test log, a state the machine saves).
uint32_t smartOffline(sim::Drive& d, uint8_t subcommand) {
  ATA_PASS_THROUGH_EX apt{};
  apt.Length = sizeof(apt);
  apt.TimeOutValue = 10;
  const uint8_t regs[8] = {0xD4, 0, subcommand, 0x4F, 0xC2, 0xA0, 0xB0, 0};
  std::memcpy(apt.CurrentTaskFile, regs, 8);
  ATA_PASS_THROUGH_EX out{};
  uint32_t returned = 0;
  return d.deviceIoControl(IOCTL_ATA_PASS_THROUGH, &apt, sizeof(apt), &out, sizeof(out), returned);
}

// Starts and aborts `rounds` self-tests: each abort adds one descriptor to the drive's log.
void selfTestRounds(sim::Drive& d, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    EXPECT_EQ(smartOffline(d, 1), ERROR_SUCCESS);
    EXPECT_EQ(smartOffline(d, 0x7F), ERROR_SUCCESS);
  }
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<sim::MachineBuilder> twoSataDrives(const fs::path& dir) {
  auto b = std::make_unique<sim::MachineBuilder>(dir);
  b->addDrive(testsupport::small(sim::presets::sataSystemSsd(0)));
  b->addDrive(testsupport::small(sim::presets::sataSystemSsd(1)));
  return b;
}

// Runs `fn` in a child process, whose exit status is what `fn` returns.
template <class Fn>
pid_t spawn(Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return pid;
}

bool succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(SimMachine, ConcurrentSelfTestsOnTwoDrivesWithSavesAndWmiQueries) {
  testsupport::TempDir dir;
  auto m = twoSataDrives(dir.path() / "m")->build();
  ASSERT_TRUE(m);
  constexpr int kRounds = 20;
  std::atomic<bool> done{false};
  std::thread first([&] { selfTestRounds(*m->drive(0), kRounds); });
  std::thread second([&] { selfTestRounds(*m->drive(1), kRounds); });
  // A whole save and the WMI tables read what the two requests write.
  std::thread reader([&] {
    while (!done.load()) {
      EXPECT_TRUE(m->save());
      const auto ns = sim::wmiNamespace(*m, "root\\cimv2");
      EXPECT_TRUE(ns && !ns->objects.empty());
    }
  });
  first.join();
  second.join();
  done = true;
  reader.join();

  auto again = sim::Machine::open(dir.path() / "m");
  ASSERT_TRUE(again);
  for (uint32_t n : {0u, 1u}) {
    EXPECT_EQ(again->drive(n)->ata()->config().selfTestLog.index, kRounds) << "drive " << n;
    EXPECT_EQ(again->drive(n)->ata()->config().selfTestLog.lastStatus, 0x10) << "drive " << n;
  }
}

TEST(SimMachine, ConcurrentProcessesKeepEachOthersDrivesAndReadersSeeWholeFiles) {
  testsupport::TempDir dir;
  const fs::path state = dir.path() / "m";
  ASSERT_TRUE(twoSataDrives(state)->build());
  constexpr int kRounds = 20;
  // Each writer changes its own drive only; its view of the other drive stays as it was opened.
  auto writer = [&](uint32_t number) {
    return spawn([&, number] {
      auto m = sim::Machine::open(state);
      if (!m) return 2;
      for (int i = 0; i < kRounds; ++i)
        if (smartOffline(*m->drive(number), 1) != 0 || smartOffline(*m->drive(number), 0x7F) != 0) return 3;
      return 0;
    });
  };
  const pid_t reader = spawn([&] {
    int bad = 0, reads = 0;
    while (reads < 2000) {
      const auto j = nlohmann::json::parse(readAll(state / "machine.json"), nullptr, false);
      if (j.is_discarded() || !j.contains("drives")) ++bad;
      ++reads;
    }
    return bad == 0 ? 0 : 1;
  });
  const pid_t a = writer(0);
  const pid_t b = writer(1);
  EXPECT_TRUE(succeeded(a));
  EXPECT_TRUE(succeeded(b));
  EXPECT_TRUE(succeeded(reader)) << "a reader saw a half-written machine.json";

  auto m = sim::Machine::open(state);
  ASSERT_TRUE(m);
  for (uint32_t n : {0u, 1u})
    EXPECT_EQ(m->drive(n)->ata()->config().selfTestLog.index, kRounds) << "drive " << n << " lost saves";
  // No writer's temporary file is left beside the description.
  for (const auto& e : fs::directory_iterator(state)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A held description keeps this process's saves in memory: the file stays as it was until one write
// at the flush, the end of the hold, a child's start or the machine's end, which carries them all.
TEST(SimMachine, HeldSavesAreWrittenOnceWhereTheyMustBe) {
  const struct {
    const char* what;
    std::function<void(std::shared_ptr<sim::Machine>&)> write;
  } cases[] = {
      {"flush", [](std::shared_ptr<sim::Machine>& m) { EXPECT_TRUE(sim::flushDescription(*m)); }},
      {"end of the hold", [](std::shared_ptr<sim::Machine>& m) { sim::holdDescription(*m, false); }},
      {"child process",
       [](std::shared_ptr<sim::Machine>& m) {
         sim::Machine::setCurrent(m);
         const auto r = testsupport::runProgram("simprobe exit 0");
         sim::Machine::setCurrent(nullptr);
         EXPECT_TRUE(r.started);
       }},
      {"machine's end", [](std::shared_ptr<sim::Machine>& m) { m.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const fs::path state = dir.path() / "m";
    auto m = twoSataDrives(state)->build();
    ASSERT_TRUE(m);
    sim::holdDescription(*m, true);
    const std::string before = readAll(state / "machine.json");
    constexpr int kRounds = 3;
    for (uint32_t n : {0u, 1u}) selfTestRounds(*m->drive(n), kRounds);
    EXPECT_EQ(m->drive(1)->ata()->config().selfTestLog.index, kRounds) << "this process's own view";
    EXPECT_EQ(readAll(state / "machine.json"), before) << "a held save was written";
    c.write(m);
    auto again = sim::Machine::open(state);
    ASSERT_TRUE(again);
    for (uint32_t n : {0u, 1u})
      EXPECT_EQ(again->drive(n)->ata()->config().selfTestLog.index, kRounds) << "drive " << n << " lost saves";
  }
}

TEST(SimMachine, TemporaryFileOfAKilledWriterIsRemovedByTheNextSave) {
  testsupport::TempDir dir;
  auto m = twoSataDrives(dir.path() / "m")->build();
  ASSERT_TRUE(m);
  const fs::path stale = dir.path() / "m" / "machine.json.4242.0.tmp";
  std::ofstream(stale) << "{ half";
  ASSERT_TRUE(m->save());
  EXPECT_FALSE(fs::exists(stale));
}

TEST(SimMachine, BadStateIsRefusedWithAClearErrorAndNoFileChanges) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& state, nlohmann::json& description)> spoil;
    const char* error;  // a part of the reason given
  };
  const std::vector<Case> cases = {
      {"missing image", [](const fs::path& s, nlohmann::json&) { fs::remove(s / "drive1.img"); },
       "drive 1: image drive1.img is missing"},
      {"image smaller than the drive",
       [](const fs::path& s, nlohmann::json&) { fs::resize_file(s / "drive1.img", 1 << 20); },
       "drive 1: image drive1.img has 1048576 bytes where the drive has 67108864"},
      {"capacity smaller than the image",
       [](const fs::path&, nlohmann::json& j) { j["drives"][1]["capacityBytes"] = 1 << 20; },
       "drive 1: image drive1.img has 67108864 bytes where the drive has 1048576"},
      {"absolute image path", [](const fs::path&, nlohmann::json& j) { j["drives"][1]["image"] = "/tmp/other.img"; },
       "drive 1: image \"/tmp/other.img\" is not a file name inside the machine's state folder"},
      {"image above the state folder",
       [](const fs::path&, nlohmann::json& j) { j["drives"][1]["image"] = "../outside.img"; }, "is not a file name"},
      {"number too large", [](const fs::path&, nlohmann::json& j) { j["drives"][1]["maxTransferBytes"] = 1e30; },
       "field \"maxTransferBytes\": 1e+30 is not an integer"},
      {"number out of range", [](const fs::path&, nlohmann::json& j) { j["drives"][1]["srbType"] = 300; },
       "field \"srbType\": 300 is not in range"},
      {"negative number", [](const fs::path&, nlohmann::json& j) { j["drives"][1]["capacityBytes"] = -512; },
       "field \"capacityBytes\": -512 is not in range"},
      {"fraction", [](const fs::path&, nlohmann::json& j) { j["drives"][0]["number"] = 0.5; },
       "field \"number\": 0.5 is not an integer"},
      {"core section number",
       [](const fs::path&, nlohmann::json& j) { j["drives"][0]["sections"]["ata"]["sectors"] = 2.5; },
       "field \"sectors\": 2.5 is not an integer"},
      {"text where a flag belongs", [](const fs::path&, nlohmann::json& j) { j["drives"][0]["readOnly"] = "yes"; },
       "field \"readOnly\": \"yes\" is not true or false"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const fs::path state = dir.path() / "m";
    ASSERT_TRUE(twoSataDrives(state)->build()) << c.what;
    const fs::path outside = dir.path() / "outside.img";
    std::ofstream(outside) << "keep";
    auto j = nlohmann::json::parse(readAll(state / "machine.json"));
    c.spoil(state, j);
    std::ofstream(state / "machine.json", std::ios::trunc) << j.dump(2);
    const std::string description = readAll(state / "machine.json");
    const bool hadImage = fs::exists(state / "drive1.img");
    const auto imageBytes = hadImage ? fs::file_size(state / "drive1.img") : 0;

    std::string error;
    EXPECT_EQ(sim::Machine::open(state, &error), nullptr) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(readAll(state / "machine.json"), description) << c.what;
    EXPECT_EQ(fs::exists(state / "drive1.img"), hadImage) << c.what;
    if (hadImage) {
      EXPECT_EQ(fs::file_size(state / "drive1.img"), imageBytes) << c.what;
    }
    EXPECT_EQ(readAll(outside), "keep") << c.what;
  }
}

// A program that finds no usable machine says why and ends, instead of dying on an exception.
TEST(SimMachine, UnusableStateFolderEndsTheProgramWithAClearMessage) {
  testsupport::TempDir dir;
  const fs::path state = dir.path() / "m";
  ASSERT_TRUE(twoSataDrives(state)->build());
  fs::remove_all(state / "host");
  std::ofstream(state / "host") << "a file";
  const std::string isolated = std::getenv("QSTEN2_MACHINE") ? std::getenv("QSTEN2_MACHINE") : "";
  ::setenv("QSTEN2_MACHINE", state.c_str(), 1);
  sim::Machine::setCurrent(nullptr);
  EXPECT_EXIT(sim::Machine::current(), ::testing::ExitedWithCode(1),
              "qsten2: the simulated machine in .*/m cannot be used: the host folder .*host cannot be used");

  if (::geteuid() != 0) {  // root reads any folder
    fs::remove(state / "host");
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    fs::rename(state, locked / "m");
    ::chmod(locked.c_str(), 0);
    ::setenv("QSTEN2_MACHINE", (locked / "m").c_str(), 1);
    EXPECT_EXIT(sim::Machine::current(), ::testing::ExitedWithCode(1),
                "qsten2: the simulated machine in .*locked/m cannot be used: the folder cannot be read");
    ::chmod(locked.c_str(), 0755);
  }
  ::setenv("QSTEN2_MACHINE", isolated.c_str(), 1);
}

namespace {

// Waits until the description has stood unchanged longer than a look may trust its stamp for:
// from then on a write asks the file it holds open and looks up no name.
void untilTheDescriptionSettles(const fs::path& state) {
  struct stat st {};
  ASSERT_EQ(::stat((state / "machine.json").c_str(), &st), 0);
  const int64_t trustedFrom = sim::FileStamp::ns(st.st_ctim) + 150'000'000;
  for (int64_t now = sim::fileClockNow(); now < trustedFrom; now = sim::fileClockNow())
    std::this_thread::sleep_for(std::chrono::nanoseconds(trustedFrom - now));
}

}  // namespace

// A write after a quiet spell takes the description's stamp from the file it holds open; a disk
// state another process gives the drive holds from the next write however that process put it
// there: by the machine's own save (a file renamed over the description), written in place, or
// the description renamed aside and another file put under its name (the file held then keeps a
// name and the old states). A child writing through the same machine sees the change too.
TEST(SimMachine, DiskStatesAnotherProcessSetsHoldFromTheNextWriteAfterAQuietSpell) {
  enum class How { Save, InPlace, RenamedAside };
  const std::pair<const char*, How> cases[] = {
      {"the machine's save", How::Save}, {"in place", How::InPlace}, {"renamed aside", How::RenamedAside}};
  testsupport::TempDir dir;
  const fs::path state = dir.path() / "m";
  ASSERT_TRUE(twoSataDrives(state)->build());
  auto m = sim::Machine::open(state);
  ASSERT_TRUE(m);
  sim::Drive& d = *m->drive(1);
  const std::vector<uint8_t> sector(512, 0x3C);
  uint32_t at = 0;
  auto write = [&] {
    uint32_t done = 0;
    return d.write(uint64_t(at++ % 64) * 512, sector.data(), 512, done);
  };
  auto setByAnotherProcess = [&](How how, bool readOnly) {
    return succeeded(spawn([&] {
      if (how == How::Save) {
        auto other = sim::Machine::open(state);
        if (!other) return 2;
        other->drive(1)->setDiskStates(false, readOnly);
        return other->save(*other->drive(1)) ? 0 : 3;
      }
      nlohmann::json j = nlohmann::json::parse(readAll(state / "machine.json"), nullptr, false);
      if (!j.is_object()) return 4;
      for (auto& drive : j["drives"])
        if (drive["number"] == 1) drive["readOnly"] = readOnly;
      if (how == How::RenamedAside) {
        std::error_code ec;
        fs::rename(state / "machine.json", state / "machine.json.old", ec);
        if (ec) return 5;
      }
      std::ofstream(state / "machine.json", std::ios::trunc) << j.dump(2);
      return 0;
    }));
  };
  for (const auto& [what, how] : cases) {
    SCOPED_TRACE(what);
    for (const bool readOnly : {true, false}) {
      SCOPED_TRACE(readOnly);
      untilTheDescriptionSettles(state);
      // The first write reads the settled file once; the next ones trust its stamp.
      for (int i = 0; i < 3; ++i) ASSERT_EQ(write(), readOnly ? ERROR_SUCCESS : ERROR_WRITE_PROTECT);
      ASSERT_TRUE(setByAnotherProcess(how, readOnly));
      EXPECT_EQ(write(), readOnly ? ERROR_WRITE_PROTECT : ERROR_SUCCESS);
      EXPECT_TRUE(succeeded(spawn([&] { return write() == (readOnly ? ERROR_WRITE_PROTECT : ERROR_SUCCESS) ? 0 : 1; })));
      EXPECT_EQ(write(), readOnly ? ERROR_WRITE_PROTECT : ERROR_SUCCESS);
    }
  }
}
