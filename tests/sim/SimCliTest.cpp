// The machine tool qsten2-sim as a user reads it after the program changed the machine: the
// firmware each drive runs and what each partition is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "TestMachine.h"
#include "sim/Drive.h"
#include "sim/MachineBuilder.h"
#include "sim/NvmeController.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// What the tool prints for the machine in `stateDir`.
std::string toolOutput(const std::filesystem::path& stateDir) {
  const std::string command = "QSTEN2_MACHINE='" + stateDir.string() + "' '" QSTEN2_SIM_TOOL "'";
  FILE* tool = popen(command.c_str(), "r");
  EXPECT_NE(tool, nullptr) << command;
  if (!tool) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, tool)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(tool), 0) << out;
  return out;
}

// The printed line that contains `what`, or empty.
std::string lineWith(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return {};
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

}  // namespace

// A firmware placed to run from the next reset, as the program's update leaves it: the drive runs
// it once the machine is opened again, and the tool prints that one, as the program shows it when
// it starts again.
TEST(SimCli, PrintsTheFirmwareADriveRunsAfterAnUpdateThatWaitedForAReset) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::nvmeSsd(1))); });
  sim::NvmeController& nvme = *m->drive(1)->nvme();
  std::vector<uint8_t> image = sim::makeFirmwareImage("VN7R3C01", 8192);
  for (size_t at = 0; at < image.size(); at += 4096) {
    std::vector<uint8_t> piece(image.begin() + static_cast<long>(at),
                               image.begin() + static_cast<long>(std::min(image.size(), at + 4096)));
    sim::NvmeCommand download;
    download.cdw0 = sim::nvme::kOpFirmwareDownload;
    download.cdw10 = uint32_t(piece.size() / 4 - 1);
    download.cdw11 = uint32_t(at / 4);
    ASSERT_TRUE(nvme.admin(download, piece).ok());
  }
  sim::NvmeCommand commit;
  commit.cdw0 = sim::nvme::kOpFirmwareCommit;
  commit.cdw10 = 3 | 1 << 3;  // slot 3, activated at the next reset
  std::vector<uint8_t> none;
  ASSERT_TRUE(nvme.admin(commit, none).ok());
  ASSERT_EQ(nvme.firmwareRevision(), "VN7R2B11") << "the update waits for a reset";
  ASSERT_TRUE(m->save());

  const std::string drive = lineWith(toolOutput(m->stateDir()), "PhysicalDrive1");
  EXPECT_NE(drive.find("firmware VN7R3C01"), std::string::npos) << drive;
}

// Windows' recovery partition carries the name setup gave it; the tool names it by its kind.
TEST(SimCli, NamesEachPartitionOfAWindowsDiskByItsKind) {
  const uint64_t bytes = 2ull << 30;  // sparse: only the tables are written
  ScopedMachine m([&](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataSystemSsd(0), bytes));
    b.withLayout(0, sim::presets::windowsGptLayout(bytes / 512));
  });
  const std::string out = toolOutput(m->stateDir());
  const struct {
    const char* partition;
    const char* kind;
  } rows[] = {
      {"partition 1  ", "EFI system partition"},
      {"partition 2  ", "Microsoft reserved partition"},
      {"partition 3  ", "Basic data partition"},
      {"partition 4  ", "Recovery partition"},
  };
  for (const auto& r : rows) {
    EXPECT_NE(lineWith(out, r.partition).find(std::string(r.partition) + r.kind), std::string::npos) << out;
  }
  EXPECT_NE(lineWith(out, "PhysicalDrive0").find("firmware VS5R1A04"), std::string::npos) << out;
}

// The tool takes no arguments: any of them is refused with the usage line before a machine is
// opened, so that no default machine is made in the user's home by a mistyped call.
TEST(SimCli, RefusesArgumentsAndCreatesNothing) {
  testsupport::TempDir home;
  for (const char* argument : {"--help", "-h", "PhysicalDrive0", ""}) {
    SCOPED_TRACE(argument);
    const std::string command = "unset QSTEN2_MACHINE; HOME='" + home.path().string() + "' XDG_DATA_HOME='" +
                                home.path().string() + "/data' '" QSTEN2_SIM_TOOL "' '" + argument + "' 2>&1";
    FILE* tool = popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr) << command;
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, tool)) > 0;) out.append(buffer, n);
    const int status = pclose(tool);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    EXPECT_NE(out.find(std::string("qsten2-sim: unknown argument \"") + argument + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("usage: qsten2-sim\n"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "the refused call made files in " << home.path();
  }
}
