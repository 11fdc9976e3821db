// Shadow copies: the backup components object in the order a backup program calls it, the
// snapshot's device and files staying as taken while C: changes, and vssadmin listing and deleting
// snapshots from another process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "RunProgram.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/CommandFaults.h"
#include "sim/MachineBuilder.h"
#include "sim/Shadows.h"
#include "sim/Volume.h"

using testsupport::runProgram;

namespace {

// 128 MiB for the whole disk, which leaves room for the data partition behind the 96 MiB of C:.
constexpr uint64_t kBytes = 128ull << 20;
// Begins with a backslash and has no drive, so the same text can follow "C:" for the live file or
// a snapshot's device path for the preserved one.
constexpr char kSystemHive[] = "\\Windows\\System32\\config\\SYSTEM";
// The device path up to the snapshot's number. The vssadmin test looks for it to find the path in
// the printed listing.
constexpr char kMarker[] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
// The disk clone's context, and one whose snapshots outlive the object that took them.
constexpr LONG kBackupContext = VSS_CTX_BACKUP | VSS_VOLSNAP_ATTR_NO_AUTORECOVERY;
constexpr LONG kKeptContext = VSS_CTX_APP_ROLLBACK | VSS_VOLSNAP_ATTR_NO_AUTORECOVERY;

// A Windows volume at C: (96 MiB, NTFS, the preset's Windows tree) and a data volume at D:.
void windowsMachine(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kBytes));
  // Start and length are in sectors: 2048 sectors of 512 bytes are 1 MiB, so C: starts at 1 MiB
  // and 96 * 2048 sectors make its 96 MiB.
  b.withLayout(0, {{"Basic data partition", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 2048, 96 * 2048},
                   {"Basic data partition", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
  // Takes the preset's second volume and ties it to the first partition of this layout, whatever
  // partition the preset named.
  auto windows = sim::presets::windowsVolumes(0)[1];
  windows.partitions = {{0, 1}};
  b.withVolume(std::move(windows));
  sim::VolumeSpec data;
  data.partitions = {{0, 2}};
  data.fileSystem = "NTFS";
  data.mountPoints = {"D:\\"};
  b.withVolume(std::move(data));
}

// On success `hr` is S_OK and `step` is empty. `id` is filled only when every call went through,
// so it stays empty if a late step fails, even though a snapshot may exist by then.
struct Snapshot {
  HRESULT hr = S_OK;
  std::string step;  // the call that failed
  std::string id;    // "{...}" as StringFromGUID2 writes it
};

// Ends the operation the way a backup program must: the call's result, then the wait's, then what
// the operation ended with.
HRESULT finish(HRESULT call, IVssAsync*& async) {
  // A call that failed is returned at once, without touching `async`. The pointer comes in by
  // reference because callers write finish(vss->X(&async), async): C++ does not fix the order in
  // which the two arguments are evaluated, and a copy could be taken before the call has set it.
  if (FAILED(call)) return call;
  HRESULT hr = async->Wait();
  HRESULT status = S_OK;
  if (SUCCEEDED(hr)) hr = async->QueryStatus(&status, nullptr);
  // Released before the results are looked at, so the object is let go whether Wait, QueryStatus
  // or the operation itself failed.
  async->Release();
  if (FAILED(hr)) return hr;
  // Wait can succeed although the operation failed, so the operation's own code decides. The
  // "finished" code becomes S_OK, which lets callers compare with S_OK alone.
  return status == VSS_S_ASYNC_FINISHED ? S_OK : status;
}

// A snapshot of `volume` in the order of calls a backup program uses; `keep` receives the backup
// components object instead of its release.
Snapshot takeSnapshot(LONG context, const wchar_t* volume = L"C:\\", IVssBackupComponents** keep = nullptr) {
  Snapshot s;
  IVssBackupComponents* vss = nullptr;
  IVssAsync* async = nullptr;
  VSS_ID set{}, id{};
  // Records the first failure only, and tells the chain below whether to go on. Success codes
  // other than S_OK count as success.
  auto step = [&s](const char* name, HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(s.hr)) {
      s.hr = hr;
      s.step = name;
    }
    return SUCCEEDED(hr);
  };
  wchar_t name[64] = L"";
  // AddToSnapshotSet takes a writable string, so it gets a copy and not the caller's constant.
  std::wstring volumeName = volume;
  // The chain relies on && stopping at the first failure: the later arguments are then not
  // evaluated, so `vss` is not used if it could not be created, and no call runs after a failed
  // one.
  const bool ok = step("CreateVssBackupComponents", CreateVssBackupComponents(&vss)) &&
                  step("InitializeForBackup", vss->InitializeForBackup()) &&
                  step("SetBackupState", vss->SetBackupState(false, true, VSS_BT_COPY, false)) &&
                  step("SetContext", vss->SetContext(context)) &&
                  step("GatherWriterMetadata", finish(vss->GatherWriterMetadata(&async), async)) &&
                  step("StartSnapshotSet", vss->StartSnapshotSet(&set)) &&
                  step("AddToSnapshotSet", vss->AddToSnapshotSet(volumeName.data(), GUID_NULL, &id)) &&
                  step("PrepareForBackup", finish(vss->PrepareForBackup(&async), async)) &&
                  step("DoSnapshotSet", finish(vss->DoSnapshotSet(&async), async)) &&
                  step("BackupComplete", finish(vss->BackupComplete(&async), async)) &&
                  step("GatherWriterStatus", finish(vss->GatherWriterStatus(&async), async));
  // StringFromGUID2 counts the closing zero: 38 characters with braces and hyphens make 39. The 38
  // characters are then narrowed one by one.
  if (ok && StringFromGUID2(id, name, 40) == 39) s.id = std::string(name, name + 38);  // ASCII only
  // With `keep`, the caller owns the object and must release it, also after a failed step. Without
  // it the object is released here, which already ends a snapshot taken with kBackupContext.
  if (vss && keep)
    *keep = vss;
  else if (vss)
    vss->Release();
  return s;
}

std::string devicePath(const sim::ShadowCopy& s) {
  return sim::shadowDevicePath(s.number);
}

sim::ShadowCopy onlyShadow(testsupport::ScopedMachine& m) {
  const auto all = sim::listShadowCopies(m->stateDir());
  // The ASSERT macros need a function that returns nothing, so a wrong count is only noted here.
  // The check below then avoids calling front() on an empty list.
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? sim::ShadowCopy{} : all.front();
}

// The whole content of a file or device opened read-only; `error` gets the open's error.
std::string readAll(const std::string& path, DWORD* error = nullptr, uint64_t limit = ~0ull) {
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // Read straight after the open, before another call can change it. It tells a failed open from
  // an empty file, since both return an empty string.
  if (error) *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  std::vector<char> buf(1 << 20);
  DWORD n = 0;
  // The limit is checked before each read, not inside it, so the result can be longer: a limit of
  // 4096 still returns up to the full buffer of 1 MiB. That buffer size is a multiple of 512, as
  // reads from a snapshot's device must be.
  while (out.size() < limit && ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0)
    out.append(buf.data(), n);
  CloseHandle(h);
  return out;
}

// Replaces an existing file as a whole. A failed ASSERT leaves only this function, so the calling
// test goes on with the failure noted.
void writeFile(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << " " << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
  CloseHandle(h);
}

std::vector<uint8_t> bitmapOf(const std::string& device) {
  HANDLE h =
      CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << device;
  // Zeroed, so the bitmap starts at cluster 0. The reply has ample room: even one bit for each
  // 512-byte sector of the 96 MiB volume would be 196,608 bits, or 24 KiB.
  STARTING_LCN_INPUT_BUFFER start{};
  std::vector<uint8_t> reply(1 << 20);
  DWORD n = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, reply.data(),
                                  static_cast<DWORD>(reply.size()), &n, nullptr);
  EXPECT_TRUE(ok) << GetLastError();
  CloseHandle(h);
  // Cut to the bytes actually returned, header included, so comparing two replies compares the
  // cluster counts as well as the bits. A failed query gives an empty vector.
  reply.resize(ok ? n : 0);
  return reply;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(VssBackupComponents, SnapshotKeepsTheVolumeAsTakenWhileCChanges) {
  testsupport::ScopedMachine m(windowsMachine);
  const std::string hiveBefore = readAll("C:" + std::string(kSystemHive));
  ASSERT_FALSE(hiveBefore.empty());
  const auto c = sim::findVolumeByLetter(*m, 'C');
  ASSERT_TRUE(c);
  // The raw copy and the bitmap are taken before the snapshot, with no write in between, so the
  // snapshot has to match both exactly.
  const auto rawBefore = testsupport::extractVolume(*m, *c, m.dir() / "c-before.ntfs");
  const auto bitmapBefore = bitmapOf("\\\\.\\C:");

  const Snapshot s = takeSnapshot(kKeptContext);
  ASSERT_EQ(s.hr, S_OK) << s.step;
  const auto shadow = onlyShadow(m);
  EXPECT_EQ(s.id.size(), 38u);
  EXPECT_TRUE(sim::findShadowCopy(m->stateDir(), s.id)) << s.id;  // the id the caller got names it

  // C: changes: a file replaced, a file added, both through the drive letter.
  writeFile("C:" + std::string(kSystemHive), std::string(200000, 'x'));
  writeFile("C:\\Users\\User\\added.txt", "new on the live volume");
  // Makes sure the change reached the live volume. Without it, finding the old hive in the
  // snapshot would prove nothing.
  ASSERT_EQ(readAll("C:" + std::string(kSystemHive)), std::string(200000, 'x'));

  const std::string device = devicePath(shadow);
  // The file is read through the snapshot's device, which must still give the old content after
  // the live file was replaced.
  EXPECT_EQ(readAll(device + kSystemHive), hiveBefore);
  DWORD error = 0;
  readAll(device + "\\Users\\User\\added.txt", &error);
  // The added file is missing in the snapshot although its folder is on the live volume, so later
  // additions do not show through.
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(bitmapOf(device), bitmapBefore);
  EXPECT_NE(bitmapOf("\\\\.\\C:"), bitmapBefore);  // the live volume did move on

  // Byte for byte the volume of that moment, and as long as the volume.
  std::ifstream in(rawBefore, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two strings of 96 MiB.
  EXPECT_TRUE(readAll(device) == expected);
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  GET_LENGTH_INFORMATION length{};
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &n, nullptr));
  EXPECT_EQ(static_cast<uint64_t>(length.Length.QuadPart), c->size());
  CloseHandle(h);
}

