// The OpenFabrics NVMe miniport of the simulated machine: "NvmeMini" records built by hand on
// "\\.\ScsiN:", what the miniport checks before the controller sees them, the NVM commands on
// namespace 1, the vendor commands with their recorded dwords, and the injected faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/NvmeController.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// Builds pass-through records byte by byte, sends them to SCSI port 3 and checks the answer on
// three levels: the Win32 error of the request, the return code in the record's header, and the
// NVMe status in its completion. A Record is filled through dword() and transfer(), then send()
// replaces its bytes with the reply, so the accessors read the request before and the answer
// after. The tests compare replies with the controller and the disk image directly through core()
// and the machine, which shows whether the transport changed anything on the way.
constexpr size_t kRecord = 153;  // the record with one data byte
// The one data byte included in kRecord sits here, so a record for n data bytes is 153 + n long,
// one byte more than the head and the data need.
constexpr size_t kDataAt = 152;

// CRC-16/XMODEM: polynomial 1021h, initial value 0, no reflection, no final XOR.
uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    // The cast drops the bit shifted out of the 16. For the single byte 0x01 the value starts as
    // 0x0100, seven shifts make it 0x8000, and the eighth leaves 0x1021.
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Copies bytes, so the offset needs no alignment; values are stored in the machine's order,
// little-endian on Windows. Nothing checks the range: at + 4 must not exceed the vector's size.
void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
uint32_t getU32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// One pass-through record as the flash tools build it: 153 + data bytes, all zero first.
struct Record {
  std::vector<uint8_t> b;
  explicit Record(size_t data) : b(kRecord + data, 0) {
    putU32(b, 0, 28);
    std::memcpy(b.data() + 4, "NvmeMini", 8);
    putU32(b, 12, 30);
    putU32(b, 16, 0xE0002000);
    // The header's length leaves out the header itself: 153 - 28 = 125 for a record without data.
    putU32(b, 24, static_cast<uint32_t>(b.size() - 28));
  }
  // Command dwords 0 to 15 occupy bytes 52 to 115. A larger index would write into the completion,
  // which starts at 116.
  void dword(int i, uint32_t v) { putU32(b, 52 + 4 * i, v); }
  // direction 0 none, 1 host to device, 2 device to host; queue 0 admin, 1 I/O.
  void transfer(uint32_t direction, uint32_t queue, uint32_t dataLength, uint32_t returnLength) {
    putU32(b, 132, direction);
    putU32(b, 136, queue);
    putU32(b, 140, dataLength);
    putU32(b, 148, returnLength);
  }
  uint32_t returnCode() const { return getU32(b, 20); }
  uint32_t dw3() const { return getU32(b, 116 + 12); }
  // Bit 16 is the phase tag, the status code is in bits 17 to 24 and its type in bits 25 to 27.
  // With 0x05030000 the shift gives 0x281, the cast keeps 0x81, and sct() returns 2.
  uint8_t sc() const { return static_cast<uint8_t>(dw3() >> 17); }
  uint8_t sct() const { return static_cast<uint8_t>((dw3() >> 25) & 7); }
  uint8_t* data() { return b.data() + kDataAt; }
};

class SimOfaMiniport : public ::testing::Test {
 protected:
  sim::VirtualTimeScope time;
  ScopedMachine m{[](sim::MachineBuilder& b) {
    sim::DriveSpec ofa = small(sim::presets::nvmeSsd(0));
    ofa.sections["nvme"]["openFabricsDriver"] = true;
    // The keys are vendor opcodes in hexadecimal, and data is a string of hexadecimal byte pairs.
    // The malformed entries at the end must not keep the machine from being built, since every
    // test here depends on it.
    ofa.sections["nvme"]["vendor"] = {{"D1", {{"sct", 0}, {"sc", 0}}},
                                      {"D2", {{"data", "5a0102"}, {"dw0", 7}}},
                                      {"E1", {{"sct", 1}, {"sc", 0x0D}}},
                                      // Malformed settings are passed over, not fatal.
                                      {"zz", {{"sc", 1}}},
                                      {"C0", "not an object"}};
    // Has to match the port name that SetUp opens.
    ofa.sections["bridge"] = {{"port", 3}};
    b.addDrive(ofa);
  }};
  HANDLE port = INVALID_HANDLE_VALUE;

