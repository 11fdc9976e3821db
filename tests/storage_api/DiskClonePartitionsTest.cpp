// The clone's partition copy: the raw sector copy between two simulated drives, with its chunks,
// progress and failure codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestMachine.h"
#include "api/StorageApi.h"
#include "cmn/DiskClonePartitions.h"
#include "platform/win32.h"
#include "sim/MachineBuilder.h"

using namespace DiskCloneUtil;

namespace {

constexpr uint64_t kSourceAt = 1 << 20;
constexpr uint64_t kTargetAt = 3 << 20;

void twoDrives(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(1)));
}

HANDLE openDrive(int n) {
  HANDLE h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(StorageApi::OpenDevice("\\\\.\\PhysicalDrive" + std::to_string(n), h), StorageApi::OK);
  return h;
}

// Bytes that differ from sector to sector and from the copy's own buffer fill.
std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 512 * 7 + i + seed) % 251);
  return s;
}

void writeAt(HANDLE h, uint64_t offset, const std::string& data) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  ASSERT_EQ(n, data.size());
}

std::string readAt(HANDLE h, uint64_t offset, size_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  std::string data(length, '\0');
  DWORD n = 0;
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) ||
      !ReadFile(h, data.data(), static_cast<DWORD>(length), &n, nullptr))
    return {};
  data.resize(n);
  return data;
}

struct Drives {
  Drives() : m(twoDrives), source(openDrive(0)), target(openDrive(1)) {}
  ~Drives() {
    CloseHandle(source);
    CloseHandle(target);
  }
  testsupport::ScopedMachine m;
  HANDLE source;
  HANDLE target;
};

}  // namespace

TEST(DiskClonePartitions, RawCopyMovesEverySectorInChunksAndCountsThem) {
  // 2.5 chunks and one sector more: the last request is shorter than the buffer.
  const size_t length = kRawCopyBuffer * 2 + kRawCopyBuffer / 2 + 512;
  const struct {
    const char* name;
    bool shortRead;  // one read ends 4 KiB in, and the following requests are as short
  } cases[] = {{"whole chunks", false}, {"after a short read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drives d;
    const std::string data = pattern(length, 3);
    writeAt(d.source, kSourceAt, data);
    const std::string after = pattern(512, 77);
    writeAt(d.target, kTargetAt + length, after);
    if (c.shortRead) {
      sim::Fault f;
      f.kind = sim::Fault::Kind::ShortRead;
      f.offset = kSourceAt + 4096;
      f.remaining = 1;
      d.m->drive(0)->faults().add(f);
    }
    StorageApi::sProgress progress;
    progress.current = 10;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, length, d.target, kTargetAt, &progress), StorageApi::OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(readAt(d.target, kTargetAt, length), data);
    EXPECT_EQ(readAt(d.target, kTargetAt + length, 512), after);
    EXPECT_EQ(progress.current.load(), 10 + length / 512);
    EXPECT_EQ(progress.step.load(), 0u);
    EXPECT_EQ(progress.finished.load(), 0);
    EXPECT_NE(out.find("Progress: 100%\n"), std::string::npos) << out;
  }
}

TEST(DiskClonePartitions, RawCopyOfNothingAndWithoutProgress) {
  Drives d;
  const std::string data = pattern(kRawCopyBuffer, 9);
  writeAt(d.source, kSourceAt, data);
  testing::internal::CaptureStdout();
  EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, 0, d.target, kTargetAt, nullptr), StorageApi::OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Progress: 100%\n");
  EXPECT_NE(readAt(d.target, kTargetAt, 512), data.substr(0, 512));
  EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, data.size(), d.target, kTargetAt, nullptr), StorageApi::OK);
  EXPECT_EQ(readAt(d.target, kTargetAt, data.size()), data);
}

