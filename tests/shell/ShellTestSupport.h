// Fixtures of the shell tests: drive records merged into the drive store, and event waits.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "NotificationsController.h"
#include "TestMachine.h"
#include "api/StorageTypes.h"

namespace shelltest {

// Processes events until `done` holds or `ms` real milliseconds have passed; returns `done()`.
// Generous, since it ends as soon as `done` holds: under the sanitizers on a loaded machine one
// clone of the test machine has taken a minute.
bool waitFor(const std::function<bool()>& done, int ms = 120000);

// The notification of that id in the history, or null; the text of its message.
Notification* noticeWithId(quint64 id);
QString noticeText(const Notification* n);

// A partition entry: letter 0 for none, sizes in bytes of its volume.
StorageApi::sPartEntry partition(char letter, const std::wstring& typeName, uint64_t sectors,
                                 const std::wstring& label = L"", uint64_t usedBytes = 0);

// A scan record of drive `number` with that model.
StorageApi::sDriveInfo record(uint32_t number, const std::string& model, uint8_t bus = 17,
                              const std::string& spec = "NVMe 1.4", const std::string& transferMode = "PCIe 3.0x4");

// The store holds these records, in this order (their numbers decide the order).
void storeHolds(const std::vector<StorageApi::sDriveInfo>& records);

// Points the program's download host at a closed local port, so that the catalogue downloads that
// the controllers start on their own fail at once instead of waiting for a name lookup.
void keepDownloadsLocal();

// An empty simulated machine and an empty drive store for the test's life.
class StoreFixture {
 public:
  StoreFixture();
  ~StoreFixture();
  testsupport::ScopedMachine& machine() { return machine_; }

 private:
  testsupport::ScopedMachine machine_;
};

}  // namespace shelltest
