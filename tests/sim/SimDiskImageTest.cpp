// The sparse image behind a simulated drive, and the command log's bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "TestMachine.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

uint64_t allocatedBytes(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// The bytes the process holds from the allocator: the sanitizers' own count where one runs (its
// allocator stands in for the C library's), the C library's otherwise.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
size_t heldBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void addRecords(sim::CommandLog& log, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    sim::CommandRecord r;
    r.ioctl = static_cast<uint32_t>(i);
    r.command.assign(16, 0x28);
    log.add(std::move(r));
  }
}

}  // namespace

// Zeroing a drive must not fill the host's disk: aligned runs of zeros leave holes as holes and
// take no more than the blocks they overwrite, and what is read back is what was written, across
// every border between data and holes.
TEST(SimDiskImage, ZeroRunsTakeNoHostBlocksAndEverythingReadsBack) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0), 64ull << 20)); });
  sim::Drive& d = *m->drive(0);
  const auto path = d.image().path();
  const uint64_t fresh = allocatedBytes(path);

  std::vector<uint8_t> zeros(32ull << 20, 0);
  uint32_t done = 0;
  ASSERT_EQ(d.write(32ull << 20, zeros.data(), static_cast<uint32_t>(zeros.size()), done), 0u);
  EXPECT_LT(allocatedBytes(path), fresh + (1ull << 20)) << "32 MiB of zeros over holes took host blocks";

  // Data in the first half of each MiB and holes in the second, so that one piece of a transfer
  // meets both.
  std::vector<uint8_t> data(32ull << 20, 0);
  for (size_t mib = 0; mib < 32; ++mib) std::fill_n(data.begin() + (mib << 20), 512 << 10, 0xA5);
  ASSERT_EQ(d.write(0, data.data(), static_cast<uint32_t>(data.size()), done), 0u);
  const uint64_t filled = allocatedBytes(path);
  EXPECT_GE(filled, 16ull << 20);
  EXPECT_LT(filled, (16ull << 20) + (1ull << 20)) << "the zero halves took host blocks";
  // Zeros over the data and the holes among and behind it: the data is gone, the holes stay.
  std::vector<uint8_t> wide(64ull << 20, 0);
  ASSERT_EQ(d.write(0, wide.data(), static_cast<uint32_t>(wide.size()), done), 0u);
  // A host file system may spend a block or so on its own records when the data is rewritten; the
  // fault this guards against, the holes among the data being filled, would add 16 MiB.
  EXPECT_LT(allocatedBytes(path), filled + (1ull << 20)) << "zeros over data took more host blocks";
  std::vector<uint8_t> readBack(64ull << 20, 0xEE);
  ASSERT_EQ(d.read(0, readBack.data(), static_cast<uint32_t>(readBack.size()), done), 0u);
  EXPECT_TRUE(std::all_of(readBack.begin(), readBack.end(), [](uint8_t b) { return b == 0; }));

  // A pattern of data and zeros at borders that are and are not aligned to the hole size.
  std::vector<uint8_t> mixed(4ull << 20, 0);
  std::mt19937 random(7);
  const std::pair<size_t, size_t> runs[] = {
      {0, 512}, {65536 * 3 + 512, 4096}, {1 << 20, 65536}, {(4 << 20) - 512, 512}};
  for (const auto& [at, n] : runs)
    for (size_t i = 0; i < n; ++i) mixed[at + i] = static_cast<uint8_t>(random() | 1);
  const uint64_t offset = 512 * 7;  // not aligned to the hole size either
  ASSERT_EQ(d.write(offset, mixed.data(), static_cast<uint32_t>(mixed.size()), done), 0u);
  std::vector<uint8_t> back(mixed.size() + 2 * 65536, 0xEE);
  ASSERT_EQ(d.read(offset - 512 * 7, back.data(), static_cast<uint32_t>(back.size()), done), 0u);
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 512 * 7, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::memcmp(back.data() + 512 * 7, mixed.data(), mixed.size()), 0);
  EXPECT_TRUE(std::all_of(back.begin() + 512 * 7 + mixed.size(), back.end(), [](uint8_t b) { return b == 0; }));
  // Small reads of the same places agree.
  for (const auto& [at, n] : runs) {
    std::vector<uint8_t> piece(4096);
    const uint64_t from = (offset + at) / 512 * 512;
    ASSERT_EQ(d.read(from, piece.data(), 4096, done), 0u);
    EXPECT_EQ(std::memcmp(piece.data(), back.data() + from, 4096), 0) << at;
  }
}

