/*
 * Checks the simulated machine through three views of the same drives: its own object interface,
 * the Win32 disk calls, and the host's sgdisk reading an image file. Each test builds a fresh
 * machine in a temporary directory or a scoped fixture, then asks for its drives and partition
 * tables. The device tests open a PhysicalDrive path, send layout and geometry requests, and
 * compare byte counts and offsets with the layout given to the builder. The last test saves a
 * description, reopens it, and then overwrites it with texts that must be refused.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/PartitionTable.h"

namespace {

// Returns what the command writes to its standard output. Callers add 2>&1 themselves so that
// sgdisk's complaints also land in the failure message.
std::string run(const std::string& cmd) {
  std::string out;
  // The stand-in layer points PATH at its Windows tools; host tools are found through the host PATH.
  const std::string line = "PATH=\"${QSTEN2_HOST_PATH:-$PATH}\" " + cmd;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(line.c_str(), "r"), pclose);
  // A pipe that cannot be opened gives an empty string, so the callers' searches fail instead of
  // passing unnoticed.
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

// The bytes are copied unchanged, so parseGuid must deliver them in the memory order of a GUID.
// EXPECT is used because ASSERT cannot return from a function with a result.
GUID guidOf(const char* text) {
  std::array<uint8_t, 16> b{};
  EXPECT_TRUE(sim::parseGuid(text, b));
  GUID g{};
  std::memcpy(&g, b.data(), 16);
  return g;
}

}  // namespace

TEST(SimMachine, DefaultMachineHasItsFiveDrivesAndAWindowsGptThatSgdiskReads) {
  testsupport::TempDir dir;
  std::string error;
  auto m = sim::createDefaultMachine(dir.path() / "machine", &error);
  ASSERT_TRUE(m) << error;
  ASSERT_EQ(m->drives().size(), 5u);
  EXPECT_EQ(m->drive(0)->spec().adapterBusType, 11u);
  EXPECT_EQ(m->drive(1)->spec().adapterBusType, 17u);
  EXPECT_EQ(m->drive(2)->spec().adapterBusType, 7u);
  EXPECT_EQ(m->drive(3)->spec().kind, "maker-usb");
  EXPECT_EQ(m->drive(4)->spec().kind, "uasp-nvme");
  EXPECT_NE(m->drive(4)->nvme(), nullptr);

  // The path goes into a shell command between single quotes, so it must not contain one itself.
  const std::string image = m->drive(0)->image().path().string();
  const std::string listing = run("sgdisk -p '" + image + "' 2>&1");
  // sgdisk's type codes: EFI system, Microsoft reserved, basic data, Windows recovery.
  for (const char* row : {"EF00  EFI system partition", "0C01  Microsoft reserved", "0700  Basic data partition",
                          "2700  Basic data partition"})
    EXPECT_NE(listing.find(row), std::string::npos) << row << "\n" << listing;
  const std::string verify = run("sgdisk -v '" + image + "' 2>&1");
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

TEST(SimMachine, DriveLayoutReportsTheGptOfTheImage) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    const uint64_t bytes = 2ull << 30;  // sparse: nothing of it is written but the tables
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), bytes));
    // The layout is sized in sectors: 2 GiB / 512 = 4,194,304.
    b.withLayout(0, sim::presets::windowsGptLayout(bytes / 512));
  });
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  // Too small for four entries: Windows asks for a larger buffer.
  std::vector<uint8_t> buf(sizeof(DRIVE_LAYOUT_INFORMATION_EX));
  // The structure has room for one entry only, while the drive has four partitions.
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(),
                               static_cast<DWORD>(buf.size()), &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // The entries start at byte 48. Room for 16 is more than needed, so the returned length can be
  // told apart from the buffer size.
  buf.assign(48 + 16 * sizeof(PARTITION_INFORMATION_EX), 0);
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()),
                              &n, nullptr));
  const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
  EXPECT_EQ(layout->PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_GPT));
  ASSERT_EQ(layout->PartitionCount, 4u);
  EXPECT_EQ(n, 48u + 4 * sizeof(PARTITION_INFORMATION_EX));
  const PARTITION_INFORMATION_EX& efi = layout->PartitionEntry[0];
  EXPECT_EQ(efi.PartitionStyle, PARTITION_STYLE_GPT);
  // Offsets are in bytes: sector 2048 is byte 1,048,576, and 204,800 sectors are 100 MiB.
  EXPECT_EQ(efi.StartingOffset.QuadPart, 2048 * 512);
  EXPECT_EQ(efi.PartitionLength.QuadPart, 204800LL * 512);
  EXPECT_EQ(efi.PartitionNumber, 1u);
  EXPECT_TRUE(efi.Gpt.PartitionType == guidOf("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
  EXPECT_EQ(std::u16string(efi.Gpt.Name), u"EFI system partition");
  const PARTITION_INFORMATION_EX& windows = layout->PartitionEntry[2];
  EXPECT_TRUE(windows.Gpt.PartitionType == guidOf("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"));
  // The recovery partition ends inside the usable area, before the backup table.
  const auto& recovery = layout->PartitionEntry[3];
  EXPECT_LE(recovery.StartingOffset.QuadPart + recovery.PartitionLength.QuadPart,
            layout->Gpt.StartingUsableOffset.QuadPart + layout->Gpt.UsableLength.QuadPart);

  DISK_GEOMETRY_EX g{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof g, &n, nullptr));
  EXPECT_EQ(g.DiskSize.QuadPart, static_cast<LONGLONG>(2ull << 30));
  EXPECT_EQ(g.Geometry.BytesPerSector, 512u);
  EXPECT_EQ(g.Geometry.MediaType, FixedMedia);
  CloseHandle(h);
}

TEST(SimMachine, RawDiskHasNoPartitionsAndMbrListsGroupsOfFour) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(1)));
    // The final false selects an MBR instead of a GPT; drive 0 gets no table at all.
    b.withLayout(1, {{"", "0x07", 2048, 40960}}, false);
  });
  const struct {
    const char* path;
    DWORD style;
    DWORD count;
  } cases[] = {{"\\\\.\\PhysicalDrive0", PARTITION_STYLE_RAW, 0}, {"\\\\.\\PhysicalDrive1", PARTITION_STYLE_MBR, 4}};
  for (const auto& c : cases) {
    HANDLE h =
        CreateFileA(c.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    std::vector<uint8_t> buf(4096);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), 4096, &n, nullptr));
    const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
    EXPECT_EQ(layout->PartitionStyle, c.style) << c.path;
    EXPECT_EQ(layout->PartitionCount, c.count) << c.path;
    // One partition was laid out, yet the count is 4: an MBR reports its four primary slots, and
    // the unused ones have length zero.
    if (c.style == PARTITION_STYLE_MBR) {
      EXPECT_EQ(layout->PartitionEntry[0].Mbr.PartitionType, 0x07);
      EXPECT_EQ(layout->PartitionEntry[0].PartitionLength.QuadPart, 40960LL * 512);
      EXPECT_EQ(layout->PartitionEntry[1].PartitionLength.QuadPart, 0);
    }
    CloseHandle(h);
  }
}

TEST(SimMachine, DescriptionRoundTripsAndABadOneIsRefusedWithAReason) {
  testsupport::TempDir dir;
  {
    // The inner scope destroys builder and machine before the directory is opened again, so the
    // later checks rest on what was saved.
    sim::MachineBuilder b(dir.path() / "m");
    // The only drive carries number 4, so drive(4) is a lookup by number and not by position.
    auto s = testsupport::small(sim::presets::nvmeSsd(4));
    s.offline = true;
    b.addDrive(s);
    auto m = b.build();
    ASSERT_TRUE(m);
    // Changed after build(), so this value tests save() rather than the builder.
    m->drive(4)->spec().trimEnabled = false;
    ASSERT_TRUE(m->save());
  }
  auto again = sim::Machine::open(dir.path() / "m");
  ASSERT_TRUE(again);
  ASSERT_NE(again->drive(4), nullptr);
  EXPECT_TRUE(again->drive(4)->spec().offline);
  EXPECT_FALSE(again->drive(4)->spec().trimEnabled);

  // In turn: cut-off JSON, a drive without number or capacity, an array at the top level, and two
  // drives with the same number.
  for (const char* text :
       {"{", "{\"drives\": [{\"kind\": \"sata\"}]}", "[1,2]",
        "{\"drives\": [{\"number\": 1, \"capacityBytes\": 1024}, {\"number\": 1, \"capacityBytes\": 1024}]}"}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before open() reads it.
    std::ofstream(dir.path() / "m" / "machine.json", std::ios::trunc) << text;
    std::string error;
    EXPECT_EQ(sim::Machine::open(dir.path() / "m", &error), nullptr) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}