TEST(VssBackupComponents, SnapshotOfTheBackupContextEndsWithTheObjectThatTookIt) {
  testsupport::ScopedMachine m(windowsMachine);
  IVssBackupComponents* vss = nullptr;
  // Passing `vss` keeps the object alive after the helper returns. This context ties the snapshot
  // to the object, so otherwise it would be gone before the checks below.
  const Snapshot s = takeSnapshot(kBackupContext, L"C:\\", &vss);
  ASSERT_EQ(s.hr, S_OK) << s.step;
  const auto shadow = onlyShadow(m);
  DWORD error = 0;
  EXPECT_FALSE(readAll(devicePath(shadow), &error, 4096).empty());
  // The last release ends the snapshot: it leaves the list, and its device path can no longer be
  // opened.
  vss->Release();
  EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
  readAll(devicePath(shadow), &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Kept past the release when the context says so.
  ASSERT_EQ(takeSnapshot(kKeptContext).hr, S_OK);
  EXPECT_EQ(sim::listShadowCopies(m->stateDir()).size(), 1u);
}

TEST(VssBackupComponents, EachInjectedFailureSurfacesWhereItWasPut) {
  struct Case {
    // The name of a call, alone or followed by "async" or "wait". All of them must surface under
    // the same step, because finish() folds the call's result, the wait's result and the final
    // status into one code.
    const char* fault;  // command of the "vss" fault
    uint32_t code;      // 0: the usual code
    HRESULT expected;
    const char* step;
  };
  const Case cases[] = {
      {"CreateVssBackupComponents", 0, E_ACCESSDENIED, "CreateVssBackupComponents"},
      {"InitializeForBackup", 0x80042302u, VSS_E_UNEXPECTED, "InitializeForBackup"},
      {"SetBackupState", 0, VSS_E_UNEXPECTED, "SetBackupState"},
      {"SetContext", 0x80070057u, E_INVALIDARG, "SetContext"},
      {"GatherWriterMetadata", 0, VSS_E_UNEXPECTED, "GatherWriterMetadata"},
      {"GatherWriterMetadata async", 0x80042315u, VSS_E_UNEXPECTED_WRITER_ERROR, "GatherWriterMetadata"},
      {"StartSnapshotSet", 0, VSS_E_UNEXPECTED, "StartSnapshotSet"},
      {"AddToSnapshotSet", 0x8004230Cu, VSS_E_VOLUME_NOT_SUPPORTED, "AddToSnapshotSet"},
      {"PrepareForBackup", 0, VSS_E_UNEXPECTED, "PrepareForBackup"},
      {"PrepareForBackup wait", 0, VSS_E_UNEXPECTED, "PrepareForBackup"},
      {"DoSnapshotSet", 0, VSS_E_UNEXPECTED, "DoSnapshotSet"},
      {"DoSnapshotSet async", 0x8004231Fu, VSS_E_INSUFFICIENT_STORAGE, "DoSnapshotSet"},
      {"DoSnapshotSet wait", 0x80042313u, VSS_E_FLUSH_WRITES_TIMEOUT, "DoSnapshotSet"},
      {"BackupComplete", 0, VSS_E_UNEXPECTED, "BackupComplete"},
      {"GatherWriterStatus async", 0, VSS_E_UNEXPECTED_PROVIDER_ERROR, "GatherWriterStatus"},
  };
  testsupport::ScopedMachine m(windowsMachine);
  // Runs in parallel with `cases`, one flag for each, so a new case needs its flag at the same
  // index. Only the last two are true: BackupComplete and GatherWriterStatus come after
  // DoSnapshotSet, when the snapshot already exists.
  const bool snapshotBeforeFault[] = {false, false, false, false, false, false, false, false,
                                      false, false, false, false, false, true,  true};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.fault);
    sim::CommandFault f;
    f.tool = "vss";
    f.command = c.fault;
    // One use for each fault, so it is spent in its own round and does not hit the next one.
    f.times = 1;
    f.code = c.code;
    sim::addCommandFault(m->stateDir(), f);
    const Snapshot s = takeSnapshot(kKeptContext);
    EXPECT_EQ(s.hr, c.expected);
    EXPECT_EQ(s.step, c.step);
    // Holds for the last two cases as well: their snapshot exists, but the chain failed, so the
    // helper hands out no id.
    EXPECT_TRUE(s.id.empty());
    // Only a failure after the snapshot leaves one behind.
    EXPECT_EQ(sim::listShadowCopies(m->stateDir()).size(), snapshotBeforeFault[i] ? 1u : 0u);
    // Clears what a late failure left behind, or the count in the next round would be off by one.
    for (const auto& shadow : sim::listShadowCopies(m->stateDir())) sim::deleteShadowCopy(m->stateDir(), shadow.id);
  }
  // Every fault was used up: the next snapshot succeeds.
  EXPECT_EQ(takeSnapshot(kKeptContext).hr, S_OK);
}