// A zero pass writes its requests one by one, and what the image's file system said of one
// request's range must not stand for the next when another writer changed the file between them:
// its data in a hole is zeroed, a hole it punched stays zeros, and a range the drive itself
// discarded takes no host blocks when zeros follow. A request whose only nonzero byte lies
// anywhere in it is written, not taken for zeros.
TEST(SimDiskImage, EachZeroRequestSeesTheImageAsItIsNow) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0), 64ull << 20)); });
  sim::Drive& d = *m->drive(0);
  const auto path = d.image().path();
  constexpr uint32_t kRequest = 128 << 10;
  constexpr uint64_t kMiB = 1 << 20;
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const std::vector<uint8_t> pattern(4 * kMiB, 0x5A);
  const std::vector<uint8_t> zeros(kRequest, 0);
  uint32_t done = 0;
  auto zeroRange = [&](uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; at += kRequest) ASSERT_EQ(d.write(at, zeros.data(), kRequest, done), 0u) << at;
  };
  auto zerosAt = [&](uint64_t from, uint64_t len) {
    std::vector<uint8_t> back(len, 0xEE);
    EXPECT_EQ(d.read(from, back.data(), static_cast<uint32_t>(len), done), 0u);
    return std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0; });
  };

  // Data written from outside over [8, 12) MiB; the pass's first request there learns the extent.
  ASSERT_EQ(::pwrite(other, pattern.data(), pattern.size(), 8 * kMiB), static_cast<ssize_t>(pattern.size()));
  zeroRange(8 * kMiB, 8 * kMiB + kRequest);
  // Another writer punches a hole inside it; the drive discards another part of it itself.
  ASSERT_EQ(::fallocate(other, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 9 * kMiB, kMiB), 0);
  ASSERT_TRUE(d.image().discard(10 * kMiB, kMiB));
  const uint64_t beforeRest = allocatedBytes(path);
  zeroRange(8 * kMiB + kRequest, 12 * kMiB);
  EXPECT_TRUE(zerosAt(8 * kMiB, 4 * kMiB));
  // The discarded MiB was named as data before the discard: zeros over it stay a hole. (The MiB
  // punched from outside may take its blocks again; its bytes are zeros all the same.)
  EXPECT_LE(allocatedBytes(path), beforeRest + kMiB) << "zeros over the discarded range took host blocks";

  // A hole the pass has just met is filled from outside before the next request reaches it.
  zeroRange(16 * kMiB, 16 * kMiB + kRequest);
  ASSERT_EQ(::pwrite(other, pattern.data(), kMiB, 16 * kMiB + kRequest),
            static_cast<ssize_t>(kMiB));
  zeroRange(16 * kMiB + kRequest, 18 * kMiB);
  EXPECT_TRUE(zerosAt(16 * kMiB, 2 * kMiB)) << "data written into a hole between two requests stayed";
  ::close(other);

  // One nonzero byte anywhere in a request: at its ends, at the ends of a 64 KiB piece, inside.
  for (const uint32_t at : {0u, 1u, 255u, 256u, 4095u, 65535u, 65536u, 100000u, kRequest - 1}) {
    std::vector<uint8_t> one(kRequest, 0);
    one[at] = 0x01;
    const uint64_t where = 32 * kMiB;
    ASSERT_EQ(d.write(where, one.data(), kRequest, done), 0u) << at;
    std::vector<uint8_t> back(kRequest, 0xEE);
    ASSERT_EQ(d.read(where, back.data(), kRequest, done), 0u) << at;
    EXPECT_EQ(back, one) << "the byte at " << at << " was taken for a zero";
  }
}

