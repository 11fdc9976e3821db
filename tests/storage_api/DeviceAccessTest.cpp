// Drive discovery and device access against the simulated machine: device paths, opens, the
// adapter, device, TRIM and attribute queries, and what they log when the drive does not answer.
#include <QString>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "api/StorageApi.h"
#include "platform/win32.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// Collects what the code under test writes to the program's log.
class LogCapture {
 public:
  // Qt has one message handler for the whole process, so it is swapped for the lifetime of the
  // object and put back at the end. Captures must not be nested: they share one list, and the
  // inner one would clear it for both.
  LogCapture() { previous_ = qInstallMessageHandler(&LogCapture::handler); }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    lines().clear();
  }
  // The list is static because Qt takes a plain function pointer, so the handler has no object to
  // store into. The destructor empties it, which lets each new capture start from nothing.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }

 private:
  // Messages of every severity are kept as bare text, in order, and are not passed on to the
  // previous handler.
  static void handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    lines().push_back(text.toStdString());
  }
  QtMessageHandler previous_;
};

sim::DriveSpec withBus(sim::DriveSpec spec, uint32_t adapterBus, uint32_t deviceBus) {
  spec.adapterBusType = adapterBus;
  spec.deviceBusType = deviceBus;
  return spec;
}

// The caller owns the handle and closes it. A failed open is recorded but does not stop the test,
// as an EXPECT leaves the function running.
HANDLE openDrive(uint32_t number) {
  HANDLE h = StorageApi::OpenPhysicalDriveHandle(number);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << "drive " << number;
  return h;
}

// `after`: how many matching requests pass first (the size query before the full read).
sim::Fault failRequest(uint32_t ioctl, int opcode = -1, int after = 0) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  f.ioctl = ioctl;
  // For property queries the opcode is the property id, which lets a test fail the device
  // descriptor and leave the adapter descriptor working. The default of -1 does not narrow the
  // match.
  f.opcode = opcode;
  f.win32Error = ERROR_IO_DEVICE;
  f.after = after;
  return f;
}

// With no opcode set, the first property query is already cut short, whichever descriptor it asks
// for.
sim::Fault shortReply(uint32_t ioctl) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::ShortReply;
  f.ioctl = ioctl;
  return f;
}

}  // namespace

TEST(StorageApi, DrivePathHasTheNumberWithoutLeadingZerosAndReadsBackAsIndex) {
  // A two-digit number on a machine without drives 0 to 11, so an index read from only one digit
  // of the path would be noticed.
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataDataSsd(12))); });

  sPHYDRVINFO byNumber;
  ASSERT_TRUE(OpenPhysicalDrive(12, byNumber));
  EXPECT_EQ(byNumber.path, "\\\\.\\PhysicalDrive12");
  EXPECT_EQ(byNumber.index, 12u);
  EXPECT_NE(byNumber.handle, INVALID_HANDLE_VALUE);

  sPHYDRVINFO byPath;
  ASSERT_TRUE(OpenPhysicalDriveByPath("\\\\.\\PhysicalDrive12", byPath));
  EXPECT_EQ(byPath.index, 12u);
  EXPECT_EQ(byPath.path, "\\\\.\\PhysicalDrive12");

  // Both handles reach the same drive.
  StorageApi::sAdapterInfo adapter;
  EXPECT_EQ(StorageApi::GetDeviceInfo(byPath.handle, adapter), StorageApi::OK);
  const auto sent = m->log().forIoctl(IOCTL_STORAGE_QUERY_PROPERTY);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().drive, 12u);
  EXPECT_EQ(sent.back().bytesIn, 12u);  // property id, query type and the additional-parameters bytes
  // Property 1 is the adapter descriptor. As the last request in the log, it shows that a SATA
  // adapter's answer is not followed by a query of the device descriptor.
  EXPECT_EQ(sent.back().note, "property 1");

  ClosePhysicalDrive(byNumber);
  ClosePhysicalDrive(byPath);
  // Closing through the record resets its handle, unlike CloseDevice, where the caller's variable
  // keeps the old value.
  EXPECT_EQ(byPath.handle, INVALID_HANDLE_VALUE);
}

