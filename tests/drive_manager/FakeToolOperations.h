// Drive operations of a test: each one a function the test sets, with the calls counted. What a
// test leaves unset answers as an absent drive (scans) or NOT_IMPLEMENT.
//
// The S.M.A.R.T. refresh thread calls in unasked until the fake is gone (its end waits for a call
// inside it): what a test's functions use is made before the fake, so that it outlives the fake.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ToolOperations.h"
#include "api/StorageSchedule.h"

namespace dmtest {

class FakeToolOperations : public ToolOperations {
 public:
  FakeToolOperations() { setToolOperations(this); }
  ~FakeToolOperations() override { setToolOperations(nullptr); }

  std::function<StorageApi::eRetCode(int, StorageApi::sDriveInfo&)> scanNumber;
  std::function<StorageApi::eRetCode(const std::string&, StorageApi::sDriveInfo&)> scanPath;
  std::function<StorageApi::eRetCode(const std::string&, StorageApi::sDriveInfo&)> refresh;
  std::function<StorageApi::eRetCode(const std::string&, std::vector<StorageApi::sSelfTestLog>*,
                                     StorageApi::sSelfTestMode, StorageApi::sProgress*)>
      test;
  std::function<StorageApi::eRetCode(uint64_t&, const std::string&, StorageApi::sProgress*, unsigned)> erase;
  std::function<StorageApi::eRetCode(const std::string&, const std::string&, StorageApi::sProgress*)> firmware;
  // Unset: the storage layer's clone.
  std::function<StorageApi::eRetCode(const std::string&, const std::string&,
                                     const std::vector<std::pair<uint64_t, uint64_t>>&, bool, char&,
                                     StorageApi::sProgress*)>
      clone;

  std::atomic<int> scans{0};
  std::atomic<int> refreshes{0};
  // The device names refreshed, in order.
  std::vector<std::string> refreshed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return refreshed_;
  }

  StorageApi::eRetCode scanDrive(int driveNumber, StorageApi::sDriveInfo& info) override {
    ++scans;
    return scanNumber ? scanNumber(driveNumber, info) : StorageApi::ABORTED;
  }
  StorageApi::eRetCode scanDrive(const std::string& path, StorageApi::sDriveInfo& info) override {
    return scanPath ? scanPath(path, info) : StorageApi::NO_PERMISSION;
  }
  StorageApi::eRetCode refreshSmart(const std::string& path, StorageApi::sDriveInfo& info) override {
    ++refreshes;
    {
      std::lock_guard<std::mutex> guard(lock_);
      refreshed_.push_back(path);
    }
    return refresh ? refresh(path, info) : StorageApi::NO_PERMISSION;
  }
  StorageApi::eRetCode selfTest(const std::string& path, std::vector<StorageApi::sSelfTestLog>* logs,
                                StorageApi::sSelfTestMode mode, StorageApi::sProgress* progress) override {
    return test ? test(path, logs, mode, progress) : StorageApi::NOT_IMPLEMENT;
  }
  StorageApi::eRetCode secureErase(uint64_t& driveId, const std::string& path, StorageApi::sProgress* progress,
                                   unsigned count) override {
    return erase ? erase(driveId, path, progress, count) : StorageApi::NOT_IMPLEMENT;
  }
  StorageApi::eRetCode updateFirmware(const std::string& path, const std::string& firmwarePath,
                                      StorageApi::sProgress* progress) override {
    return firmware ? firmware(path, firmwarePath, progress) : StorageApi::NOT_IMPLEMENT;
  }
  StorageApi::eRetCode cloneDrive(const std::string& target, const std::string& source,
                                  const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool sourceNotNvme,
                                  char& clonedSystemLetter, StorageApi::sProgress* progress) override {
    if (clone) return clone(target, source, ranges, sourceNotNvme, clonedSystemLetter, progress);
    return StorageApi::CloneDrive(target, source, ranges, sourceNotNvme, clonedSystemLetter, progress);
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> refreshed_;
};

// A scan record of drive `number` as the layer fills one: "\\.\PhysicalDrive<n>", a serial.
inline StorageApi::sDriveInfo fakeRecord(int number, const std::string& serial, const std::string& model = "SSD") {
  StorageApi::sDriveInfo r;
  r.name = "\\\\.\\PhysicalDrive" + std::to_string(number);
  r.index = static_cast<uint32_t>(number);
  r.identify.serial = serial;
  r.identify.model = model;
  r.identify.firmware = "FW1";
  r.busType = 17;
  return r;
}

}  // namespace dmtest