  void SetUp() override {
    port = CreateFileA("\\\\.\\Scsi3:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseHandle(port); }

  // Returns the Win32 error, or 0 once the reply is in the record. A failed request leaves the
  // record as it was, so it can be sent again. An outLen of 0 means the record's own size.
  DWORD send(Record& r, size_t outLen = 0) {
    DWORD n = 0;
    const DWORD len = static_cast<DWORD>(r.b.size());
    if (outLen == 0) outLen = len;
    std::vector<uint8_t> out(outLen);
    const BOOL ok = DeviceIoControl(port, IOCTL_SCSI_MINIPORT, r.b.data(), len, out.data(), DWORD(outLen), &n, nullptr);
    if (!ok) return GetLastError();
    std::memcpy(r.b.data(), out.data(), std::min<size_t>(outLen, r.b.size()));
    return 0;
  }
  sim::NvmeController& core() { return *m->drive(0)->nvme(); }
};

TEST_F(SimOfaMiniport, IdentifyReturnsTheControllerData) {
  Record r(4096);
  r.dword(0, 0x06);
  r.dword(10, 1);  // CNS 1: the controller
  r.transfer(2, 0, 0, 4096 + kRecord);
  std::memset(r.data(), 0x55, 4096);
  ASSERT_EQ(send(r), 0u);
  EXPECT_EQ(r.returnCode(), 0u);
  EXPECT_EQ(r.sc(), 0);
  // A completion left all zero would also read as status 0. The phase tag shows that one was
  // really written.
  EXPECT_EQ(r.dw3() & 0x10000, 0x10000u);  // phase tag
  const auto id = core().identifyController();
  EXPECT_EQ(std::memcmp(r.data(), id.data(), 4096), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data() + 24), 17), "Velmora VN780 2TB");
}

TEST_F(SimOfaMiniport, FirmwareImageOf16KiBGoesIntoItsSlot) {
  const std::vector<uint8_t> image = sim::makeFirmwareImage("VN7R9Z99", 16384);
  Record r(image.size());
  r.dword(0, 0x11);
  // The count of dwords is zero-based: 16384 / 4 - 1 = 4095.
  r.dword(10, 16384 / 4 - 1);  // NUMD
  r.dword(11, 0);              // offset
  r.transfer(1, 0, static_cast<uint32_t>(image.size() + kRecord), kRecord);
  std::memcpy(r.data(), image.data(), image.size());
  ASSERT_EQ(send(r), 0u);
  ASSERT_EQ(r.returnCode(), 0u);
  ASSERT_EQ(r.sc(), 0);

  Record commit(0);
  commit.dword(0, 0x10);
  commit.dword(10, 3 | 1u << 3);  // slot 3, replace and activate at the next reset
  commit.transfer(0, 0, 0, kRecord);
  ASSERT_EQ(send(commit), 0u);
  EXPECT_EQ(commit.returnCode(), 0u);
  // The list is indexed from 0, so slot 3 is entry 2. The image is in its slot as soon as the
  // commit returns, while running it waits for the reset.
  EXPECT_EQ(core().config().slots.at(2), "VN7R9Z99");
}

TEST_F(SimOfaMiniport, WriteThenReadBackOnNamespaceOne) {
  std::vector<uint8_t> pattern(8 * 512);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  Record w(pattern.size());
  w.dword(0, 0x01);
  w.dword(1, 1);
  w.dword(10, 100);  // starting LBA
  // The block count is zero-based, so 7 stands for eight blocks, 4096 bytes from byte 100 * 512 =
  // 51200.
  w.dword(12, 8 - 1);
  w.transfer(1, 1, static_cast<uint32_t>(pattern.size() + kRecord), kRecord);
  std::memcpy(w.data(), pattern.data(), pattern.size());
  ASSERT_EQ(send(w), 0u);
  ASSERT_EQ(w.returnCode(), 0u);
  ASSERT_EQ(w.sc(), 0);

  std::vector<uint8_t> onDisk(pattern.size());
  // Read past the NVMe path, so a wrong offset shared by the write and read commands could not
  // cancel itself out.
  ASSERT_TRUE(m->drive(0)->image().read(100 * 512, onDisk.data(), onDisk.size()));
  EXPECT_EQ(onDisk, pattern);

  Record rd(pattern.size());
  rd.dword(0, 0x02);
  rd.dword(1, 1);
  rd.dword(10, 100);
  rd.dword(12, 8 - 1);
  rd.transfer(2, 1, 0, static_cast<uint32_t>(pattern.size() + kRecord));
  ASSERT_EQ(send(rd), 0u);
  ASSERT_EQ(rd.sc(), 0);
  EXPECT_EQ(std::vector<uint8_t>(rd.data(), rd.data() + pattern.size()), pattern);

  Record flush(0);
  flush.dword(0, 0x00);
  flush.dword(1, 1);
  flush.transfer(0, 1, 0, kRecord);
  ASSERT_EQ(send(flush), 0u);
  EXPECT_EQ(flush.sc(), 0);

  // Past the end of namespace 1: LBA out of range (80h), nothing read.
  const uint64_t sectors = core().config().sectors;
  // Eight blocks starting four before the end: the first half exists and the second does not, and
  // the command has to fail as a whole.
  rd.dword(10, static_cast<uint32_t>(sectors - 4));
  // The output buffer in send() starts as zeros, so finding 0xEE afterwards means that the
  // request's own bytes came back and no disk data replaced them.
  std::memset(rd.data(), 0xEE, pattern.size());
  ASSERT_EQ(send(rd), 0u);
  EXPECT_EQ(rd.sc(), 0x80);
  EXPECT_EQ(rd.data()[0], 0xEE);
  // Namespace 2 has no blocks here.
  rd.dword(1, 2);
  // Back to an address that is in range, so only the namespace can be the reason for the refusal.
  rd.dword(10, 0);
  ASSERT_EQ(send(rd), 0u);
  EXPECT_EQ(rd.sc(), 0x0B);
}

