// The device transport on a simulated SDK device: 8 KiB READ(10)s through pass-through by name
// (an open and a close per command), through a caller's handle and through a bare
// DeviceIoControl loop on the same drive, as commands per second side by side; and 512 KiB read
// through HID reports beside the same through pass-through, as bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/HidFunction.h"
#include "transport/ScsiTransport.h"

namespace {

constexpr uint32_t kCommandBytes = 8192;
constexpr uint32_t kHidBlockBytes = 512 * 1024;

// One machine for the whole run: an SDK device at F: with a HID function.
testsupport::ScopedMachine& machine() {
  static auto* m = new testsupport::ScopedMachine([](sim::MachineBuilder& b) {
    sim::DriveSpec maker = testsupport::small(sim::presets::makerUsbDrive(1));
    maker.sections["sdk"] = {{"family", "older"}, {"hid", {{"mode", 2}}}};
    b.addDrive(maker);
    b.withLayout(1, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
    sim::VolumeSpec data;
    data.partitions = {{1, 1}};
    data.fileSystem = "FAT32";
    data.mountPoints = {"F:\\"};
    b.withVolume(data);
  });
  return *m;
}

void read10(uint8_t* cdb, uint32_t lba, uint16_t blocks) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0x28;
  cdb[2] = uint8_t(lba >> 24), cdb[3] = uint8_t(lba >> 16), cdb[4] = uint8_t(lba >> 8), cdb[5] = uint8_t(lba);
  cdb[7] = uint8_t(blocks >> 8), cdb[8] = uint8_t(blocks);
}

HANDLE openDrive() {
  return CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

void PassThroughByName8KiB(benchmark::State& s) {
  machine();
  std::vector<uint8_t> data(kCommandBytes);
  uint8_t cdb[16];
  read10(cdb, 0, kCommandBytes / 512);
  for (auto _ : s) {
    CSCSITransport t;
    t.SetTarget(1, nullptr, 1);
    if (t.Send(cdb, 1, data.data(), kCommandBytes, 10, 16) != 0) s.SkipWithError("command failed");
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(PassThroughByName8KiB);

void PassThroughByHandle8KiB(benchmark::State& s) {
  machine();
  HANDLE h = openDrive();
  std::vector<uint8_t> data(kCommandBytes);
  uint8_t cdb[16];
  read10(cdb, 0, kCommandBytes / 512);
  for (auto _ : s) {
    CSCSITransport t;
    t.SetTarget(0, h, 0);
    if (t.Send(cdb, 1, data.data(), kCommandBytes, 10, 16) != 0) s.SkipWithError("command failed");
  }
  CloseHandle(h);
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(PassThroughByHandle8KiB);

void BareDeviceIoControl8KiB(benchmark::State& s) {
  machine();
  HANDLE h = openDrive();
  std::vector<uint8_t> data(kCommandBytes);
  PassThroughDirectRequest request;
  uint8_t cdb[16];
  read10(cdb, 0, kCommandBytes / 512);
  for (auto _ : s) {
    CSCSITransport::BuildPassThroughDirect(request, cdb, 16, data.data(), kCommandBytes, 10);
    request.spt.DataIn = SCSI_IOCTL_DATA_IN;
    DWORD returned = 0;
    if (!DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request, sizeof request,
                         &returned, nullptr))
      s.SkipWithError("request failed");
  }
  CloseHandle(h);
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(BareDeviceIoControl8KiB);

void HidReports512KiB(benchmark::State& s) {
  const std::string path = sim::hid::interfacePath(*machine()->drive(1));
  std::vector<uint8_t> data(kHidBlockBytes);
  for (auto _ : s) {
    // 512-byte commands: each one is one read of its data reports and its status report.
    for (uint32_t lba = 0; lba < kHidBlockBytes / 512; ++lba) {
      CSCSITransport t;
      t.SetHidTarget(path.c_str(), int32_t(path.size() + 1), 2);
      uint8_t cdb[16];
      read10(cdb, lba, 1);
      if (t.Send(cdb, 1, data.data() + lba * 512, 512, 10, 16) != 0) s.SkipWithError("exchange failed");
    }
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kHidBlockBytes);
}
BENCHMARK(HidReports512KiB);

void PassThrough512KiB(benchmark::State& s) {
  machine();
  std::vector<uint8_t> data(kHidBlockBytes);
  for (auto _ : s) {
    for (uint32_t lba = 0; lba < kHidBlockBytes / 512; ++lba) {
      CSCSITransport t;
      t.SetTarget(1, nullptr, 1);
      uint8_t cdb[16];
      read10(cdb, lba, 1);
      if (t.Send(cdb, 1, data.data() + lba * 512, 512, 10, 16) != 0) s.SkipWithError("command failed");
    }
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kHidBlockBytes);
}
BENCHMARK(PassThrough512KiB);

}  // namespace

BENCHMARK_MAIN();