TEST(StorageApi, FailedOpensLeaveTheDriveRecordUnchanged) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0))); });
  const struct {
    const char* what;
    bool (*open)(sPHYDRVINFO&);
  } cases[] = {
      {"absent number", [](sPHYDRVINFO& d) { return OpenPhysicalDrive(7, d); }},
      {"absent path", [](sPHYDRVINFO& d) { return OpenPhysicalDriveByPath("\\\\.\\PhysicalDrive7", d); }},
      // A path that names no drive number would be carried as a drive it is not.
      {"volume path", [](sPHYDRVINFO& d) { return OpenPhysicalDriveByPath("\\\\.\\C:", d); }},
      {"no number", [](sPHYDRVINFO& d) { return OpenPhysicalDriveByPath("\\\\.\\PhysicalDrive", d); }},
  };
  for (const auto& c : cases) {
    sPHYDRVINFO d;
    // Stand-out values for index and path make any partial write by a failing open visible; the
    // handle keeps its invalid default.
    d.index = 99;
    d.path = "unchanged";
    EXPECT_FALSE(c.open(d)) << c.what;
    EXPECT_EQ(d.index, 99u) << c.what;
    EXPECT_EQ(d.path, "unchanged") << c.what;
    EXPECT_EQ(d.handle, INVALID_HANDLE_VALUE) << c.what;
  }

  // A made-up value, used only to see that failing opens do not touch the output. It must not be
  // closed, and the first successful open below replaces it.
  HANDLE h = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(StorageApi::OpenDevice("\\\\.\\PhysicalDrive7", h), StorageApi::NO_PERMISSION);
  EXPECT_EQ(StorageApi::OpenDeviceShareRead("\\\\.\\PhysicalDrive7", h), StorageApi::NO_PERMISSION);
  EXPECT_FALSE(OpenDeviceHandle("\\\\.\\PhysicalDrive7", h));
  EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x1234));
  EXPECT_EQ(StorageApi::OpenPhysicalDriveHandle(7), INVALID_HANDLE_VALUE);

  ASSERT_EQ(StorageApi::OpenDeviceShareRead("\\\\.\\PhysicalDrive0", h), StorageApi::OK);
  EXPECT_EQ(StorageApi::CloseDevice(h), TRUE);
  // The first close leaves the number in `h`, so a second one reaches a dead handle and has to
  // report that.
  EXPECT_EQ(CloseDeviceHandle(h), FALSE);  // already closed
}

// A share-read open keeps every writer out, the layer's own shared opens too, while a shared
// open lets any other shared open in.
TEST(StorageApi, ShareReadOpenKeepsWritersOutAndSharedOpensShare) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0))); });
  const std::string drive = "\\\\.\\PhysicalDrive0";
  HANDLE guard = INVALID_HANDLE_VALUE;
  ASSERT_EQ(StorageApi::OpenDeviceShareRead(drive, guard), StorageApi::OK);
  HANDLE h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(StorageApi::OpenDevice(drive, h), StorageApi::NO_PERMISSION);
  // Read directly after the refused open, before another call can replace the error code. It shows
  // that NO_PERMISSION came from the sharing conflict and not from a missing drive.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(StorageApi::OpenPhysicalDriveHandle(0), INVALID_HANDLE_VALUE);
  // This open asks for reading only and tolerates other readers and writers, so it fits beside the
  // guard. The layer's shared opens are refused because they also ask to write.
  HANDLE reader =
      CreateFileA(drive.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  // The guard has to go first; while it is open, the two shared opens below would fail as well.
  ASSERT_EQ(StorageApi::CloseDevice(guard), TRUE);

  HANDLE a = INVALID_HANDLE_VALUE, b = INVALID_HANDLE_VALUE;
  ASSERT_EQ(StorageApi::OpenDevice(drive, a), StorageApi::OK);
  EXPECT_EQ(StorageApi::OpenDevice(drive, b), StorageApi::OK);
  // The share mode of the guard does not permit the write access that `a` and `b` already hold.
  // The failed call opens nothing, so only those two need closing.
  EXPECT_EQ(StorageApi::OpenDeviceShareRead(drive, guard), StorageApi::NO_PERMISSION);  // others write
  StorageApi::CloseDevice(a);
  StorageApi::CloseDevice(b);
}