TEST_F(SimOfaMiniport, VendorCommandIsRecordedAsReceivedWithItsCrc) {
  ASSERT_EQ(crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);  // the CRC's check value
  Record r(0);
  r.dword(0, 0xD1);
  const uint32_t params[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0x0000DDEE};
  for (int i = 0; i < 4; ++i) r.dword(12 + i, params[i]);
  // The CRC over the 64 command bytes as they stand goes into bytes 62 and 63, high byte first.
  const uint16_t crc = crc16(r.b.data() + 52, 64);
  r.b[52 + 62] = static_cast<uint8_t>(crc >> 8);
  r.b[52 + 63] = static_cast<uint8_t>(crc);
  r.transfer(0, 0, 0, kRecord);
  ASSERT_EQ(send(r), 0u);
  EXPECT_EQ(r.returnCode(), 0u);
  EXPECT_EQ(r.sc(), 0);

  const auto got = core().vendorCommands();
  ASSERT_FALSE(got.empty());
  const sim::NvmeCommand& c = got.back();
  EXPECT_EQ(c.opcode(), 0xD1);
  EXPECT_EQ(c.cdw12, params[0]);
  EXPECT_EQ(c.cdw13, params[1]);
  EXPECT_EQ(c.cdw14, params[2]);
  // Bytes 62 and 63 are the upper half of dword 15, where the CRC replaced the zeros of params[3].
  // Only the lower half can still be compared with the parameter.
  EXPECT_EQ(c.cdw15 & 0xFFFF, params[3] & 0xFFFF);
  const auto bytes = c.toBytes();
  EXPECT_EQ(bytes[62], crc >> 8);
  EXPECT_EQ(bytes[63], crc & 0xFF);
}

TEST_F(SimOfaMiniport, VendorRepliesAndStatusesAreTheDrivesSettings) {
  struct Case {
    uint8_t opcode;
    uint8_t sct, sc;
    uint32_t dw0;
    std::vector<uint8_t> data;  // what a reading opcode returns first
  };
  const Case cases[] = {
      {0xD2, 0, 0, 7, {0x5A, 0x01, 0x02, 0x00}},  // set reply, padded with zeros
      {0xC2, 0, 0, 0, {0, 0, 0, 0}},              // no reply set: zeros
      {0xE1, 1, 0x0D, 0, {}},                     // set error status
      {0xC0, 0, 0, 0, {}},
  };
  // The setting for C0 is malformed, so that opcode has to behave as if it had none: success and a
  // zero result.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.opcode);
    // The two low bits of an NVMe opcode give the transfer direction, and 2 means towards the
    // host. 0xD2 and 0xC2 end in binary 10 and get a data buffer; 0xE1 and 0xC0 do not.
    const bool reads = (k.opcode & 3) == 2;
    Record r(reads ? 16 : 0);
    r.dword(0, k.opcode);
    r.transfer(reads ? 2 : 0, 0, 0, static_cast<uint32_t>(r.b.size()));
    // Starts the buffer as non-zero, so the zeros expected after a short or unset reply must come
    // from the drive.
    if (reads) std::memset(r.data(), 0x55, 16);
    ASSERT_EQ(send(r), 0u);
    EXPECT_EQ(r.returnCode(), 0u);
    EXPECT_EQ(r.sct(), k.sct);
    EXPECT_EQ(r.sc(), k.sc);
    EXPECT_EQ(getU32(r.b, 116), k.dw0);
    if (reads) {
      EXPECT_EQ(std::vector<uint8_t>(r.data(), r.data() + 4), k.data);
    }
  }
}