// The observer gets the record as the log keeps it, byte fields and texts included, while the
// log keeps its own.
TEST(SimCommandLog, TheObserverAndTheLogGetTheWholeRecord) {
  sim::CommandLog log;
  std::vector<sim::CommandRecord> seen;
  log.setObserver([&](const sim::CommandRecord& r) { seen.push_back(r); });
  for (uint8_t op : {0x28, 0x2A}) {
    sim::CommandRecord r;
    r.ioctl = 0x4D014;
    r.command = {op, 0, 0, 0, 1, 0x2C, 0, 0, 8, 0};
    r.dataOut = std::vector<uint8_t>(sim::CommandRecord::kDataOutKept, op);
    r.note = "a note longer than a short string keeps";
    r.via = "disk 0";
    log.add(r);
  }
  log.setObserver(nullptr);
  const auto all = log.all();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const uint8_t op = i ? 0x2A : 0x28;
    for (const sim::CommandRecord* r : {&all[i], static_cast<const sim::CommandRecord*>(&seen[i])}) {
      EXPECT_EQ(r->command, (std::vector<uint8_t>{op, 0, 0, 0, 1, 0x2C, 0, 0, 8, 0}));
      EXPECT_EQ(r->dataOut, std::vector<uint8_t>(sim::CommandRecord::kDataOutKept, op));
      EXPECT_EQ(r->note, "a note longer than a short string keeps");
      EXPECT_EQ(r->via, "disk 0");
    }
  }
}

// Every field comes back as it went in, at the lengths a record's slot holds and past them (a
// long note, an NVMe command, a HID command of more than 64 bytes), also where the ring has gone
// round and a record of one kind took the place of one of the other.
TEST(SimCommandLog, RecordsOfEveryFieldLengthComeBackWhole) {
  struct Case {
    const char* what;
    size_t command, dataOut, note, via;
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, 0},
      {"a CDB", 16, 0, 9, 6},
      {"an NVMe command and data out at their rooms", 64, sim::CommandRecord::kDataOutKept, 46, 22},
      {"a command past its room", 65, 8, 4, 6},
      {"data out past its room", 10, sim::CommandRecord::kDataOutKept + 1, 4, 6},
      {"a note past its room", 10, 0, 47, 6},
      {"a handle name past its room", 10, 0, 4, 23},
      {"every field long", 300, 200, 120, 60},
  };
  auto make = [](const Case& c, uint32_t n) {
    sim::CommandRecord r;
    r.drive = n % 7;
    r.ioctl = n;
    r.command.assign(c.command, static_cast<uint8_t>(n * 3));
    r.bytesIn = n + 1;
    r.bytesOut = n + 2;
    r.error = n + 3;
    r.note.assign(c.note, static_cast<char>('a' + n % 26));
    r.flags = n + 4;
    r.dataBuffer = n % 2 != 0;
    r.dataAddress = uint64_t{n} << 20;
    r.cdbLength = n + 5;
    r.timeout = n + 6;
    r.transferLength = n + 7;
    r.dataOut.assign(c.dataOut, static_cast<uint8_t>(n * 5));
    r.reportCount = n + 8;
    r.via.assign(c.via, static_cast<char>('A' + n % 26));
    return r;
  };
  auto same = [](const sim::CommandRecord& a, const sim::CommandRecord& b) {
    return a.drive == b.drive && a.ioctl == b.ioctl && a.command == b.command && a.bytesIn == b.bytesIn &&
           a.bytesOut == b.bytesOut && a.error == b.error && a.note == b.note && a.flags == b.flags &&
           a.dataBuffer == b.dataBuffer && a.dataAddress == b.dataAddress && a.cdbLength == b.cdbLength &&
           a.timeout == b.timeout && a.transferLength == b.transferLength && a.dataOut == b.dataOut &&
           a.reportCount == b.reportCount && a.via == b.via;
  };
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  sim::CommandLog log;
  // Round the ring and a bit more, the kinds taking turns, so that each slot is written by one
  // kind and then by the next.
  const size_t total = sim::CommandLog::kCapacity + 2 * kCases + 3;
  for (size_t i = 0; i < total; ++i) log.add(make(cases[i % kCases], static_cast<uint32_t>(i)));
  const auto all = log.all();
  ASSERT_EQ(all.size(), sim::CommandLog::kCapacity);
  const size_t first = total - sim::CommandLog::kCapacity;
  size_t wrong = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const size_t n = first + i;
    if (!same(all[i], make(cases[n % kCases], static_cast<uint32_t>(n))) && ++wrong < 5)
      ADD_FAILURE() << "record " << n << ": " << cases[n % kCases].what;
  }
  EXPECT_EQ(wrong, 0u);
  // The newest of each kind, by its request.
  for (size_t k = 0; k < kCases; ++k) {
    SCOPED_TRACE(cases[k].what);
    const size_t n = total - 1 - ((total - 1 - k) % kCases);
    const auto one = log.forIoctl(static_cast<uint32_t>(n));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(same(one[0], make(cases[k], static_cast<uint32_t>(n))));
  }
  // A clear lets go of the long records too: what comes after is only what was added since.
  log.clear();
  log.add(make(cases[1], 7));
  const auto again = log.all();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(same(again[0], make(cases[1], 7)));
}

