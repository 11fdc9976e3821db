// The simulated SATA SSD as a host sees it: the registers and data it answers with, how it
// checks the transfer a request sets up, and the state it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"
#include "sim/Drive.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// Hand-built ATA pass-through requests go to a simulated SATA drive, and the registers, data and
// Win32 codes that come back are compared with fixed expectations. A test fills a Request and
// hands it to send(), which lets the answer overwrite the same buffer. Failures show on two
// levels: a transfer that does not fit the command ends the call with a Win32 error, while a
// command the drive rejects leaves the call successful and sets ERR in the status register. Known
// sectors and faults are planted through the machine, not through the handle.
constexpr uint64_t kSectors = (64ull << 20) / 512;

// An ATA_PASS_THROUGH_EX request laid out as the program lays it out: structure, 32 spare
// bytes, data.
struct Request {
  std::vector<uint8_t> buf;
  // The zero fill leaves flags, both task files and data at 0 until a test sets them. Without data
  // the offset still says 80, which is then the end of the buffer.
  explicit Request(size_t dataBytes) : buf(80 + dataBytes, 0) {
    apt()->Length = sizeof(ATA_PASS_THROUGH_EX);
    apt()->TimeOutValue = 30;
    apt()->DataBufferOffset = 80;
    apt()->DataTransferLength = static_cast<ULONG>(dataBytes);
  }
  // Computed from buf on every call, so a Request stays usable after it is copied or returned by
  // value; a stored pointer could be left aimed at the old buffer.
  ATA_PASS_THROUGH_EX* apt() { return reinterpret_cast<ATA_PASS_THROUGH_EX*>(buf.data()); }
  uint8_t* data() { return buf.data() + 80; }
  // The answer reuses the slots of the request: byte 6 carries the command on the way in and the
  // status on the way out, byte 0 features and then error. Before send() this returns the command.
  uint8_t status() { return apt()->CurrentTaskFile[6]; }
  uint8_t error() { return apt()->CurrentTaskFile[0]; }
  // Takes bits 0 to 23 of the LBA; higher bits are the caller's job, in the device register for
  // 28-bit commands or in PreviousTaskFile for 48-bit ones. 0xC24F00 becomes low 00h, mid 4Fh,
  // high C2h.
  void registers(uint8_t command, uint8_t features = 0, uint8_t count = 0, uint32_t lba = 0, uint8_t device = 0) {
    UCHAR* r = apt()->CurrentTaskFile;
    r[0] = features;
    r[1] = count;
    r[2] = static_cast<uint8_t>(lba);
    r[3] = static_cast<uint8_t>(lba >> 8);
    r[4] = static_cast<uint8_t>(lba >> 16);
    r[5] = device;
    r[6] = command;
  }
};

class SimAtaDevice : public ::testing::Test {
 protected:
  ScopedMachine m{[](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0))); }};
  HANDLE h = INVALID_HANDLE_VALUE;

  void SetUp() override {
    h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseHandle(h); }

  // Sends with the whole buffer as output and as much input as a data-out request needs.
  DWORD send(Request& r, DWORD* returned = nullptr) {
    const bool out = r.apt()->AtaFlags & ATA_FLAGS_DATA_OUT;
    DWORD n = 0;
    // Clears an older code, so that what a failed call returns below cannot come from an earlier
    // one.
    SetLastError(0);
    const BOOL ok =
        DeviceIoControl(h, IOCTL_ATA_PASS_THROUGH, r.buf.data(), out ? static_cast<DWORD>(r.buf.size()) : 80,
                        r.buf.data(), static_cast<DWORD>(r.buf.size()), &n, nullptr);
    if (returned) *returned = n;
    // 0 means that the call went through, not that the drive accepted the command; callers check
    // status() for that.
    return ok ? 0 : GetLastError();
  }
  Request smart(uint8_t feature, bool withData) {
    Request r(withData ? 512 : 0);
    r.apt()->AtaFlags = ATA_FLAGS_DRDY_REQUIRED | (withData ? ATA_FLAGS_DATA_IN : 0);
    // The LBA value puts 4Fh in the mid and C2h in the high register, the signature every SMART
    // command needs.
    r.registers(0xB0, feature, withData ? 1 : 0, 0xC24F00);
    return r;
  }
  Request identify() {
    Request r(512);
    r.apt()->AtaFlags = ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_IN;
    r.registers(0xEC, 0, 1);
    return r;
  }
  // IDENTIFY words are little-endian: word 82 is byte 164 plus byte 165 shifted up by 8. The check
  // inside is an EXPECT because an ASSERT cannot return from a function that yields a value.
  uint16_t identifyWord(int word) {
    Request r = identify();
    EXPECT_EQ(send(r), 0u);
    return static_cast<uint16_t>(r.data()[2 * word] | r.data()[2 * word + 1] << 8);
  }
};