TEST(DiskClonePartitions, RawCopyRefusesPartSectorsBeforeTouchingAnything) {
  const struct {
    uint64_t sourceOffset, length, targetOffset;
  } cases[] = {{kSourceAt + 1, 4096, kTargetAt}, {kSourceAt, 4095, kTargetAt}, {kSourceAt, 4096, kTargetAt + 256}};
  Drives d;
  writeAt(d.source, kSourceAt, pattern(8192, 1));
  const std::string before = readAt(d.target, kTargetAt, 8192);
  for (const auto& c : cases) {
    StorageApi::sProgress progress;
    EXPECT_EQ(CopyPartitionRaw(d.source, c.sourceOffset, c.length, d.target, c.targetOffset, &progress),
              StorageApi::INVALID_ARG);
    EXPECT_EQ(progress.current.load(), 0u);
    EXPECT_EQ(progress.step.load(), 0u);
  }
  EXPECT_EQ(readAt(d.target, kTargetAt, 8192), before);
}

TEST(DiskClonePartitions, RawCopyFailuresLeaveTheirStepCode) {
  const uint64_t length = kRawCopyBuffer * 3;
  const struct {
    const char* name;
    int drive;
    sim::Fault::Kind kind;
    uint64_t offset, faultLength;
    uint64_t step;
    uint64_t sectorsCounted;
  } cases[] = {
      {"source seek", 0, sim::Fault::Kind::SeekFail, kSourceAt, 1, STEP_RAW_SEEK, 0},
      {"target seek", 1, sim::Fault::Kind::SeekFail, kTargetAt, 1, STEP_RAW_SEEK, 0},
      {"read in the second chunk", 0, sim::Fault::Kind::IoErrorAt, kSourceAt + kRawCopyBuffer + 512, 512, STEP_RAW_READ,
       256},
      {"write in the third chunk", 1, sim::Fault::Kind::IoErrorAt, kTargetAt + 2 * kRawCopyBuffer, 512, STEP_RAW_WRITE,
       512},
      {"read of no data", 0, sim::Fault::Kind::ShortRead, kSourceAt + kRawCopyBuffer, 0, STEP_RAW_NO_DATA, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drives d;
    sim::Fault f;
    f.kind = c.kind;
    f.offset = c.offset;
    f.length = c.faultLength;
    d.m->drive(c.drive)->faults().add(f);
    StorageApi::sProgress progress;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, length, d.target, kTargetAt, &progress), StorageApi::FAIL);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(progress.step.load(), c.step);
    EXPECT_EQ(progress.current.load(), c.sectorsCounted);
    EXPECT_EQ(out.find("Progress: 100%"), std::string::npos) << out;
  }
}

TEST(DiskClonePartitions, RawCopyStopsAfterTheChunkInHandOnCancel) {
  Drives d;
  const std::string data = pattern(kRawCopyBuffer * 2, 5);
  writeAt(d.source, kSourceAt, data);
  const std::string secondBefore = readAt(d.target, kTargetAt + kRawCopyBuffer, kRawCopyBuffer);
  StorageApi::sProgress progress;
  progress.cancel = 1;
  EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, data.size(), d.target, kTargetAt, &progress), StorageApi::ABORTED);
  EXPECT_EQ(progress.result.load(), StorageApi::ABORTED);
  EXPECT_EQ(progress.finished.load(), 1);
  EXPECT_EQ(progress.current.load(), kRawCopyBuffer / 512);
  EXPECT_EQ(readAt(d.target, kTargetAt, kRawCopyBuffer), data.substr(0, kRawCopyBuffer));
  EXPECT_EQ(readAt(d.target, kTargetAt + kRawCopyBuffer, kRawCopyBuffer), secondBefore);
}

TEST(DiskClonePartitions, SeekAbsoluteTakesTheMethodModuloThree) {
  Drives d;
  writeAt(d.source, kSourceAt, pattern(4096, 2));
  const struct {
    DWORD method;
    int64_t offset;
    uint64_t expected;
  } cases[] = {{FILE_BEGIN, 4096, 4096}, {3, 8192, 8192}, {FILE_CURRENT + 3, 512, 8704}, {FILE_BEGIN, -512, 8704}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto result = SeekAbsolute(d.source, c.offset, c.method);
    EXPECT_EQ(result, c.offset < 0 ? StorageApi::FAIL : StorageApi::OK);
    LARGE_INTEGER zero{}, now{};
    ASSERT_TRUE(SetFilePointerEx(d.source, zero, &now, FILE_CURRENT));
    EXPECT_EQ(static_cast<uint64_t>(now.QuadPart), c.expected);
  }
}