// A machine cleared between runs (a fuzz input each) reuses its log's room: a short run takes
// the room it uses, not the whole ring's, and a clear keeps the room a run grew for the next.
TEST(SimCommandLog, ARunTakesTheRoomItUsesAndAClearKeepsItForTheNext) {
  sim::CommandLog log;
  size_t before = heldBytes();
  addRecords(log, 3);
  EXPECT_LT(heldBytes() - before, size_t{64} << 10) << "three records took the room of the whole ring";
  addRecords(log, 1000);
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  before = heldBytes();
  addRecords(log, 1003);
  // The records' own commands (16 bytes each) and nothing for their slots.
  EXPECT_LT(heldBytes() - before, size_t{1003} * 48) << "the cleared log asked for its slots again";
  const auto all = log.all();
  ASSERT_EQ(all.size(), 1003u);
  EXPECT_EQ(all.front().ioctl, 0u);
  EXPECT_EQ(all.back().ioctl, 1002u);
}

TEST(SimCommandLog, KeepsTheNewestRecordsWithinItsCapacity) {
  sim::CommandLog log;
  const size_t total = sim::CommandLog::kCapacity + 10;
  for (size_t i = 0; i < total; ++i) {
    sim::CommandRecord r;
    r.ioctl = static_cast<uint32_t>(i);
    log.add(r);
  }
  EXPECT_EQ(log.size(), sim::CommandLog::kCapacity);
  EXPECT_EQ(log.dropped(), 10u);
  const auto all = log.all();
  EXPECT_EQ(all.front().ioctl, 10u);
  EXPECT_EQ(all.back().ioctl, total - 1);
  EXPECT_EQ(log.forIoctl(static_cast<uint32_t>(total - 1)).size(), 1u);
  EXPECT_TRUE(log.forIoctl(9).empty());
  // Oldest first all the way, across the place where the newest records took the oldest's.
  size_t outOfOrder = 0;
  for (size_t i = 0; i < all.size(); ++i) outOfOrder += all[i].ioctl != 10 + i;
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(log.forIoctl(static_cast<uint32_t>(sim::CommandLog::kCapacity + 5)).size(), 1u);

  // A cleared log starts afresh.
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.dropped(), 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    sim::CommandRecord r;
    r.ioctl = 100 + i;
    log.add(r);
  }
  const auto again = log.all();
  ASSERT_EQ(again.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(again[i].ioctl, 100 + i);
}
