// Shared by the NvmeUtil suites: a machine with one simulated NVMe drive whose "nvme" section a
// test adjusts, the drive's handle as the layer opens it, and the program's two outputs (the Qt
// log and the standard output) captured as text.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/NvmeController.h"

namespace nvmetest {

using LogCapture = testsupport::LogCapture;

// What a call printed to the standard output.
template <typename F>
std::string printed(F&& call) {
  ::testing::internal::CaptureStdout();
  call();
  return ::testing::internal::GetCapturedStdout();
}

// One NVMe drive (number 0, the small preset) on SCSI port 0; `nvme` is merged into its section
// and `raid` puts it behind the RAID driver (adapter bus RAID, the miniport on its port).
class NvmeDrive {
 public:
  explicit NvmeDrive(const nlohmann::json& nvme = nlohmann::json::object(), bool raid = false) {
    machine_ = std::make_unique<testsupport::ScopedMachine>([&](sim::MachineBuilder& b) {
      sim::DriveSpec s = testsupport::small(sim::presets::nvmeSsd(0));
      s.sections["nvme"].update(nvme);
      if (raid) {
        s.adapterBusType = 8;  // BusTypeRAID
        s.sections["nvme"]["behindRaidDriver"] = true;
      }
      b.addDrive(s);
    });
    handle_ = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  ~NvmeDrive() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE handle() const { return handle_; }
  sim::Machine& machine() { return **machine_; }
  sim::Drive& drive() { return *machine().drive(0); }
  sim::NvmeController& core() { return *drive().nvme(); }
  // The notes of the requests the drive saw with this control code, in order.
  std::vector<std::string> notes(uint32_t ioctl) {
    std::vector<std::string> out;
    for (const auto& r : machine().log().forIoctl(ioctl)) out.push_back(r.note);
    return out;
  }
  size_t count(uint32_t ioctl) { return machine().log().forIoctl(ioctl).size(); }

 private:
  std::unique_ptr<testsupport::ScopedMachine> machine_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace nvmetest