// One object goes through the whole sequence. Each refused call must leave its state unchanged,
// because the right call that follows is still expected to succeed.
TEST(VssBackupComponents, CallsOutOfOrderOrOnUnknownVolumesAreRefused) {
  testsupport::ScopedMachine m(windowsMachine);
  IVssBackupComponents* vss = nullptr;
  IVssAsync* async = nullptr;
  VSS_ID set{}, id{};
  wchar_t c[] = L"C:\\";
  ASSERT_EQ(CreateVssBackupComponents(&vss), S_OK);
  EXPECT_EQ(vss->StartSnapshotSet(&set), VSS_E_BAD_STATE);  // not initialised
  ASSERT_EQ(vss->InitializeForBackup(), S_OK);
  EXPECT_EQ(vss->InitializeForBackup(), VSS_E_BAD_STATE);
  EXPECT_EQ(vss->AddToSnapshotSet(c, GUID_NULL, &id), VSS_E_BAD_STATE);  // no set started
  // An unknown context is refused without using up the one chance to set it: the valid call after
  // it succeeds, and a second valid one is refused even with the same value.
  EXPECT_EQ(vss->SetContext(0x1234), E_INVALIDARG);
  ASSERT_EQ(vss->SetContext(kKeptContext), S_OK);
  EXPECT_EQ(vss->SetContext(kKeptContext), VSS_E_BAD_STATE);
  ASSERT_EQ(vss->StartSnapshotSet(&set), S_OK);
  EXPECT_EQ(vss->StartSnapshotSet(&set), VSS_E_SNAPSHOT_SET_IN_PROGRESS);
  EXPECT_EQ(vss->DoSnapshotSet(&async), VSS_E_BAD_STATE);  // no volume in the set
  wchar_t unknown[] = L"Q:\\";
  wchar_t folder[] = L"C:\\Windows\\";
  // An unused letter and a folder on an existing volume get the same answer, so the name has to be
  // the root of a volume.
  EXPECT_EQ(vss->AddToSnapshotSet(unknown, GUID_NULL, &id), VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(vss->AddToSnapshotSet(folder, GUID_NULL, &id), VSS_E_OBJECT_NOT_FOUND);
  ASSERT_EQ(vss->AddToSnapshotSet(c, GUID_NULL, &id), S_OK);
  EXPECT_EQ(vss->AddToSnapshotSet(c, GUID_NULL, &id), VSS_E_OBJECT_ALREADY_EXISTS);
  EXPECT_EQ(vss->DoSnapshotSet(&async), VSS_E_BAD_STATE);   // writers not prepared
  EXPECT_EQ(vss->BackupComplete(&async), VSS_E_BAD_STATE);  // nothing taken yet
  // The writers are still not prepared, yet the answer is E_INVALIDARG and not VSS_E_BAD_STATE:
  // the null pointer is checked before the order of calls.
  EXPECT_EQ(vss->DoSnapshotSet(nullptr), E_INVALIDARG);
  EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
  vss->Release();
}

TEST(VssBackupComponents, TwoSnapshotsGetTheirOwnDevicesAndNumbersAreNotReused) {
  testsupport::ScopedMachine m(windowsMachine);
  const Snapshot a = takeSnapshot(kKeptContext);
  // The kept context leaves the first snapshot in place, so two exist at the same time, each with
  // its own mount point.
  const Snapshot b = takeSnapshot(kKeptContext, L"D:\\");
  ASSERT_EQ(a.hr, S_OK);
  ASSERT_EQ(b.hr, S_OK);
  const auto sa = sim::findShadowCopy(m->stateDir(), a.id);
  const auto sb = sim::findShadowCopy(m->stateDir(), b.id);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sb->number, sa->number + 1);
  EXPECT_EQ(sa->mountPoint, "C:\\");
  EXPECT_EQ(sb->mountPoint, "D:\\");
  // Deletes the snapshot with the highest number, the case in which reuse would show. If the two
  // had numbers 1 and 2, the next one must get 3 and not 2 again.
  ASSERT_TRUE(sim::deleteShadowCopy(m->stateDir(), b.id));
  const Snapshot c = takeSnapshot(kKeptContext);
  ASSERT_EQ(c.hr, S_OK);
  EXPECT_EQ(sim::findShadowCopy(m->stateDir(), c.id)->number, sb->number + 1);
}

