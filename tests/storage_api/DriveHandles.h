// A test fixture over a small simulated machine: drives opened by number as the program opens
// them, closed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Machine.h"

class DriveHandles : public ::testing::Test {
 protected:
  explicit DriveHandles(const std::function<void(sim::MachineBuilder&)>& setup) : machine_(setup) {}
  void TearDown() override {
    for (HANDLE h : opened_) CloseHandle(h);
  }
  HANDLE open(uint32_t number) {
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    opened_.push_back(h);
    return h;
  }
  sim::Drive& drive(uint32_t number) { return *machine_->drive(number); }

  testsupport::ScopedMachine machine_;
  std::vector<HANDLE> opened_;
};

// An ATA string field (two characters a word, the first in the high byte) without its padding.
inline std::string ataString(const uint8_t* p, size_t bytes) {
  std::string s;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    s += static_cast<char>(p[i + 1]);
    s += static_cast<char>(p[i]);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