TEST(StorageApi, OpenAllPhysicalDrivesFindsPresentDrivesInAscendingOrder) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    // Drives are added out of order and with gaps, so ascending order must come from the probing
    // itself, and an absent number must not end the search.
    b.addDrive(small(sim::presets::usbBridgedSsd(5)));
    b.addDrive(small(sim::presets::sataSystemSsd(0)));
    b.addDrive(small(sim::presets::nvmeSsd(1)));
    b.addDrive(small(sim::presets::sataDataSsd(15)));  // the last number the layer probes
    b.addDrive(small(sim::presets::sataDataSsd(16)));  // beyond the numbers the layer probes
  });
  // The list goes in with one old entry. It must be dropped, or the result would have five entries
  // instead of four.
  std::vector<sPHYDRVINFO> drives(1);
  drives[0].path = "left over from an earlier call";

  OpenAllPhysicalDrives(drives);

  ASSERT_EQ(drives.size(), 4u);
  const uint32_t expected[] = {0, 1, 5, 15};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(drives[i].index, expected[i]);
    EXPECT_EQ(drives[i].path, "\\\\.\\PhysicalDrive" + std::to_string(expected[i]));
    EXPECT_NE(drives[i].handle, INVALID_HANDLE_VALUE);
  }

  // The entries stay in the list and only their handles become invalid, so index and path remain
  // readable after closing.
  CloseAllPhysicalDrives(drives);
  ASSERT_EQ(drives.size(), 4u);
  for (const auto& d : drives) EXPECT_EQ(d.handle, INVALID_HANDLE_VALUE);
  CloseAllPhysicalDrives(drives);  // a second close reaches no handle opened since
}

TEST(StorageApi, GetDeviceInfoGivesTheBusAndTransferLimitTheAdapterReports) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataSystemSsd(0)));
    // Bus 8 is RAID and 17 is NVMe. The adapter reports 8 and the drive behind it 17, and the
    // expected answer is 17: for a RAID adapter the bus type is taken from the device descriptor.
    b.addDrive(small(withBus(sim::presets::nvmeSsd(1), 8, 17)));  // NVMe behind a RAID-mode controller
    auto usb = small(sim::presets::usbBridgedSsd(2));
    // 1000 / 512 = 1.95, so one whole sector; the limit must not be rounded up beyond what the
    // adapter accepts. The other drives report 131072 / 512 = 256.
    usb.maxTransferBytes = 1000;
    b.addDrive(usb);
    b.addDrive(small(sim::presets::nvmeSsd(3)));
  });
  const struct {
    uint32_t drive;
    uint32_t busType;
    uint32_t maxTransferSectors;
  } cases[] = {
      {0, 11, 256},  // 131072 bytes
      {1, 17, 256},
      {2, 7, 1},  // 1000 bytes, rounded down
      {3, 17, 256},
  };
  for (const auto& c : cases) {
    HANDLE h = openDrive(c.drive);
    StorageApi::sAdapterInfo info;
    EXPECT_EQ(StorageApi::GetDeviceInfo(h, info), StorageApi::OK) << "drive " << c.drive;
    EXPECT_EQ(info.busType, c.busType) << "drive " << c.drive;
    EXPECT_EQ(info.maxTransferSectors, c.maxTransferSectors) << "drive " << c.drive;
    CloseHandle(h);
  }
}

TEST(StorageApi, RaidAdapterStaysRaidWhenTheDeviceDescriptorCannotBeRead) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(withBus(sim::presets::nvmeSsd(0), 8, 17))); });
  // Only the device descriptor query fails. The adapter has already answered, so the call still
  // succeeds with bus type 8 and the adapter's transfer limit.
  m->drive(0)->faults().add(failRequest(IOCTL_STORAGE_QUERY_PROPERTY, StorageDeviceProperty));
  HANDLE h = openDrive(0);

  StorageApi::sAdapterInfo info;
  // GetDeviceDescriptor prints its errors to standard output and not to the Qt log, so LogCapture
  // would not see this line.
  testing::internal::CaptureStdout();
  const auto rc = StorageApi::GetDeviceInfo(h, info);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(rc, StorageApi::OK);
  EXPECT_EQ(info.busType, 8u);
  EXPECT_EQ(info.maxTransferSectors, 256u);
  EXPECT_EQ(out, "ERROR: Could not get device descriptor size - DeviceIoControl() failed\n");
  CloseHandle(h);
}

