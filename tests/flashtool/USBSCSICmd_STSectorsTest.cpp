// The sector read and write commands: their command blocks, their own retry loops, the verifying
// wrappers and the block, SRAM and range commands, on the maker drive's image in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// The byte counts in the tables below follow from this size: 8 sectors are 4096 bytes, 64 are
// 32768, and 128 are the 65536 that fill one request to the bridge.
constexpr uint32_t kSector = 512;
constexpr char kLetter = 'E';
constexpr uint64_t kFree = 300;   // 12Ch: between the partition table and the data volume
constexpr uint64_t kFar = 60000;  // past the data volume
// What the sector commands return once their repeats are used up and the drive still answers CHECK
// CONDITION. It is negative, so it cannot be confused with the Win32 error codes they return when
// the request itself fails.
constexpr int kCheckCondition = -2;

// The i / kSector term is what makes neighbouring sectors differ. Over 512 bytes i * 7 grows by
// 3584, a multiple of 256, so without the term each sector would be the same and a piece written
// to the wrong place would still compare equal. With seed 3, sector 0 starts with 3 and sector 128
// with 131. The values wrap after 256 sectors, so sector 256 equals sector 0.
Bytes pattern(size_t bytes, uint8_t seed) {
  Bytes b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / kSector);
  return b;
}

// The opcode is either the first CDB byte (0x28, 0xA8) or, for the 06h commands, the first two
// bytes together (0x060A read, 0x060B write), so a fault can hit reads and leave writes alone. The
// other fields keep their defaults, under which the fault stays in force for repeated sends; tests
// set remaining or after to limit it.
sim::Fault faultOn(sim::Fault::Kind kind, int opcode) {
  sim::Fault f;
  f.kind = kind;
  f.opcode = opcode;
  return f;
}

// Adds direct access to the drive's image and faults to the command fixture. The image helpers go
// round the commands under test, so they can prepare or check sectors without adding journal
// entries and without relying on the code being tested.
class SectorCommands : public VendorSenderFixture {
 protected:
  // Uses EXPECT_TRUE because the ASSERT macros need a function returning void. After a failed read
  // the test goes on with the zeroed buffer and is still reported as failed.
  Bytes image(uint64_t lba, uint32_t count) {
    Bytes b(uint64_t(count) * kSector);
    EXPECT_TRUE(drive().image().read(lba * kSector, b.data(), b.size()));
    return b;
  }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test runs on, already marked as
  // failed.
  void putImage(uint64_t lba, const Bytes& b) { ASSERT_TRUE(drive().image().write(lba * kSector, b.data(), b.size())); }
  void fault(const sim::Fault& f) { drive().faults().add(f); }
  // 256 sectors, 128 KiB, zeroed anew for each test because the fixture is built again. Calls that
  // name a larger count may use it only where the command is refused or fails before it gets past
  // this size.
  Bytes buf = Bytes(256 * kSector, 0);
};

}  // namespace

// The forms as the drive receives them; each row is one command that ends GOOD.
TEST_F(SectorCommands, CdbForms) {
  // In these calls the 1 or 0 after the buffer picks read or write, and the next flag the vendor
  // form. The number after that lands in CDB byte 11 of the 06h form (5 gives 0x05) and appears in
  // neither the standard nor the 16-byte form.
  VendorCmd& c = *cmd;
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT;
  uint8_t* b = buf.data();
  // A row holds a name, the call, the expected CDB, the data direction, the bytes moved and the
  // time-out in seconds. The time-out depends on the entry point: 60 by letter, 180 by handle, 10
  // for NT_readwrite_sectors, and the caller's own 20 for NT_readwrite_sectors_H. A nonzero
  // subcode goes into byte 6 and forces the 06h form even with the vendor flag at 0, but the
  // 16-byte form drops it, as the last row shows with subcode 7.
  const std::vector<GoldenCommand> rows = {
      {"letter, vendor read", [&] { return c.NT_readwrite_sectors_l(kLetter, 0x12C, 8, b, 1, 1, 5, 0); },
       cdbOf(16, {0x06, 0x0A, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x08, 0x56, 0x52, 0x05}), in, 4096, 60},
      {"letter, standard read", [&] { return c.NT_readwrite_sectors_l(kLetter, 0x12C, 8, b, 1, 0, 5, 0); },
       cdbOf(16, {0x28, 0x00, 0x00, 0x00, 0x01, 0x2C, 0x4F, 0x00, 0x08, 0x56}), in, 4096, 60},
      {"letter, 16-byte write", [&] { return c.NT_readwrite_sectors_l(kLetter, 0x12C, 2, b, 0, 0, 5, 1); },
       cdbOf(16, {0x8A, 0x00, 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0, 0, 0, 0x02}), out, 1024, 60},
      {"handle, vendor 16-byte read", [&] { return c.NT_readwrite_sectors_Hl(h(), 0x12C, 2, b, 1, 1, 9, 1); },
       cdbOf(16, {0x88, 0x0A, 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0, 0, 0, 0x02}), in, 1024, 180},
      {"handle, vendor write", [&] { return c.NT_readwrite_sectors_Hl(h(), 0x12C, 3, b, 0, 1, 9, 0); },
       cdbOf(16, {0x06, 0x0B, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x03, 0x56, 0x57, 0x09}), out, 1536, 180},
      {"caller-timed, 12-byte read", [&] { return c.NT_readwrite_sectors_H(h(), 0x12C, 8, b, 1, 0, 0, 0, 1, 20); },
       cdbOf(16, {0xA8, 0x00, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x08, 0x4F, 0x56}), in, 4096, 20},
      {"caller-timed, vendor 12-byte write",
       [&] { return c.NT_readwrite_sectors_H(h(), 0x12C, 8, b, 0, 1, 4, 0, 1, 20); },
       cdbOf(16, {0xAA, 0x0B, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x08, 0x4F, 0x56}), out, 4096, 20},
      {"caller-timed, subcode", [&] { return c.NT_readwrite_sectors_H(h(), 0x12C, 8, b, 1, 0, 4, 3, 0, 20); },
       cdbOf(16, {0x06, 0x0A, 0x00, 0x00, 0x01, 0x2C, 0x03, 0x00, 0x08, 0x56, 0x52, 0x04}), in, 4096, 20},
      {"subcode by letter", [&] { return c.NT_readwrite_sectors(kLetter, 0x12C, 8, b, 1, 0, 5, 7, 0); },
       cdbOf(12, {0x06, 0x0A, 0x00, 0x00, 0x01, 0x2C, 0x07, 0x00, 0x08, 0x56, 0x52, 0x05}), in, 4096, 10},
      {"standard write by letter", [&] { return c.NT_readwrite_sectors(kLetter, 0x12C, 8, b, 0, 0, 5, 0, 0); },
       cdbOf(12, {0x2A, 0x00, 0x00, 0x00, 0x01, 0x2C, 0x4F, 0x00, 0x08, 0x56}), out, 4096, 10},
      {"16-byte by letter", [&] { return c.NT_readwrite_sectors(kLetter, 0x12C, 8, b, 1, 1, 5, 7, 1); },
       cdbOf(16, {0x88, 0x0A, 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0, 0, 0, 0x08}), in, 4096, 10},
  };
  expectGolden(drive(), rows);
}

