// One truth per volume: what a drive letter shows is what the volume's image holds, after raw
// writes and formats as after files written through the letter, and readers beside a writer see
// whole listings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RunProgram.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/Volume.h"
#include "sim/VolumeMirror.h"

using testsupport::runCommand;
using testsupport::runProgram;
using testsupport::ScopedMachine;

namespace {

const char* const kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// Drive 0: an NTFS volume at E: and a FAT32 volume at G:, each with a file. Drive 1: one
// partition of the NTFS partition's size, unformatted, without a letter.
ScopedMachine twoDrives() {
  return ScopedMachine([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 160ull << 20));
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), 64ull << 20));
    b.withLayout(0, {{"Data", kBasic, 2048, 65536}, {"Fat", kBasic, 0, 81920}});
    b.withLayout(1, {{"Copy", kBasic, 2048, 65536}});
    sim::VolumeSpec ntfs;
    ntfs.partitions = {{0, 1}};
    ntfs.fileSystem = "NTFS";
    ntfs.label = "Data";
    ntfs.mountPoints = {"E:\\"};
    ntfs.files = {{"docs\\a.txt", "alpha\n"}, {"docs\\old.txt", "to be renamed\n"}, {"gone.txt", "deleted\n"}};
    b.withVolume(ntfs);
    sim::VolumeSpec fat;
    fat.partitions = {{0, 2}};
    fat.fileSystem = "FAT32";
    fat.mountPoints = {"G:\\"};
    fat.files = {{"readme.txt", "fat file\n"}};
    b.withVolume(fat);
  });
}

std::string readLetterFile(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text(4096, '\0');
  DWORD got = 0;
  ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
  CloseHandle(h);
  text.resize(got);
  return text;
}

// Copies `bytes` from one disk offset to another through the physical-drive handles. A target
// that holds a mounted volume is locked first, as Windows refuses raw writes into it otherwise.
void rawCopy(uint32_t from, uint64_t fromOffset, uint32_t to, uint64_t toOffset, uint64_t bytes,
             char lockedLetter = 0) {
  HANDLE volume = INVALID_HANDLE_VALUE;
  if (lockedLetter) {
    volume = CreateFileA((std::string("\\\\.\\") + lockedLetter + ":").c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    DWORD unused = 0;
    ASSERT_TRUE(DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &unused, nullptr));
  }
  HANDLE src = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(from)).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE dst = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(to)).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(src, INVALID_HANDLE_VALUE);
  ASSERT_NE(dst, INVALID_HANDLE_VALUE);
  LARGE_INTEGER a{}, b{};
  a.QuadPart = static_cast<LONGLONG>(fromOffset);
  b.QuadPart = static_cast<LONGLONG>(toOffset);
  ASSERT_TRUE(SetFilePointerEx(src, a, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetFilePointerEx(dst, b, nullptr, FILE_BEGIN));
  std::vector<char> buf(1 << 20);
  for (uint64_t done = 0; done < bytes; done += buf.size()) {
    DWORD got = 0, put = 0;
    ASSERT_TRUE(ReadFile(src, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr));
    ASSERT_TRUE(WriteFile(dst, buf.data(), got, &put, nullptr));
  }
  CloseHandle(src);
  CloseHandle(dst);
  if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
}

testsupport::ProgramResult diskpart(ScopedMachine& m, const std::string& text) {
  const auto file = m.dir() / "script.dp";
  std::ofstream(file) << text;
  return runProgram("diskpart /s \"" + file.string() + "\"");
}

std::string ntfsls(ScopedMachine& m, char letter, const std::string& folder) {
  const auto v = sim::findVolumeByLetter(*m, letter);
  if (!v) return "<no volume>";
  const auto img = testsupport::extractVolume(*m, *v, m.dir() / "ntfs.img");
  return runCommand("ntfsls -p " + folder + " " + img.string());
}

}  // namespace