TEST(StorageApi, GetDeviceInfoTellsAnUnqueryableAdapterFromAnUnusableDescriptor) {
  // A descriptor is read in two steps, first the header for its size, then the whole. A refused
  // first step means the adapter cannot be queried, NO_PERMISSION. A header cut short, or a
  // refused second step (the fault lets one request pass), gives NOT_SUPPORT.
  const struct {
    const char* what;
    sim::Fault fault;
    StorageApi::eRetCode expected;
    const char* logLine;
  } cases[] = {
      {"query refused", failRequest(IOCTL_STORAGE_QUERY_PROPERTY, StorageAdapterProperty), StorageApi::NO_PERMISSION,
       "StorageApi::GetDeviceInfo NO_PERMISSION"},
      {"header cut short", shortReply(IOCTL_STORAGE_QUERY_PROPERTY), StorageApi::NOT_SUPPORT,
       "StorageApi::GetDeviceInfo hdr.Size) NOT_SUPPORT"},
      {"full read refused", failRequest(IOCTL_STORAGE_QUERY_PROPERTY, StorageAdapterProperty, 1),
       StorageApi::NOT_SUPPORT, "StorageApi::GetDeviceInfo NOT_SUPPORT"},
  };
  for (const auto& c : cases) {
    // A new machine for each case keeps the fault of one from acting in the next.
    ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0))); });
    m->drive(0)->faults().add(c.fault);
    HANDLE h = openDrive(0);
    LogCapture log;

    StorageApi::sAdapterInfo info;
    // Neither value is one the adapter would report, so finding them again proves that a failed
    // query leaves the caller's record as it was.
    info.busType = 42;
    info.maxTransferSectors = 43;
    EXPECT_EQ(StorageApi::GetDeviceInfo(h, info), c.expected) << c.what;

    // Comparing the whole list also checks that one failure logs exactly one line.
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{c.logLine}) << c.what;
    EXPECT_EQ(info.busType, 42u) << c.what;
    EXPECT_EQ(info.maxTransferSectors, 43u) << c.what;
    CloseHandle(h);
  }

  // A handle that reaches no device at all is an adapter that cannot be queried.
  LogCapture log;
  StorageApi::sAdapterInfo info;
  EXPECT_EQ(StorageApi::GetDeviceInfo(INVALID_HANDLE_VALUE, info), StorageApi::NO_PERMISSION);
}

TEST(StorageApi, GetDeviceDescriptorReturnsTheWholeDescriptorWithItsTexts) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::nvmeSsd(0))); });
  HANDLE h = openDrive(0);

  // On success the descriptor is allocated for the caller, who releases it with LocalFree.
  STORAGE_DEVICE_DESCRIPTOR* d = nullptr;
  ASSERT_TRUE(StorageApi::GetDeviceDescriptor(h, &d));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->BusType, BusTypeNvme);
  // An offset of 0 would mean that the drive gives no product text. Both bounds are asserted
  // before the offset is used, since the text lies inside the same block and must be read before
  // LocalFree.
  ASSERT_GT(d->ProductIdOffset, 0u);
  ASSERT_LT(d->ProductIdOffset, d->Size);
  EXPECT_STREQ(reinterpret_cast<const char*>(d) + d->ProductIdOffset, "Velmora VN780 2TB");
  LocalFree(d);
  CloseHandle(h);
}

TEST(StorageApi, GetDeviceDescriptorFailsCleanlyWhenTheDriveDoesNotAnswer) {
  const struct {
    const char* what;
    sim::Fault fault;
    const char* printed;
  } cases[] = {
      {"query refused", failRequest(IOCTL_STORAGE_QUERY_PROPERTY, StorageDeviceProperty),
       "ERROR: Could not get device descriptor size - DeviceIoControl() failed\n"},
      {"header cut short", shortReply(IOCTL_STORAGE_QUERY_PROPERTY),
       "ERROR: Could not get device descriptor size - invalid size\n"},
      {"full read refused", failRequest(IOCTL_STORAGE_QUERY_PROPERTY, StorageDeviceProperty, 1), ""},
  };
  for (const auto& c : cases) {
    ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::nvmeSsd(0))); });
    m->drive(0)->faults().add(c.fault);
    HANDLE h = openDrive(0);

    STORAGE_DEVICE_DESCRIPTOR* d = nullptr;
    testing::internal::CaptureStdout();
    // The first two failures print a line, while the refused full read prints nothing, so the
    // return value is the only sign common to all three.
    EXPECT_FALSE(StorageApi::GetDeviceDescriptor(h, &d)) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.what;
    // Still null after a failure, so the caller has nothing to free.
    EXPECT_EQ(d, nullptr) << c.what;
    CloseHandle(h);
  }
}