TEST_F(SimAtaDevice, ErrorRegistersAsADriveReportsThem) {
  struct Case {
    const char* name;
    uint8_t command;
    uint32_t lba;
    std::optional<sim::Fault> fault;
    uint8_t error;
  };
  sim::Fault abrt;
  abrt.kind = sim::Fault::Kind::AtaError;
  abrt.opcode = 0xC8;
  // One hit uses the fault up, so the later cases, which send C8h again, meet their own error.
  abrt.remaining = 1;
  sim::Fault badSector;
  badSector.kind = sim::Fault::Kind::IoErrorAt;
  // Faults are placed by byte: 100 * 512 = 51200 is the start of LBA 100, the sector its case
  // reads.
  badSector.offset = 100 * 512;
  badSector.length = 512;
  badSector.remaining = 1;
  const Case cases[] = {
      {"injected ABRT", 0xC8, 0, abrt, 0x04},
      {"unreadable sector", 0xC8, 100, badSector, 0x40},
      {"past the last sector", 0xC8, static_cast<uint32_t>(kSectors), std::nullopt, 0x10},
      {"unknown opcode", 0xC9, 0, std::nullopt, 0x04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) m->drive(0)->faults().add(*c.fault);
    Request r(512);
    r.apt()->AtaFlags = ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_IN | ATA_FLAGS_USE_DMA;
    // 40h selects LBA addressing and the low four bits take LBA bits 27 to 24. They are 0 in all
    // the cases; the largest LBA is 131072, one past the last sector.
    r.registers(c.command, 0, 1, c.lba, 0x40 | static_cast<uint8_t>((c.lba >> 24) & 0x0F));
    ASSERT_EQ(send(r), 0u);
    EXPECT_EQ(r.status(), 0x51);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(SimAtaDevice, TransferMustCoverWhatTheCommandMoves) {
  struct Case {
    const char* name;
    uint8_t command;
    uint8_t count;
    USHORT flags;
    size_t buffer;     // data bytes after the 80-byte header
    ULONG length;      // DataTransferLength
    ULONG_PTR offset;  // DataBufferOffset
    DWORD expected;
  };
  const USHORT in = ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_IN;
  const USHORT out = ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_OUT;
  // With the 80-byte header the buffer is 592 bytes. The wrapping offset is 16 below zero, so
  // adding 512 gives 496, which looks inside the buffer unless the overflow itself is checked.
  // Offset 96 ends at 608, 16 bytes too far. Count 0 asks for 256 sectors, 131072 bytes.
  const Case cases[] = {
      {"IDENTIFY into half a sector", 0xEC, 1, in, 512, 256, 80, ERROR_INVALID_PARAMETER},
      {"IDENTIFY without the data-in flag", 0xEC, 1, ATA_FLAGS_DRDY_REQUIRED, 512, 512, 80, ERROR_INVALID_PARAMETER},
      {"READ DMA of 2 sectors into 1", 0xC8, 2, in, 512, 512, 80, ERROR_INVALID_PARAMETER},
      {"READ DMA count 0 is 256 sectors", 0xC8, 0, in, 512, 512, 80, ERROR_INVALID_PARAMETER},
      {"WRITE DMA sent as data in", 0xCA, 1, in, 512, 512, 80, ERROR_INVALID_PARAMETER},
      {"WRITE DMA with its data", 0xCA, 1, out, 512, 512, 80, ERROR_SUCCESS},
      {"offset that wraps around", 0xEC, 1, in, 512, 512, ~ULONG_PTR(0) - 15, ERROR_INVALID_PARAMETER},
      {"data beyond the output", 0xEC, 1, in, 512, 512, 96, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r(c.buffer);
    r.apt()->AtaFlags = c.flags;
    // Replaces the length and offset the constructor derived, so that the header can disagree with
    // the real buffer.
    r.apt()->DataTransferLength = c.length;
    r.apt()->DataBufferOffset = c.offset;
    r.registers(c.command, 0, c.count, 0, 0x40);
    EXPECT_EQ(send(r), c.expected);
  }
}

TEST_F(SimAtaDevice, ABufferLargerThanTheTransferIsAnUnderrun) {
  const std::vector<uint8_t> sector(512, 0x6B);
  // Written to the image directly, so the read is judged without relying on a write command.
  ASSERT_TRUE(m->drive(0)->image().write(7 * 512, sector.data(), sector.size()));
  Request r(4096);
  r.apt()->AtaFlags = ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_IN | ATA_FLAGS_USE_DMA;
  r.registers(0xC8, 0, 1, 7, 0x40);
  DWORD returned = 0;
  ASSERT_EQ(send(r, &returned), 0u);
  EXPECT_EQ(r.status(), 0x50);
  // The length field comes back as the bytes moved, one sector of the 4096 offered, and the
  // returned count is 80 + 512 = 592.
  EXPECT_EQ(r.apt()->DataTransferLength, 512u);
  EXPECT_EQ(returned, 80u + 512u);
  EXPECT_EQ(std::memcmp(r.data(), sector.data(), 512), 0);
}

TEST_F(SimAtaDevice, ExtCommandWithoutThe48BitFlagSeesOnlyTheCurrentRegisters) {
  std::vector<uint8_t> low(512, 0x11), high(512, 0x22);
  const uint64_t lowLba = 0x000123;
  const uint64_t highLba = lowLba | (1ull << 24);
  ASSERT_TRUE(m->drive(0)->image().write(lowLba * 512, low.data(), 512));
  // The 64 MiB drive ends before highLba: with the high registers the read would be refused.
  ASSERT_GT(highLba, kSectors);
  for (const bool flag48 : {false, true}) {
    SCOPED_TRACE(flag48 ? "48-bit" : "28-bit");
    Request r(512);
    r.apt()->AtaFlags =
        ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_IN | ATA_FLAGS_USE_DMA | (flag48 ? ATA_FLAGS_48BIT_COMMAND : 0);
    r.registers(0x25, 0, 1, static_cast<uint32_t>(lowLba), 0xE0);
    // With the flag the address is 0x01000123, beyond the drive, and the answer is ERR with IDNF
    // (10h). Without it this register is ignored and LBA 0x123 is read.
    r.apt()->PreviousTaskFile[2] = 0x01;  // LBA bits 31..24
    ASSERT_EQ(send(r), 0u);
    if (flag48) {
      EXPECT_EQ(r.status(), 0x51);
      EXPECT_EQ(r.error(), 0x10);
    } else {
      EXPECT_EQ(r.status(), 0x50);
      EXPECT_EQ(std::memcmp(r.data(), low.data(), 512), 0);
    }
  }
}

TEST_F(SimAtaDevice, SmartCanBeSwitchedOffAndStaysSoAcrossARestart) {
  Request off = smart(0xD9, false);
  ASSERT_EQ(send(off), 0u);
  EXPECT_EQ(off.status(), 0x50);
  EXPECT_EQ(identifyWord(82) & 1, 1) << "still supported";
  EXPECT_EQ(identifyWord(85) & 1, 0) << "no longer enabled";
  Request read = smart(0xD0, true);
  ASSERT_EQ(send(read), 0u);
  EXPECT_EQ(read.status(), 0x51);
  EXPECT_EQ(read.error(), 0x04);

  // The handle must be closed before its machine is replaced. SetUp() then puts a new one in h,
  // which TearDown() closes.
  CloseHandle(h);
  ASSERT_TRUE(m->save());
  m.reopen();
  SetUp();
  Request again = smart(0xD0, true);
  ASSERT_EQ(send(again), 0u);
  EXPECT_EQ(again.status(), 0x51) << "the switch survives a restart";

  Request on = smart(0xD8, false);
  ASSERT_EQ(send(on), 0u);
  EXPECT_EQ(on.status(), 0x50);
  EXPECT_EQ(identifyWord(85) & 1, 1);
  Request works = smart(0xD0, true);
  ASSERT_EQ(send(works), 0u);
  EXPECT_EQ(works.status(), 0x50);
  // The attribute table starts at byte 2, so this is the id of its first entry and shows that real
  // data came with the good status.
  EXPECT_EQ(works.data()[2], m->drive(0)->ata()->config().attributes.at(0).id);
}

TEST_F(SimAtaDevice, WriteBufferIsReadBackByReadBuffer) {
  EXPECT_EQ(identifyWord(82) & 0x3000, 0x3000) << "both commands advertised";
  Request w(512);
  w.apt()->AtaFlags = ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_OUT;
  w.registers(0xE8, 0, 1);
  for (int i = 0; i < 512; ++i) w.data()[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(send(w), 0u);
  EXPECT_EQ(w.status(), 0x50);
  // A new zeroed request, so the pattern can only have come back from the drive.
  Request r(512);
  r.apt()->AtaFlags = ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_IN;
  r.registers(0xE4, 0, 1);
  ASSERT_EQ(send(r), 0u);
  EXPECT_EQ(r.status(), 0x50);
  EXPECT_EQ(std::memcmp(r.data(), w.data(), 512), 0);
}

TEST_F(SimAtaDevice, InjectedStatusWithoutErrorStillDeliversTheData) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::AtaError;
  f.opcode = 0xEC;
  // ERR is clear in 50h, so the command counts as completed and its data is delivered, although
  // the error register reads 04h.
  f.ataStatus = 0x50;
  f.ataError = 0x04;
  f.remaining = 1;
  m->drive(0)->faults().add(f);
  Request r = identify();
  ASSERT_EQ(send(r), 0u);
  EXPECT_EQ(r.status(), 0x50);
  EXPECT_EQ(r.error(), 0x04);
  EXPECT_EQ(r.data()[510], 0xA5) << "the IDENTIFY block came back";
}

}  // namespace