TEST(SimVolumeMirror, ARawCopyOfAnNtfsPartitionShowsItsFilesThroughTheNewLetter) {
  auto m = twoDrives();
  rawCopy(0, 1 << 20, 1, 1 << 20, 65536ull * 512);
  const auto r = diskpart(m, "select disk 1\nselect partition 1\nassign letter=F\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(readLetterFile("F:\\docs\\a.txt"), "alpha\n");
  // Copied over again with other content: the letter follows the image, not what it showed.
  HANDLE h = CreateFileA("E:\\docs\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, "beta\n", 5, &put, nullptr));
  ASSERT_TRUE(CloseHandle(h));
  rawCopy(0, 1 << 20, 1, 1 << 20, 65536ull * 512, 'F');
  EXPECT_EQ(readLetterFile("F:\\docs\\a.txt"), "beta\n");
}

TEST(SimVolumeMirror, WhatIsWrittenThroughALetterReachesTheImageWithFoldersDeletionsAndRenames) {
  auto m = twoDrives();
  // As a tool would: files and folders changed in the letter's folder, then its run ends.
  const auto e = sim::mirroredLetterFolder(*m, 'E');
  std::filesystem::create_directories(e / "new" / "deep");
  std::ofstream(e / "new" / "deep" / "n.txt") << "new file\n";
  std::filesystem::rename(e / "docs" / "old.txt", e / "docs" / "renamed.txt");
  std::filesystem::remove(e / "gone.txt");
  ASSERT_TRUE(sim::pushLetter(*m, 'E'));
  const std::string root = ntfsls(m, 'E', "/");
  EXPECT_NE(root.find("new"), std::string::npos) << root;
  EXPECT_EQ(root.find("gone.txt"), std::string::npos) << root;
  const std::string docs = ntfsls(m, 'E', "/docs");
  EXPECT_NE(docs.find("renamed.txt"), std::string::npos) << docs;
  EXPECT_EQ(docs.find("old.txt"), std::string::npos) << docs;
  EXPECT_NE(ntfsls(m, 'E', "/new/deep").find("n.txt"), std::string::npos);

  // A stand-in writing through the letter of a FAT volume: mtools reads it when the tool ends.
  const auto r = runProgram("cmd /c echo written by cmd > G:\\out.txt");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  const auto g = sim::findVolumeByLetter(*m, 'G');
  ASSERT_TRUE(g);
  const auto img = testsupport::extractVolume(*m, *g, m.dir() / "fat.img");
  EXPECT_EQ(runCommand("mtype -i " + img.string() + " ::/out.txt"), "written by cmd \r\n");
  EXPECT_EQ(runCommand("mtype -i " + img.string() + " ::/readme.txt"), "fat file\n");
}

TEST(SimVolumeMirror, AFormatOrACleanedDiskLeavesNothingOfTheOldFilesBehindTheLetter) {
  auto m = twoDrives();
  ASSERT_EQ(readLetterFile("E:\\docs\\a.txt"), "alpha\n");
  auto r = diskpart(m, "select volume e\nformat fs=ntfs quick label=Fresh\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(readLetterFile("E:\\docs\\a.txt"), "<missing>");
  EXPECT_FALSE(std::filesystem::exists(sim::mirroredLetterFolder(*m, 'E') / "docs"));
  char label[32] = {};
  ASSERT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(label, "Fresh");

  r = diskpart(m, "select disk 0\nclean\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_FALSE(sim::findVolumeByLetter(*m, 'E'));
  EXPECT_FALSE(std::filesystem::exists(m->letterFolder('E')));
  EXPECT_FALSE(std::filesystem::exists(m->letterFolder('G')));
}

// Listings run by `dir` in one process while `cmd` writes files through the same letter in
// another: every file a listing shows is whole.
TEST(SimVolumeMirror, DirListingsBesideAWriterAreWhole) {
  auto m = twoDrives();
  std::string writes;
  for (int i = 0; i < 20; ++i)
    writes +=
        std::string(i ? "&" : "") + "echo 0123456789012345678901234567890123456789>E:\\w" + std::to_string(i) + ".txt";
  std::thread writer([&writes] { runProgram("cmd /c " + writes); });
  int listings = 0;
  for (; listings < 15; ++listings) {
    const auto r = runProgram("cmd /c dir E:\\");
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(" w") == std::string::npos || line.find(".txt") == std::string::npos) continue;
      // 40 digits and the line end.
      EXPECT_NE(line.find(" 42 w"), std::string::npos) << "a listing showed a file half written: " << line;
    }
  }
  writer.join();
  EXPECT_EQ(listings, 15);
  const std::string root = ntfsls(m, 'E', "/");
  for (int i = 0; i < 20; ++i) EXPECT_NE(root.find("w" + std::to_string(i) + ".txt"), std::string::npos) << root;
}