TEST(VssBackupComponents, StringFromGuid2WritesTheBracedUpperCaseForm) {
  // The last eight bytes are written in two groups: the first two after the third hyphen, the
  // other six after the fourth.
  const GUID g = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  wchar_t text[40];
  EXPECT_EQ(StringFromGUID2(g, text, 40), 39);
  EXPECT_EQ(std::wstring(text), L"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  // 38 places would hold the characters but not the closing zero, so the result is 0 and not a
  // shortened text.
  EXPECT_EQ(StringFromGUID2(g, text, 38), 0);  // no room for the zero
}

TEST(ShadowCopyDevice, RefusesWritesAndNamesThatAreNoSnapshot) {
  testsupport::ScopedMachine m(windowsMachine);
  ASSERT_EQ(takeSnapshot(kKeptContext).hr, S_OK);
  const std::string device = devicePath(onlyShadow(m));
  struct Case {
    std::string path;
    DWORD access;
    DWORD disposition;
    DWORD error;
  };
  // A missing file inside a snapshot and a missing device both give ERROR_FILE_NOT_FOUND, while a
  // file below a missing device gives ERROR_PATH_NOT_FOUND. Number 99 is free, because this
  // machine has a single snapshot. CREATE_NEW and CREATE_ALWAYS are refused even with read access,
  // since they would change the snapshot.
  const Case cases[] = {
      {device, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {device + kSystemHive, GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {device + "\\new.txt", GENERIC_READ, CREATE_NEW, ERROR_ACCESS_DENIED},
      {device + "\\Windows\\missing.txt", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {sim::shadowDevicePath(99), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {sim::shadowDevicePath(99) + kSystemHive, GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {device, GENERIC_READ, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HANDLE h = CreateFileA(c.path.c_str(), c.access, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A read handle does not write either, and reads only whole sectors.
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char sector[512] = {};
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(h, sector, sizeof sector, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // 100 bytes are not a multiple of the 512-byte sector, so the read is refused as a bad
  // parameter, though the handle may read.
  EXPECT_FALSE(ReadFile(h, sector, 100, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(ReadFile(h, sector, sizeof sector, &n, nullptr));
  // An NTFS boot sector carries its eight-character name from byte 3. Finding it here also shows
  // that the refused read did not move the position away from 0.
  EXPECT_EQ(std::string(sector + 3, 8), "NTFS    ");
  CloseHandle(h);
  // A handle opened without access rights (for queries) reads nothing, nor asks the length.
  h = CreateFileA(device.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // Opening without access rights succeeds, and the refusal comes only with the read or the length
  // query.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(h, sector, sizeof sector, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  GET_LENGTH_INFORMATION length{};
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
}

TEST(SimVssadmin, ListsTheSnapshotInItsLayoutAndDeletesItQuietly) {
  testsupport::ScopedMachine m(windowsMachine);
  const Snapshot s = takeSnapshot(kKeptContext);
  ASSERT_EQ(s.hr, S_OK);
  const auto shadow = onlyShadow(m);
  const auto c = sim::findVolumeByLetter(*m, 'C');
  // As the disk clone asks: the id in braces and quotes.
  std::string bare = s.id.substr(1, 36);
  // The id had its braces cut off, 38 characters down to 36, and gets them back here inside
  // quotes.
  const auto list = runProgram("vssadmin list shadows /shadow=\"{" + bare + "}\"");
  EXPECT_EQ(list.exitCode, 0u) << list.output;
  // rfind with position 0 can only match at the start, so the banner must be the very first thing
  // printed.
  EXPECT_EQ(list.output.rfind("vssadmin 1.1 - Volume Shadow Copy Service administrative command-line tool\r\n", 0), 0u)
      << list.output;
  // Each piece carries its indentation and, apart from the creation time, its line end, so the
  // layout is checked as well as the values. The time changes from run to run, so that piece stops
  // before it.
  for (const std::string& line :
       {"Contents of shadow copy set ID: " + shadow.setId + "\r\n",
        std::string("   Contained 1 shadow copies at creation time: "), "      Shadow Copy ID: " + shadow.id + "\r\n",
        "         Original Volume: (C:)" + c->name() + "\r\n",
        "         Shadow Copy Volume: " + devicePath(shadow) + "\r\n",
        std::string("         Type: ApplicationRollback\r\n")})
    EXPECT_TRUE(contains(list.output, line)) << line << list.output;

  // The device path as a reader of that output finds it: the line from the marker on.
  std::istringstream lines(list.output);
  std::string line, path;
  // 46 is the length of kMarker, so a shorter line cannot contain it. getline splits at the line
  // feed and leaves the carriage return, which has to go before the path can be used.
  while (std::getline(lines, line))
    if (line.size() >= 46 && contains(line, kMarker)) {
      path = line.substr(line.find(kMarker));
      if (!path.empty() && path.back() == '\r') path.pop_back();
      break;
    }
  EXPECT_EQ(path, devicePath(shadow));
  // The path cut out of the text must work as it stands: with the hive's path added it opens the
  // file in the snapshot.
  EXPECT_FALSE(readAll(path + kSystemHive).empty());

  // A malformed id, and an id of no snapshot: no device path in the output.
  for (const char* query : {"vssadmin list shadows /shadow=\"{}\"",
                            "vssadmin list shadows /shadow={00000000-0000-0000-0000-000000000000}"}) {
    const auto r = runProgram(query);
    EXPECT_NE(r.exitCode, 0u) << query;
    EXPECT_FALSE(contains(r.output, kMarker)) << r.output;
  }

  // Runs through cmd and without asking: /Quiet leaves out the (Y/N) question, which nobody here
  // would answer.
  const auto del = runProgram("cmd /c vssadmin delete shadows /shadow=\"{" + bare + "}\" /Quiet");
  EXPECT_EQ(del.exitCode, 0u) << del.output;
  EXPECT_FALSE(contains(del.output, "(Y/N)")) << del.output;
  // The deletion took place in another process and is seen here through the shared state
  // directory.
  EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
  DWORD error = 0;
  readAll(devicePath(shadow), &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  readAll(devicePath(shadow) + kSystemHive, &error);
  // With the snapshot gone, its device and a file below it give the same two errors as a number
  // that was never used.
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  const auto none = runProgram("vssadmin list shadows");
  EXPECT_TRUE(contains(none.output, "No items found that satisfy the query.\r\n")) << none.output;
}