TEST(StorageApi, GetDeviceMediaTypeReadsTheTrimProperty) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataSystemSsd(0)));  // TRIM enabled
    b.addDrive(small(sim::presets::usbBridgedSsd(1)));  // TRIM not enabled
  });
  const struct {
    uint32_t drive;
    bool trim;
  } cases[] = {{0, true}, {1, false}};
  for (const auto& c : cases) {
    HANDLE h = openDrive(c.drive);
    // Starts as the opposite of the expected answer, so a call that succeeds without setting the
    // flag is caught.
    bool trim = !c.trim;
    EXPECT_EQ(StorageApi::GetDeviceMediaType(h, trim), StorageApi::OK);
    EXPECT_EQ(trim, c.trim) << "drive " << c.drive;
    CloseHandle(h);
  }

  // The property cannot be read: the flag keeps its value and the log says why.
  m->drive(0)->faults().add(failRequest(IOCTL_STORAGE_QUERY_PROPERTY, StorageDeviceTrimProperty));
  HANDLE h = openDrive(0);
  LogCapture log;
  // A failed query must not be taken for "no TRIM": the flag goes in true and has to come out
  // true.
  bool trim = true;
  EXPECT_EQ(StorageApi::GetDeviceMediaType(h, trim), StorageApi::NO_PERMISSION);
  EXPECT_TRUE(trim);
  EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"DeviceIoControl failed: get mediaType"});
  CloseHandle(h);
}

TEST(StorageApi, UpdateDriveStatusKeepsOfflineWhenTheAttributesCannotBeRead) {
  // Each row starts from the opposite of the drive's real state. A successful query must therefore
  // flip the flag, and a failed one must return -1 and leave it, even though the drive is in the
  // other state.
  const struct {
    const char* what;
    bool driveOffline;
    bool fails;
    uint8_t before;
    int32_t result;
    uint8_t after;
  } cases[] = {
      {"offline disk", true, false, 0, 0, 1},
      {"online disk", false, false, 1, 0, 0},
      {"query fails, was offline", false, true, 1, -1, 1},
      {"query fails, was online", true, true, 0, -1, 0},
  };
  for (const auto& c : cases) {
    ScopedMachine m([&](sim::MachineBuilder& b) {
      auto spec = small(sim::presets::sataDataSsd(0));
      spec.offline = c.driveOffline;
      b.addDrive(spec);
    });
    if (c.fails) m->drive(0)->faults().add(failRequest(IOCTL_DISK_GET_DISK_ATTRIBUTES));
    HANDLE h = openDrive(0);
    StorageApi::sDriveInfo info;
    info.offline = c.before;

    EXPECT_EQ(StorageApi::UpdateDriveStatus(h, info), c.result) << c.what;
    EXPECT_EQ(info.offline, c.after) << c.what;
    CloseHandle(h);
  }
}

TEST(StorageApi, FillRandomWritesExactlyTheGivenLength) {
  std::vector<uint8_t> buffer(64, 0xEE);
  // A fixed seed makes the bytes the same on each run with a given C library, so the check for
  // changed contents cannot fail by chance now and then.
  std::srand(1);
  StorageApi::FillRandom(buffer.data(), 48);
  EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 48), std::vector<uint8_t>(48, 0xEE));
  // The last 16 of the 64 bytes act as a guard zone; a fill running past its 48 bytes would change
  // them.
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 48, buffer.end()), std::vector<uint8_t>(16, 0xEE));

  // The length is signed. A negative one must write nothing, where a conversion to an unsigned
  // size would turn -1 into a huge count.
  StorageApi::FillRandom(buffer.data() + 48, -1);
  EXPECT_EQ(buffer[48], 0xEE);
}