// An address past the drive: the CDB carries it whole, the drive refuses it, and the status is
// asked again ten times, 100 ms apart.
TEST_F(SectorCommands, LongAddressPastTheDriveIsRefusedByTheDrive) {
  // The clock is virtual, so the elapsed time can be compared exactly: eleven sends with ten waits
  // of 100 ms between them give 1000 ms.
  const uint64_t start = now();
  // The final 1 selects the 16-byte CDB, whose address field is bytes 2 to 9. 2^32 sets byte 5 to
  // 1 and leaves the four low address bytes zero, so a CDB cut to 32 bits would have written to
  // sector 0 instead of being refused.
  EXPECT_EQ(cmd->NT_readwrite_sectors_Hl(h(), 1ull << 32, 2, buf.data(), 0, 1, 5, 1), kCheckCondition);
  EXPECT_EQ(now() - start, 1000u);
  const auto j = journal();
  ASSERT_EQ(j.size(), 11u);
  for (const auto& e : j) {
    EXPECT_EQ(e.cdb, cdbOf(16, {0x8A, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(e.status, 2);
    // Guards the index below: an answer with too little sense data fails here instead of being
    // read past its end.
    ASSERT_GE(e.sense.size(), 14u);
    EXPECT_EQ(e.sense[12], 0x21);  // LOGICAL BLOCK ADDRESS OUT OF RANGE
  }
}

// What the CDB cannot carry is refused before anything is opened or sent.
TEST_F(SectorCommands, CountsTheFormCannotCarryAreRefused) {
  VendorCmd& c = *cmd;
  uint8_t* b = buf.data();
  // Each row is the first value that no longer fits. 0x10000 sectors need 17 bits; 0x800000
  // sectors of 512 bytes are exactly 2^32 bytes, one more than a 32-bit length holds; and two
  // sectors from FFFFFFFFh end on sector 2^32, although the first address still fits.
  const std::vector<std::pair<const char*, std::function<int()>>> rows = {
      {"no buffer", [&] { return c.NT_readwrite_sectors_Hl(h(), kFree, 1, nullptr, 1, 1, 0, 0); }},
      {"short count past 16 bits", [&] { return c.NT_readwrite_sectors_l(kLetter, kFree, 0x10000, b, 1, 1, 0, 0); }},
      {"bytes past 32 bits", [&] { return c.NT_readwrite_sectors_Hl(h(), kFree, 0x800000, b, 1, 1, 0, 1); }},
      {"12-byte bytes past 32 bits", [&] { return c.NT_readwrite_sectors_H(h(), 0, 0x800000, b, 1, 1, 0, 0, 1, 10); }},
      {"short address past sector FFFFFFFFh",
       [&] { return c.NT_readwrite_sectors(kLetter, 0xFFFFFFFFull, 2, b, 1, 1, 0, 0, 0); }},
  };
  for (const auto& [name, run] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(), 1);
  }
  EXPECT_TRUE(journal().empty());
  // The arguments are valid here and only the device is not, which gives 2 where a refused
  // argument gives 1. The journal must still be empty afterwards.
  EXPECT_EQ(c.NT_readwrite_sectors_Hl(INVALID_HANDLE_VALUE, kFree, 1, b, 1, 1, 0, 0), 2);
  EXPECT_EQ(c.NT_readwrite_sectors_H(INVALID_HANDLE_VALUE, kFree, 1, b, 1, 1, 0, 0, 0, 10), 2);
  EXPECT_EQ(c.NT_readwrite_sectors_l('Q', kFree, 1, b, 1, 1, 0, 0), 2);  // no such drive
  EXPECT_TRUE(journal().empty());
}

// Data written through one form reads back through another, and is what the image holds.
TEST_F(SectorCommands, WrittenThroughOneFormReadsBackThroughAnother) {
  VendorCmd& c = *cmd;
  // Both functions take the first sector, the count and the data, so calls with different
  // parameter lists fit one table.
  struct Row {
    const char* name;
    std::function<int(uint64_t, uint32_t, uint8_t*)> write, read;
  };
  const std::vector<Row> rows = {
      {"vendor by letter, standard by handle",
       [&](uint64_t l, uint32_t n, uint8_t* d) { return c.NT_readwrite_sectors_l(kLetter, l, n, d, 0, 1, 0, 0); },
       [&](uint64_t l, uint32_t n, uint8_t* d) { return c.NT_readwrite_sectors_Hl(h(), l, n, d, 1, 0, 0, 0); }},
      {"16-byte by handle, 12-byte",
       [&](uint64_t l, uint32_t n, uint8_t* d) { return c.NT_readwrite_sectors_Hl(h(), l, n, d, 0, 1, 0, 1); },
       [&](uint64_t l, uint32_t n, uint8_t* d) {
         // This form takes a 32-bit address, hence the cast; the sectors used here, from 60000 up,
         // fit easily.
         return c.NT_readwrite_sectors_H(h(), static_cast<uint32_t>(l), n, d, 1, 0, 0, 0, 1, 10);
       }},
      {"12-byte with vendor, subcode by letter",
       [&](uint64_t l, uint32_t n, uint8_t* d) {
         return c.NT_readwrite_sectors_H(h(), static_cast<uint32_t>(l), n, d, 0, 1, 0, 0, 1, 10);
       },
       [&](uint64_t l, uint32_t n, uint8_t* d) { return c.NT_readwrite_sectors(kLetter, l, n, d, 1, 0, 0, 2, 0); }},
      {"standard by letter, 16-byte by letter",
       [&](uint64_t l, uint32_t n, uint8_t* d) { return c.NT_readwrite_sectors(kLetter, l, n, d, 0, 0, 0, 0, 0); },
       [&](uint64_t l, uint32_t n, uint8_t* d) { return c.NT_readwrite_sectors(kLetter, l, n, d, 1, 0, 0, 0, 1); }},
  };
  // The position moves on by 16 sectors and the seed by one for each row, so data left by an
  // earlier row cannot make a later one pass.
  uint64_t lba = kFar;
  uint8_t seed = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes data = pattern(16 * kSector, seed++);
    Bytes back(data.size(), 0);
    EXPECT_EQ(r.write(lba, 16, data.data()), 0);
    EXPECT_EQ(r.read(lba, 16, back.data()), 0);
    EXPECT_EQ(back, data);
    // Reading back is not enough by itself: if both forms made the same mistake in the address,
    // the data would still match. The image shows that it went to the intended sectors.
    EXPECT_EQ(image(lba, 16), data);
    lba += 16;
  }
}

// Three of the forms send once and repeat ten times, 100 ms apart. The caller-timed form repeats
// only twice, which makes 3 sends and 200 ms.
TEST_F(SectorCommands, ADriveThatNeverAcceptsIsAskedElevenTimes) {
  VendorCmd& c = *cmd;
  uint8_t* b = buf.data();
  struct Row {
    const char* name;
    int opcode;
    std::function<int()> run;
    size_t sends;
    uint64_t ms;
  };
  const std::vector<Row> rows = {
      {"letter", 0x28, [&] { return c.NT_readwrite_sectors_l(kLetter, kFree, 1, b, 1, 0, 0, 0); }, 11, 1000},
      {"handle", 0x060B, [&] { return c.NT_readwrite_sectors_Hl(h(), kFree, 1, b, 0, 1, 0, 0); }, 11, 1000},
      {"subcode", 0x060A, [&] { return c.NT_readwrite_sectors(kLetter, kFree, 1, b, 1, 0, 0, 1, 0); }, 11, 1000},
      {"caller-timed", 0xA8, [&] { return c.NT_readwrite_sectors_H(h(), kFree, 1, b, 1, 0, 0, 0, 1, 10); }, 3, 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one drive, so the previous row's fault and journal must go first; otherwise
    // an old fault could hit this row and the send count would include earlier commands.
    drive().faults().clear();
    sim::vendor::clearJournal(drive());
    fault(faultOn(sim::Fault::Kind::CheckCondition, r.opcode));
    const uint64_t start = now();
    EXPECT_EQ(r.run(), kCheckCondition);
    EXPECT_EQ(journal().size(), r.sends);
    EXPECT_EQ(now() - start, r.ms);
  }
}

TEST_F(SectorCommands, AFailedRequestEndsTheLoopAtOnce) {
  // Here the request itself fails, so there is no drive status to ask about again. Both forms
  // return the Win32 error after a single send and without waiting, unlike the CHECK CONDITION
  // case above; the caller-timed form does repeat such failures, as the next test shows.
  fault(faultOn(sim::Fault::Kind::FailRequest, 0x060A));
  const uint64_t start = now();
  EXPECT_EQ(cmd->NT_readwrite_sectors_l(kLetter, kFree, 1, buf.data(), 1, 1, 0, 0), ERROR_IO_DEVICE);
  EXPECT_EQ(cmd->NT_readwrite_sectors_Hl(h(), kFree, 1, buf.data(), 1, 1, 0, 0), ERROR_IO_DEVICE);
  EXPECT_EQ(journal().size(), 2u);
  EXPECT_EQ(now(), start);
}

// The caller-timed transfer: two more sends after a failure, and a semaphore time-out that comes
// back quickly sent again without counting (ten times at most).
TEST_F(SectorCommands, CallerTimedRetriesAndTheSemaphoreRule) {
  // The limit between quick and slow is half the time-out: with the 10 seconds passed below, a
  // failure after 4999 ms is quick and one after 5000 ms is not.
  struct Row {
    const char* name;
    uint32_t error;
    int remaining;     // of the failure
    uint64_t delayMs;  // each failed request takes this long
    int result;
    size_t sends;
  };
  // Four quick time-outs followed by GOOD take 5 sends, more than the 3 that counted failures
  // allow. When they go on for good, the loop ends at 11, the first send and ten free repeats,
  // without adding the two counted ones. Slow time-outs and other errors stop at 3.
  const std::vector<Row> rows = {
      {"fast time-outs, then GOOD", ERROR_SEM_TIMEOUT, 4, 0, 0, 5},
      {"fast time-outs for good", ERROR_SEM_TIMEOUT, -1, 0, ERROR_SEM_TIMEOUT, 11},
      {"fast time-out just under half", ERROR_SEM_TIMEOUT, -1, 4999, ERROR_SEM_TIMEOUT, 11},
      {"slow time-outs are counted", ERROR_SEM_TIMEOUT, -1, 5000, ERROR_SEM_TIMEOUT, 3},
      {"another error", ERROR_IO_DEVICE, -1, 0, ERROR_IO_DEVICE, 3},
      {"one failure, then GOOD", ERROR_IO_DEVICE, 1, 0, 0, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    drive().faults().clear();
    sim::vendor::clearJournal(drive());
    sim::Fault f = faultOn(sim::Fault::Kind::FailRequest, 0xA8);
    f.win32Error = r.error;
    // -1 keeps the failure in force for the whole row; a positive number is how many sends fail
    // before the drive answers normally.
    f.remaining = r.remaining;
    fault(f);
    if (r.delayMs) {
      // A second fault on the same opcode supplies the duration, since the failure alone takes no
      // virtual time. It gets the same remaining count so that both end with the same send.
      sim::Fault d = faultOn(sim::Fault::Kind::Delay, 0xA8);
      d.delayMs = r.delayMs;
      d.remaining = r.remaining;
      fault(d);
    }
    EXPECT_EQ(cmd->NT_readwrite_sectors_H(h(), static_cast<uint32_t>(kFree), 1, buf.data(), 1, 0, 0, 0, 1, 10),
              r.result);
    EXPECT_EQ(journal().size(), r.sends);
  }
}

TEST_F(SectorCommands, OneTransferAboveTheDriversLimitIsRefusedByTheDriver) {
  // The bridge takes 64 KiB a request: a read of 129 sectors in one transfer never reaches the
  // drive, one of 128 does.
  cmd->_rwVerifyCount = 0;
  // The counts 128 and 129 rest on this limit: 65536 / 512 = 128. If the simulated bridge changes,
  // this fails first and points to the reason.
  ASSERT_EQ(drive().spec().maxTransferBytes, 65536u);
  // The handle wrapper splits writes but passes a read on whole, so 300 sectors are refused just
  // like 129 and no smaller pieces are tried.
  EXPECT_EQ(cmd->NT_readwrite_sectors_Hverify(h(), kFar, 300, buf.data(), 1, 1, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cmd->NT_readwrite_sectors_Hverify(h(), kFar, 129, buf.data(), 1, 1, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(journal().empty());
  const Bytes data = pattern(128 * kSector, 9);
  putImage(kFar, data);
  Bytes back(data.size(), 0);
  EXPECT_EQ(cmd->NT_readwrite_sectors_Hverify(h(), kFar, 128, back.data(), 1, 1, 0, 0), 0);
  EXPECT_EQ(back, data);
  const auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].transferLength, 128 * kSector);
}

TEST_F(SectorCommands, WrappersPiecesAndVerification) {
  VendorCmd& c = *cmd;
  Bytes data = pattern(300 * kSector, 3);
  Bytes readBack(300 * kSector);
  // One expected command: op is the second CDB byte, 0x0A for a read and 0x0B for a write, with
  // lba and count in sectors.
  struct Send {
    uint8_t op;
    uint64_t lba;
    uint32_t count;
  };
  // verifyCount is the upper limit of write and read-back passes for a piece; 0 turns the
  // read-back off. garbleReads spoils the data coming back so that the comparison fails.
  struct Row {
    const char* name;
    int verifyCount;
    bool garbleReads;
    std::function<int()> run;
    int result;
    std::vector<Send> sends;
  };
  const uint64_t L = kFar;
  // A matching read-back ends a piece at once, so limits of 2 and 3 still give one write and one
  // read. With garbled reads both passes are used and the result is 1. The wrappers treat reads
  // differently: by handle a read goes out once whatever the limit, by letter it is repeated on
  // every pass, so a limit of 2 gives two reads.
  const std::vector<Row> rows = {
      {"handle, no verification: pieces of 128",
       0,
       false,
       [&] { return c.NT_readwrite_sectors_Hverify(h(), L, 300, data.data(), 0, 1, 0, 0); },
       0,
       {{0x0B, L, 128}, {0x0B, L + 128, 128}, {0x0B, L + 256, 44}}},
      {"handle, read in one transfer",
       2,
       false,
       [&] { return c.NT_readwrite_sectors_Hverify(h(), L, 128, readBack.data(), 1, 1, 0, 0); },
       0,
       {{0x0A, L, 128}}},
      {"handle, verified write",
       2,
       false,
       [&] { return c.NT_readwrite_sectors_Hverify(h(), L, 130, data.data(), 0, 1, 0, 0); },
       0,
       {{0x0B, L, 128}, {0x0A, L, 128}, {0x0B, L + 128, 2}, {0x0A, L + 128, 2}}},
      {"handle, read-back differs",
       2,
       true,
       [&] { return c.NT_readwrite_sectors_Hverify(h(), L, 8, data.data(), 0, 1, 0, 0); },
       1,
       {{0x0B, L, 8}, {0x0A, L, 8}, {0x0B, L, 8}, {0x0A, L, 8}}},
      {"letter, no verification",
       0,
       false,
       [&] { return c.NT_readwrite_sectors_verify(kLetter, L, 8, data.data(), 0, 1, 0, 0); },
       0,
       {{0x0B, L, 8}}},
      {"letter, verified write",
       3,
       false,
       [&] { return c.NT_readwrite_sectors_verify(kLetter, L, 8, data.data(), 0, 1, 0, 0); },
       0,
       {{0x0B, L, 8}, {0x0A, L, 8}}},
      {"letter, read-back differs",
       2,
       true,
       [&] { return c.NT_readwrite_sectors_verify(kLetter, L, 8, data.data(), 0, 1, 0, 0); },
       1,
       {{0x0B, L, 8}, {0x0A, L, 8}, {0x0B, L, 8}, {0x0A, L, 8}}},
      {"letter, a read done every pass",
       2,
       false,
       [&] { return c.NT_readwrite_sectors_verify(kLetter, L, 8, buf.data(), 1, 1, 0, 0); },
       0,
       {{0x0A, L, 8}, {0x0A, L, 8}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    drive().faults().clear();
    sim::vendor::clearJournal(drive());
    c._rwVerifyCount = r.verifyCount;
    if (r.garbleReads) {
      // Only 060Ah is hit, so the writes reach the image intact even in the rows that end with 1.
      // The image check after the loop depends on that.
      sim::Fault g = faultOn(sim::Fault::Kind::Garbage, 0x060A);
      g.dataOnly = true;
      fault(g);
    }
    const uint64_t start = now();
    EXPECT_EQ(r.run(), r.result);
    // No virtual time may pass: the wrappers do not wait between passes, not even after a
    // mismatch.
    EXPECT_EQ(now(), start);
    const auto j = journal();
    // Must stop the test on a mismatch, because the loop below indexes r.sends with the journal's
    // positions.
    ASSERT_EQ(j.size(), r.sends.size());
    for (size_t i = 0; i < j.size(); ++i) {
      SCOPED_TRACE(i);
      // The expected CDB takes the length of the received one, because the letter and handle forms
      // need not agree on it; whatever is not set below must be zero.
      Bytes want(j[i].cdb.size(), 0);
      want[0] = 0x06;
      want[1] = r.sends[i].op;
      // Puts the address in bytes 2 to 5, high byte first: 60000 is EA60h and gives 00 00 EA 60,
      // and the second piece at 60128 gives 00 00 EA E0.
      for (int k = 0; k < 4; ++k) want[2 + k] = static_cast<uint8_t>(r.sends[i].lba >> (8 * (3 - k)));
      want[7] = static_cast<uint8_t>(r.sends[i].count >> 8);
      want[8] = static_cast<uint8_t>(r.sends[i].count);
      want[9] = 'V';
      want[10] = r.sends[i].op == 0x0A ? 'R' : 'W';
      EXPECT_EQ(j[i].cdb, want);
      EXPECT_EQ(j[i].transferLength, r.sends[i].count * kSector);
    }
  }
  // Holds after all rows because each write puts the start of the same data at L; only the first
  // row writes all 300 sectors, and the later ones repeat part of it.
  EXPECT_EQ(image(L, 300), data);
}

TEST_F(SectorCommands, WriteAndCompare) {
  VendorCmd& c = *cmd;
  // 129 sectors, so that the row above the limit is refused for its count and not for want of
  // data.
  Bytes data = pattern(129 * kSector, 5);
  struct Row {
    const char* name;
    uint32_t count;
    uint8_t read;
    int failOpcode;  // a request of this operation fails
    bool garbleReads;
    int result;
    size_t sends;
  };
  // The result tells which step failed: 1 for a call that asks for a read, 2 for too many sectors,
  // 16 for the write, 17 for the read-back and 18 for the comparison. The first two are found
  // before anything is sent; a failed write skips the read-back, so it leaves one send instead of
  // two.
  const std::vector<Row> rows = {
      {"written and equal", 8, 0, 0, false, 0, 2},
      {"more than 128 sectors", 129, 0, 0, false, 2, 0},
      {"a read", 8, 1, 0, false, 1, 0},
      {"write fails", 8, 0, 0x060B, false, 16, 1},
      {"read-back fails", 8, 0, 0x060A, false, 17, 2},
      {"read-back differs", 8, 0, 0, true, 18, 2},
  };
  // A null handle makes the command go by letter; results and send counts must be the same either
  // way.
  for (const bool byHandle : {true, false}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (byHandle ? " by handle" : " by letter"));
      drive().faults().clear();
      sim::vendor::clearJournal(drive());
      if (r.failOpcode) fault(faultOn(sim::Fault::Kind::FailRequest, r.failOpcode));
      if (r.garbleReads) {
        sim::Fault g = faultOn(sim::Fault::Kind::Garbage, 0x060A);
        g.dataOnly = true;
        fault(g);
      }
      EXPECT_EQ(c.NT_write_verify_sectors(kLetter, static_cast<uint32_t>(kFar), r.count, data.data(), r.read, 1, 0,
                                          byHandle ? h() : nullptr, 0),
                r.result);
      EXPECT_EQ(journal().size(), r.sends);
    }
  }
  // A missing buffer is reported with the same 16 as a failed write.
  EXPECT_EQ(c.NT_write_verify_sectors(kLetter, static_cast<uint32_t>(kFar), 8, nullptr, 0, 1, 0, h(), 0), 16);
}

TEST_F(SectorCommands, WriteAndCompareWithTheSubcode) {
  VendorCmd& c = *cmd;
  Bytes data = pattern(8 * kSector, 6);
  // The subcode 0x11 goes into byte 6 of both the write and the read-back, and it brings the 06h
  // form although the vendor flag is 0. The second call sets the long-address flag: the 16-byte
  // CDBs have no subcode, yet byte 1 still holds 0B and 0A.
  EXPECT_EQ(c.NT_write_verify_sectors_ex(kLetter, static_cast<uint32_t>(kFar), 8, data.data(), 0, 0, 3, h(), 0x11, 0),
            0);
  EXPECT_EQ(
      c.NT_write_verify_sectors_ex(kLetter, static_cast<uint32_t>(kFar), 8, data.data(), 0, 0, 3, nullptr, 0x11, 1), 0);
  const auto j = journal();
  ASSERT_EQ(j.size(), 4u);
  const std::vector<Bytes> want = {
      cdbOf(16, {0x06, 0x0B, 0x00, 0x00, 0xEA, 0x60, 0x11, 0x00, 0x08, 0x56, 0x57, 0x03}),
      cdbOf(16, {0x06, 0x0A, 0x00, 0x00, 0xEA, 0x60, 0x11, 0x00, 0x08, 0x56, 0x52, 0x03}),
      cdbOf(16, {0x8A, 0x0B, 0, 0, 0, 0, 0, 0, 0xEA, 0x60, 0, 0, 0, 0x08}),
      cdbOf(16, {0x88, 0x0A, 0, 0, 0, 0, 0, 0, 0xEA, 0x60, 0, 0, 0, 0x08}),
  };
  // Ten seconds by handle and by letter alike, although the plain commands by letter and by handle
  // in CdbForms use 60 and 180.
  const uint32_t timeouts[] = {10, 10, 10, 10};
  for (size_t i = 0; i < j.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(j[i].cdb, want[i]);
    EXPECT_EQ(j[i].timeout, timeouts[i]);
  }
  EXPECT_EQ(image(kFar, 8), data);
}

TEST_F(SectorCommands, BlockSramAndQuickWriteCommands) {
  VendorCmd& c = *cmd;
  // The drive's own sector model takes sectors, not blocks: the block forms get scripted answers.
  sim::vendor::addAnswer(drive(), {0x06, 0x0A}, Answer::good());
  sim::vendor::addAnswer(drive(), {0x06, 0x0B}, Answer::good());
  sim::vendor::addAnswer(drive(), {0x28}, Answer::good());
  sim::vendor::addAnswer(drive(), {0x2A}, Answer::good());
  // Commands without a data phase use the unspecified direction and length 0. That is the case for
  // the quick write and for the block write given 0 sectors per block; with 4 per block, 2 blocks
  // send 2 * 4 * 512 = 4096 bytes.
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  uint8_t* b = buf.data();
  // The block read divides the caller's sectors: first sector 16 and count 64 at 8 per block
  // become block 2 and count 8, while the transfer stays 64 * 512 = 32768 bytes. Block addresses
  // go high byte first, but the SRAM address goes low byte first in bytes 4 and 5, so 0x5A3 is
  // sent as A3 05 and 0x10FF as FF 10.
  const std::vector<GoldenCommand> rows = {
      {"sectors as blocks, vendor", [&] { return c.NT_read_sec2blks(true, h(), 0, 16, 64, b, 8, 1, 0x33); },
       cdbOf(12, {0x06, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x08, 0x56, 0x52, 0x33}), in, 32768, 10},
      {"sectors as blocks, standard", [&] { return c.NT_read_sec2blks(false, nullptr, kLetter, 16, 64, b, 8, 0, 0); },
       cdbOf(12, {0x28, 0x00, 0x00, 0x00, 0x00, 0x02, 0x4F, 0x00, 0x08, 0x56}), in, 32768, 10},
      {"block write, vendor", [&] { return c.NT_write_blks(1, h(), 0, 0x01020304, 0x0102, b, 0, 1, 0x44); },
       cdbOf(12, {0x06, 0x0B, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x02, 0x56, 0x57, 0x44}), none, 0, 10},
      {"block write, standard", [&] { return c.NT_write_blks(0, nullptr, kLetter, 5, 2, b, 4, 0, 0); },
       cdbOf(12, {0x2A, 0x00, 0x00, 0x00, 0x00, 0x05, 0x4F, 0x00, 0x02, 0x56}), out, 4096, 10},
      {"SRAM read", [&] { return c.NT_sRAM_readwrite_sectors(true, h(), 0, 0x5A3, 3, b, 1); },
       cdbOf(12, {0x06, 0x21, 0x00, 0x00, 0xA3, 0x05, 0x00, 0x00, 0x03}), in, 1536, 10},
      {"SRAM write", [&] { return c.NT_sRAM_readwrite_sectors(true, h(), 0, 0x10FF, 2, b, 0); },
       cdbOf(12, {0x06, 0x20, 0x00, 0x00, 0xFF, 0x10, 0x00, 0x00, 0x02}), out, 1024, 10},
      {"quick write", [&] { return c.NT_QuickWrite30(true, h(), 0, 0x01020304, 0x0506, 0x0708); },
       cdbOf(12, {0x06, 0x86, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}), none, 0, 300},
  };
  expectGolden(drive(), rows);
}

TEST_F(SectorCommands, BlockAndSramRefusals) {
  VendorCmd& c = *cmd;
  // Exactly the 64 sectors named in the block reads below, filled with a nonzero value so that
  // clearing them shows.
  Bytes filled(64 * kSector, 0xAA);
  struct Row {
    const char* name;
    std::function<int()> run;
    int result;
  };
  // Sector 10 is no multiple of 8, so it has no block address, and 0 sectors per block would mean
  // dividing by zero. The SRAM count has a single CDB byte, so 300 cannot be carried. A usable
  // drive letter in the same call does not rescue an invalid handle: the result is 2.
  const std::vector<Row> rows = {
      {"block split does not divide", [&] { return c.NT_read_sec2blks(true, h(), 0, 10, 64, filled.data(), 8, 1, 0); },
       1},
      {"no sectors per block", [&] { return c.NT_read_sec2blks(true, h(), 0, 16, 64, filled.data(), 0, 1, 0); }, 1},
      {"block write by path", [&] { return c.NT_write_blks(2, h(), 0, 1, 1, filled.data(), 8, 1, 0); }, 255},
      {"SRAM on the invalid handle",
       [&] { return c.NT_sRAM_readwrite_sectors(false, INVALID_HANDLE_VALUE, kLetter, 0, 1, filled.data(), 1); }, 2},
      {"SRAM past one count byte", [&] { return c.NT_sRAM_readwrite_sectors(true, h(), 0, 0, 300, filled.data(), 1); },
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(), r.result);
  }
  EXPECT_TRUE(journal().empty());
  // The refused split still clears the caller's sectors.
  EXPECT_EQ(filled, Bytes(64 * kSector, 0));

  // A negative first sector or count is refused before the buffer is touched.
  Bytes kept(kSector, 0xAA);
  // -8 and 8 are both multiples of 8, so a divisibility check alone would let these through. The
  // refusal also has to come before the clearing: kept is one sector long, and clearing the 8
  // sectors named here would run past its end.
  EXPECT_EQ(c.NT_read_sec2blks(true, h(), 0, -8, 8, kept.data(), 8, 1, 0), 1);
  EXPECT_EQ(c.NT_read_sec2blks(true, h(), 0, 8, -8, kept.data(), 8, 1, 0), 1);
  EXPECT_EQ(kept, Bytes(kSector, 0xAA));
  EXPECT_TRUE(journal().empty());
}

// ---- Sector ranges ----

TEST_F(SectorCommands, RangeReadGoesInPiecesOf128) {
  const Bytes data = pattern(300 * kSector, 11);
  putImage(kFar, data);
  for (const bool byHandle : {true, false}) {
    SCOPED_TRACE(byHandle ? "by handle" : "by letter");
    sim::vendor::clearJournal(drive());
    Bytes back(data.size(), 0);
    EXPECT_EQ(cmd->NT_DevReadSectors(kLetter, byHandle ? h() : nullptr, back.data(), static_cast<uint32_t>(kFar), 300),
              0);
    EXPECT_EQ(back, data);
    const auto j = journal();
    ASSERT_EQ(j.size(), 3u);
    const uint32_t counts[] = {128, 128, 44};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // Recomputed from the piece number: 60000, 60128 and 60256. They stay below 2^24, which is
      // why byte 2 is a fixed zero in the expected CDB.
      const uint64_t lba = kFar + 128 * i;
      EXPECT_EQ(j[i].cdb,
                cdbOf(16, {0x06, 0x0A, 0x00, static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
                           static_cast<uint8_t>(lba), 0x00, 0x00, static_cast<uint8_t>(counts[i]), 0x56, 0x52}));
      EXPECT_EQ(j[i].transferLength, counts[i] * kSector);
      // By handle the range passes a shorter time-out than the 180 seconds that the handle form
      // uses in CdbForms; by letter it keeps that form's 60.
      EXPECT_EQ(j[i].timeout, byHandle ? 10u : 60u);
    }
  }
}

// A read the drive cuts short moved only the bytes before the cut: the rest of the caller's
// buffer stays as it was, and the next whole read fills all of it.
TEST_F(SectorCommands, AReadCutShortLeavesTheRestOfTheBufferAsItWas) {
  const Bytes data = pattern(128 * kSector, 23);
  putImage(kFar, data);
  sim::Fault f = faultOn(sim::Fault::Kind::ShortReply, 0x060A);
  // 40 of 128 sectors arrive, 20480 bytes, and 88 are missing. With remaining at 1 only the first
  // read is cut, so the second one below comes whole.
  f.length = 40 * kSector;
  f.remaining = 1;
  fault(f);
  Bytes into(data.size(), 0xA5);
  // A short transfer is reported as an error, so a caller cannot take the partly filled buffer for
  // a complete read.
  EXPECT_EQ(cmd->NT_readwrite_sectors_Hl(h(), kFar, 128, into.data(), 1, 1, 0, 0, 10), ERROR_INVALID_DATA);
  EXPECT_EQ(Bytes(into.begin(), into.begin() + 40 * kSector), Bytes(data.begin(), data.begin() + 40 * kSector));
  EXPECT_EQ(Bytes(into.begin() + 40 * kSector, into.end()), Bytes(88 * kSector, 0xA5));
  EXPECT_EQ(cmd->NT_readwrite_sectors_Hl(h(), kFar, 128, into.data(), 1, 1, 0, 0, 10), 0);
  EXPECT_EQ(into, data);
}

TEST_F(SectorCommands, RangeWriteStopsAtTheFirstFailingPiece) {
  // Taken before the write, as the reference for the sectors that must stay untouched.
  const Bytes before = image(kFar, 300);
  Bytes data = pattern(300 * kSector, 13);
  sim::Fault f = faultOn(sim::Fault::Kind::FailRequest, 0x060B);
  // Lets the first write pass and fails from the second one on.
  f.after = 1;
  fault(f);
  // 2 is the range's code for a failed piece, not the number of the piece: the four-gibibyte test
  // below gets 2 with its first piece failing. Two sends mean that the 44-sector piece was not
  // tried.
  EXPECT_EQ(cmd->NT_DevWriteSectors(kLetter, h(), data.data(), static_cast<uint32_t>(kFar), 300), 2);
  EXPECT_EQ(journal().size(), 2u);
  // The first piece stays written, the rest untouched.
  EXPECT_EQ(image(kFar, 128), Bytes(data.begin(), data.begin() + 128 * kSector));
  EXPECT_EQ(image(kFar + 128, 172), Bytes(before.begin() + 128 * kSector, before.end()));
}

// A verified range reads each piece back after writing it. Its pieces carry the same bytes: a
// read-back that fails or comes back garbled after a good one is written and read again, then
// fails the range.
TEST_F(SectorCommands, VerifiedRangeWriteReadsEachPieceBack) {
  const Bytes piece = pattern(128 * kSector, 19);
  Bytes data = piece;
  data.insert(data.end(), piece.begin(), piece.end());
  data.insert(data.end(), piece.begin(), piece.begin() + 44 * kSector);
  // Each piece is written, then read back.
  struct Piece {
    uint64_t lba;
    uint32_t count;
  };
  struct Row {
    const char* name;
    // No value means no fault. With one, the first piece verifies normally and both passes of the
    // second piece fail, which makes six sends; the third piece is not written.
    std::optional<sim::Fault::Kind> fault;  // on the second and later reads
    int result;
    std::vector<Piece> pieces;
  };
  const uint64_t L = kFar;
  const std::vector<Row> rows = {
      {"all pieces read back alike", std::nullopt, 0, {{L, 128}, {L + 128, 128}, {L + 256, 44}}},
      {"the second read-back fails", sim::Fault::Kind::FailRequest, 2, {{L, 128}, {L + 128, 128}, {L + 128, 128}}},
      {"the second read-back differs", sim::Fault::Kind::Garbage, 2, {{L, 128}, {L + 128, 128}, {L + 128, 128}}},
      // The area it reads into still holds the first piece, the same bytes: only the answer's
      // length tells the half that never came.
      {"the second read-back comes short", sim::Fault::Kind::ShortReply, 2,
       {{L, 128}, {L + 128, 128}, {L + 128, 128}}},
  };
  cmd->_rwVerifyCount = 2;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    drive().faults().clear();
    sim::vendor::clearJournal(drive());
    // Zeroes the range so that the image check of the good row can only be met by this row's own
    // writes.
    putImage(L, Bytes(300 * kSector, 0));
    if (r.fault) {
      sim::Fault f = faultOn(*r.fault, 0x060A);
      f.after = 1;
      f.dataOnly = true;
      fault(f);
    }
    Bytes copy = data;
    EXPECT_EQ(cmd->NT_DevWriteSectors(kLetter, h(), copy.data(), static_cast<uint32_t>(L), 300), r.result);
    // The caller's buffer must come through unchanged: the read-back may not land in the data
    // being written.
    EXPECT_EQ(copy, data);
    const auto j = journal();
    ASSERT_EQ(j.size(), 2 * r.pieces.size());
    for (size_t i = 0; i < j.size(); ++i) {
      SCOPED_TRACE(i);
      // Two journal entries belong to a piece, the write at the even index and its read-back at
      // the odd one.
      const Piece& p = r.pieces[i / 2];
      EXPECT_EQ(j[i].cdb[1], i % 2 ? 0x0A : 0x0B);
      EXPECT_EQ(uint64_t(j[i].cdb[3]) << 16 | uint64_t(j[i].cdb[4]) << 8 | j[i].cdb[5], p.lba);
      EXPECT_EQ(j[i].transferLength, p.count * kSector);
    }
    if (r.result == 0) {
      EXPECT_EQ(image(L, 300), data);
    }
  }
}

// The adapter behind an open handle does not change: for the handle the object opened, its
// alignment is asked once, at the first buffer off a page, and kept until the object opens the
// drive again. A handle the object did not open, or opens for one command, is asked each time.
// Every buffer reaches the port on the adapter's 16-byte boundary whichever way.
TEST_F(SectorCommands, TheAdaptersAlignmentIsAskedOncePerOpenHandle) {
  drive().spec().alignmentMask = 15;
  // Opens the drive again after the mask has changed, so the object starts with no remembered
  // alignment and the first row sees its one question.
  ASSERT_NE(cmd->SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  cmd->_rwVerifyCount = 2;
  const Bytes data = pattern(300 * kSector, 41);
  // A second handle to the same drive, opened by the test and not by the object. It separates
  // remembering by handle from remembering by drive.
  HANDLE own = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  struct Row {
    const char* name;
    // A function and not a stored handle, because the third row opens the drive again and h() has
    // to be asked after that.
    std::function<HANDLE()> handle;  // null: by letter
    // Questions to the adapter for a run of 3 pieces, each read back; -1: one for each of the 6
    // transfers whose buffer lies off a page (the caller's always does, the read-back area may not).
    int queries;
  };
  // The order of the rows matters: the second expects 0 only because the first has already asked,
  // and the third forgets the answer by opening the drive again.
  const Row rows[] = {
      {"the object's handle", [&] { return h(); }, 1},
      {"the object's handle again", [&] { return h(); }, 0},
      {"the object's handle after the drive is opened again",
       [&] {
         EXPECT_NE(cmd->SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
         return h();
       },
       1},
      {"the caller's handle", [&] { return own; }, -1},
      {"by letter", nullptr, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    putImage(kFar, Bytes(300 * kSector, 0));
    // One byte more than needed at the end and 8 in front, filled with EEh, so that a write just
    // outside the caller's data shows up in the checks below. Pieces are 65536 bytes apart, so all
    // three start at the same odd offset within a page.
    Bytes area(8 + data.size() + 1, 0xEE);
    uint8_t* at = area.data() + 8;  // 8 bytes off the allocator's 16-byte boundary
    std::copy(data.begin(), data.end(), at);
    const HANDLE handle = r.handle ? r.handle() : nullptr;
    // Cleared after the handle has been obtained, so that requests made while opening the drive
    // again are not counted.
    m->log().clear();
    EXPECT_EQ(cmd->NT_DevWriteSectors(kLetter, handle, at, static_cast<uint32_t>(kFar), 300), 0);
    EXPECT_EQ(image(kFar, 300), data);
    EXPECT_EQ(Bytes(at, at + data.size()), data);
    EXPECT_EQ(area[7], 0xEE);
    EXPECT_EQ(area.back(), 0xEE);
    int queries = 0;
    // Property 1 is the adapter descriptor, which holds the alignment mask; queries for other
    // properties are not counted.
    for (const auto& rec : m->log().forIoctl(IOCTL_STORAGE_QUERY_PROPERTY)) queries += rec.note == "property 1";
    if (r.queries >= 0) {
      EXPECT_EQ(queries, r.queries);
    } else {
      // At least the three writes come from the caller's buffer, which lies off a page; the three
      // read-backs add a question only if their area does too.
      EXPECT_GE(queries, 3);
      EXPECT_LE(queries, 6);
    }
    const auto sent = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    EXPECT_EQ(sent.size(), 6u);
    // The low four address bits must be zero to suit mask 15, although the caller's buffer sits 8
    // bytes off that boundary.
    for (const auto& rec : sent) EXPECT_EQ(rec.dataAddress & 15, 0u);
  }
  CloseHandle(own);
  drive().spec().alignmentMask = 1;
}

// 2^23 sectors are 4 GiB: the byte total and the offsets do not fit 32 bits, and the run still
// goes piece by piece.
TEST_F(SectorCommands, RangeOfFourGibibytesGoesPieceByPiece) {
  // The failing request ends the run at its first piece, so buf, far smaller than 4 GiB, is
  // enough. 2^23 * 512 is 2^32, which is 0 in 32 bits: a total kept in 32 bits would send nothing
  // and report success.
  fault(faultOn(sim::Fault::Kind::FailRequest, 0x060A));
  EXPECT_EQ(cmd->NT_DevReadSectors(kLetter, h(), buf.data(), 0, 1u << 23), 2);
  fault(faultOn(sim::Fault::Kind::FailRequest, 0x060B));
  EXPECT_EQ(cmd->NT_DevWriteSectors(kLetter, h(), buf.data(), 0, 1u << 23), 2);
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].transferLength, 65536u);
  EXPECT_EQ(j[1].transferLength, 65536u);
  // The faults are still in force, so a result of 0 also shows that no 060Ah read was sent for an
  // empty range.
  EXPECT_EQ(cmd->NT_DevReadSectors(kLetter, h(), buf.data(), 0, 0), 0);
}

namespace {

// A separate machine for addresses beyond 32 bits: 4 TiB are 2^33 sectors, so sector 2^32 exists
// and a write there can succeed.
class LargeDriveSectors : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the virtual time and the
  // temporary folder exist before the machine and outlast it.
  sim::VirtualTimeScope time;
  flashtest::ScopedCurrentFolder folder;
  testsupport::ScopedMachine m{[](sim::MachineBuilder& b) {
    sim::DriveSpec d = makerDrive();
    d.capacityBytes = 4ull << 40;
    b.addDrive(d);
  }};
  UFWDeviceDesc desc{};
  sim::Drive& drive() { return *m->drive(0); }
};

}  // namespace

// A run across sector FFFFFFFFh goes on at sector 2^32 (long address), not at sector 0.
TEST_F(LargeDriveSectors, RangeWritePastSectorFFFFFFFFGoesOnAtTwoToThe32) {
  std::filesystem::create_directory("logs");
  VendorCmd cmd(&desc, "logs");
  ASSERT_NE(cmd.SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  // Sector 0 is where an address wrapped to 32 bits would land, so its content is kept for
  // comparison at the end.
  Bytes sectorZero(kSector);
  ASSERT_TRUE(drive().image().read(0, sectorZero.data(), kSector));
  // Drops whatever opening the drive has sent, so that the journal holds the two range writes
  // alone.
  sim::vendor::clearJournal(drive());
  const Bytes data = pattern(256 * kSector, 17);
  Bytes copy = data;
  // FFFFFF80h + 128 is exactly 2^32, so the first piece ends on the last sector a short address
  // can name and the second starts on the first one it cannot. The caller sets no long-address
  // flag; the range command changes from the 06h CDB to the 16-byte one by itself.
  EXPECT_EQ(cmd.NT_DevWriteSectors(0, cmd.GetHandle(), copy.data(), 0xFFFFFF80u, 256), 0);
  const auto j = sim::vendor::journal(drive());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].cdb, cdbOf(16, {0x06, 0x0B, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x80, 0x56, 0x57, 0x00}));
  EXPECT_EQ(j[1].cdb, cdbOf(16, {0x8A, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}));
  Bytes high(128 * kSector);
  ASSERT_TRUE(drive().image().read((1ull << 32) * kSector, high.data(), high.size()));
  // The second half of the pattern must be at 2^32. Its first byte is 17 + 128 = 145, not the 17
  // of the first half, so mixed-up pieces would not compare equal.
  EXPECT_EQ(high, Bytes(data.begin() + 128 * kSector, data.end()));
  Bytes zeroAfter(kSector);
  ASSERT_TRUE(drive().image().read(0, zeroAfter.data(), kSector));
  EXPECT_EQ(zeroAfter, sectorZero);
}