TEST_F(SimOfaMiniport, RecordsWhoseLengthsBreakTheBuffersAreRefused) {
  struct Case {
    const char* what;
    size_t data;
    uint32_t direction, queue, dataLength, returnLength;
    size_t outLen;  // 0: the record's size
  };
  const Case cases[] = {
      {"return length past the output buffer", 512, 2, 0, 0, 512 + kRecord + 1, 0},
      {"return length shorter than the record", 0, 0, 0, 0, 100, 0},
      {"data length past the input buffer", 512, 1, 0, 512 + kRecord + 4, kRecord, 0},
      {"data length shorter than the record", 512, 1, 0, 20, kRecord, 0},
      {"direction 3", 0, 3, 0, 0, kRecord, 0},
      {"queue 2", 0, 0, 2, 0, kRecord, 0},
  };
  // With 512 data bytes the record is 665 long. The lengths of 666 and 669 pass its end, while 100
  // and 20 are below the 153 bytes of the smallest record.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Record r(k.data);
    r.dword(0, 0xD1);
    r.transfer(k.direction, k.queue, k.dataLength, k.returnLength);
    const size_t before = core().vendorCommands().size();
    // The request succeeds here; the refusal is in the header's return code. A caller that looks
    // only at the Win32 result would miss it.
    ASSERT_EQ(send(r, k.outLen), 0u);
    EXPECT_NE(r.returnCode(), 0u);
    EXPECT_EQ(core().vendorCommands().size(), before);  // the controller never saw it
  }
  // A record shorter than its header says, or an output buffer smaller than the record, fails the
  // request itself.
  Record r(0);
  r.transfer(0, 0, 0, kRecord);
  // Claims 4096 bytes after the header although only 125 are sent.
  putU32(r.b, 24, 4096);
  EXPECT_EQ(send(r), DWORD(ERROR_INVALID_PARAMETER));
  Record small(0);
  small.transfer(0, 0, 0, kRecord);
  EXPECT_EQ(send(small, 100), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(SimOfaMiniport, InjectedFaultsFailTheRequestOrSetTheCompletion) {
  sim::Fault fail;
  fail.ioctl = IOCTL_SCSI_MINIPORT;
  fail.opcode = 0x02;
  fail.win32Error = ERROR_IO_DEVICE;
  fail.remaining = 1;
  m->drive(0)->faults().add(fail);
  Record rd(512);
  rd.dword(0, 0x02);
  rd.dword(1, 1);
  rd.transfer(2, 1, 0, 512 + kRecord);
  EXPECT_EQ(send(rd), DWORD(ERROR_IO_DEVICE));
  // The same record goes out unchanged, because send() does not touch it on failure.
  ASSERT_EQ(send(rd), 0u);  // the fault fired once
  EXPECT_EQ(rd.sc(), 0);

  sim::Fault status;
  status.kind = sim::Fault::Kind::NvmeStatus;
  status.opcode = 0xD1;
  status.nvmeSct = 2;
  status.nvmeSc = 0x81;
  m->drive(0)->faults().add(status);
  Record v(0);
  v.dword(0, 0xD1);
  v.transfer(0, 0, 0, kRecord);
  ASSERT_EQ(send(v), 0u);
  EXPECT_EQ(v.returnCode(), 0u);
  // The injected status wins over the success that the settings give for D1. The return code stays
  // 0, since the record was delivered and only the completion reports the error.
  EXPECT_EQ(v.sct(), 2);
  EXPECT_EQ(v.sc(), 0x81);
}

TEST_F(SimOfaMiniport, DriveOfTheOpenFabricsDriverHasNoWindowsNvmeRequests) {
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  STORAGE_HW_FIRMWARE_INFO_QUERY fq{16, 16, 1, 0};
  std::vector<uint8_t> info(280);
  DWORD n = 0;
  // Opening the drive works; it is the request that this driver does not support.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_FIRMWARE_GET_INFO, &fq, 16, info.data(), 280, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  CloseHandle(h);
}

}  // namespace
