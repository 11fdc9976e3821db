// The Windows side of the simulated NVMe drive: what the NVMe driver checks in the protocol
// queries, the protocol command and the firmware requests before the controller sees them, and
// how a drive behind the RAID driver answers on its SCSI port instead.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/NvmeController.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// Sends hand-built Win32 requests to a simulated machine with two NVMe drives and checks the error
// the caller sees and the bytes that come back. Drive 0 answers the storage requests on its own
// handle, while drive 1 sits behind the RAID driver and is reached through port 2, path 1.
// Requests go through call(), which turns the outcome into 0 or a Win32 error, and Query builds
// buffers that serve as input and output at once. The fixture opens drive 0 before each test and
// closes it afterwards, so a test that closes it early must reset the member.
constexpr DWORD kSentinel = 0xDEADBEEF;
// What the activate request returns when the image is accepted but has to wait. It arrives through
// the error path of call() although the activation is pending, so a caller must not take it for a
// refusal.
constexpr DWORD kNeedsPowerCycle = 0x30207;

HANDLE open(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// A protocol-specific query laid out as Windows wants it: query head, protocol data, data.
struct Query {
  std::vector<uint8_t> buf;
  // The data starts at byte 8 + 40 = 48, so a query for 4096 bytes is 4144 bytes long. Only the
  // first 8 bytes of the query head are copied, because the protocol data takes the place of its
  // trailing parameter bytes.
  Query(DWORD type, DWORD value, DWORD length, DWORD property = StorageAdapterProtocolSpecificProperty)
      : buf(8 + 40 + length, 0) {
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = static_cast<STORAGE_PROPERTY_ID>(property);
    std::memcpy(buf.data(), &q, 8);
    p()->ProtocolType = ProtocolTypeNvme;
    p()->DataType = type;
    p()->ProtocolDataRequestValue = value;
    // Counted from the start of the protocol data, not of the buffer: 8 + 40 gives the 48 at which
    // the tests read.
    p()->ProtocolDataOffset = 40;
    p()->ProtocolDataLength = length;
  }
  // Computed on every call instead of being stored, so it stays right when a Query is copied and
  // its vector moves to other memory.
  STORAGE_PROTOCOL_SPECIFIC_DATA* p() { return reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA*>(buf.data() + 8); }
};

class SimNvmeTransport : public ::testing::Test {
 protected:
  // Declared before the machine, so virtual time is in force while the machine is built and until
  // after it is destroyed.
  sim::VirtualTimeScope time;
  ScopedMachine m{[](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::nvmeSsd(0)));
    sim::DriveSpec raid = small(sim::presets::nvmeSsd(1));
    raid.adapterBusType = BusTypeRAID;
    // This flag and the bridge entry go together: the flag takes the drive off the Windows NVMe
    // requests, and port 2, path 1 is the address the RAID test uses instead.
    raid.sections["nvme"]["behindRaidDriver"] = true;
    raid.sections["bridge"] = {{"port", 2}, {"path", 1}};
    b.addDrive(raid);
  }};
  HANDLE h = INVALID_HANDLE_VALUE;

  void SetUp() override {
    h = open("\\\\.\\PhysicalDrive0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseHandle(h); }

  // The Win32 error of one request (0 on success); `returned` gets the byte count.
  DWORD call(HANDLE on, DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned = nullptr) {
    DWORD n = 0;
    // A failing request that sets no error of its own then yields the sentinel. Without it the
    // result could be a stale code, or a 0 that reads as success.
    SetLastError(kSentinel);
    const BOOL ok = DeviceIoControl(on, code, in, inLen, out, outLen, &n, nullptr);
    if (returned) *returned = n;
    return ok ? 0 : GetLastError();
  }
  // The answer overwrites the request in the same buffer, so build a new Query for each request.
  // An outLen of 0 offers the whole buffer; another value shortens only the output side.
  DWORD query(Query& q, DWORD* returned = nullptr, size_t outLen = 0) {
    const DWORD n = static_cast<DWORD>(q.buf.size());
    return call(h, IOCTL_STORAGE_QUERY_PROPERTY, q.buf.data(), n, q.buf.data(), outLen ? DWORD(outLen) : n, returned);
  }
};

TEST_F(SimNvmeTransport, ProtocolQueryAnswersWithTheDescriptorWindowsWrites) {
  Query q(NVMeDataTypeIdentify, NVME_IDENTIFY_CNS_CONTROLLER, 4096);
  DWORD returned = 0;
  ASSERT_EQ(query(q, &returned), 0u);
  STORAGE_PROTOCOL_DATA_DESCRIPTOR d{};
  std::memcpy(&d, q.buf.data(), sizeof(d));
  // 48 is the two 4-byte fields Version and Size plus 40 bytes of protocol data. The identify data
  // follows directly, so its model number at offset 24 is at buffer byte 72.
  EXPECT_EQ(d.Version, 48u);
  EXPECT_EQ(d.Size, 48u);
  EXPECT_EQ(d.ProtocolSpecificData.ProtocolDataOffset, 40u);
  EXPECT_EQ(d.ProtocolSpecificData.ProtocolDataLength, 4096u);
  EXPECT_EQ(returned, 48u + 4096u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&q.buf[48 + 24]), 17), "Velmora VN780 2TB");

  // The sub-value is the log page offset, which this controller (NVMe 1.4, LPA bit 2) takes:
  // from offset 1 the composite temperature (kelvin, bytes 1 and 2) comes first.
  Query log(NVMeDataTypeLogPage, NVME_LOG_PAGE_HEALTH_INFO, 512, StorageDeviceProtocolSpecificProperty);
  ASSERT_EQ(query(log), 0u);
  EXPECT_EQ(log.buf[48 + 1] | log.buf[48 + 2] << 8, 310);
  Query shifted(NVMeDataTypeLogPage, NVME_LOG_PAGE_HEALTH_INFO, 512, StorageDeviceProtocolSpecificProperty);
  shifted.p()->ProtocolDataRequestSubValue = 1;
  ASSERT_EQ(query(shifted), 0u);
  // 310 is 0x136, stored low byte first as 0x36, 0x01. The unshifted log has them at buffer bytes
  // 49 and 50; starting one byte later moves them to 48 and 49.
  EXPECT_EQ(shifted.buf[48] | shifted.buf[48 + 1] << 8, 310);
}

TEST_F(SimNvmeTransport, ProtocolQueryRefusesWhatTheDriverRefuses) {
  struct Case {
    const char* what;
    // Spoils one aspect of a query that the previous test shows to be accepted, so the error can
    // be traced to that change. The lambdas capture nothing, which lets them convert to a plain
    // function pointer.
    void (*change)(Query&);
    size_t outLen;
    DWORD error;
  } cases[] = {
      {"data offset inside the protocol data", [](Query& q) { q.p()->ProtocolDataOffset = 8; }, 0,
       ERROR_INVALID_PARAMETER},
      {"no data length", [](Query& q) { q.p()->ProtocolDataLength = 0; }, 0, ERROR_INVALID_PARAMETER},
      {"ATA protocol", [](Query& q) { q.p()->ProtocolType = ProtocolTypeAta; }, 0, ERROR_INVALID_PARAMETER},
      {"feature data", [](Query& q) { q.p()->DataType = NVMeDataTypeFeature; }, 0, ERROR_NOT_SUPPORTED},
      {"output shorter than the data", [](Query&) {}, 48 + 100, ERROR_INSUFFICIENT_BUFFER},
      {"namespace the drive lacks",
       [](Query& q) { q.p()->ProtocolDataRequestValue = 0, q.p()->ProtocolDataRequestSubValue = 5; }, 0,
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that changes do not add up. The short-output case leaves the
    // query alone and offers 148 bytes where 4144 are needed.
    Query q(NVMeDataTypeIdentify, NVME_IDENTIFY_CNS_CONTROLLER, 4096);
    c.change(q);
    EXPECT_EQ(query(q, nullptr, c.outLen), c.error) << c.what;
  }
}

TEST_F(SimNvmeTransport, ProtocolCommandPassesTheSelfTestAndReportsTheDrivesRefusal) {
  // The fixed part up to the command is 80 bytes and the NVMe command is 64, so a request without
  // data is 144 bytes.
  constexpr size_t kSize = 80 + 64;
  auto command = [](uint8_t opcode, uint32_t cdw10) {
    std::vector<uint8_t> b(kSize, 0);
    STORAGE_PROTOCOL_COMMAND pc{};
    pc.Version = 1;
    // The size of the whole structure, 84, because it includes the first byte of the command array
    // and padding. The command itself still starts at byte 80, which is why the two numbers
    // differ.
    pc.Length = sizeof(STORAGE_PROTOCOL_COMMAND);
    pc.ProtocolType = ProtocolTypeNvme;
    pc.Flags = STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST;
    pc.CommandLength = 64;
    pc.TimeOutValue = 15;
    pc.CommandSpecific = STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND;
    std::memcpy(b.data(), &pc, 80);
    // The index is the command dword: 0 holds the opcode, 1 the namespace, here all of them, and
    // 10 the self-test code. The dwords after it are zero-filled.
    const uint32_t dwords[16] = {opcode, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, cdw10};
    std::memcpy(b.data() + 80, dwords, 64);
    return b;
  };
  auto status = [](const std::vector<uint8_t>& b, size_t field) {
    DWORD v;
    std::memcpy(&v, b.data() + field, 4);
    return v;
  };
  auto b = command(NVME_ADMIN_COMMAND_DEVICE_SELF_TEST, 2);
  ASSERT_EQ(call(h, IOCTL_STORAGE_PROTOCOL_COMMAND, b.data(), kSize, b.data(), kSize), 0u);
  EXPECT_EQ(status(b, offsetof(STORAGE_PROTOCOL_COMMAND, ReturnStatus)), DWORD(STORAGE_PROTOCOL_STATUS_SUCCESS));

  // The extended test started above is still running, since no virtual time is advanced in
  // between. The request itself succeeds, and the drive's refusal appears only in ReturnStatus and
  // ErrorCode: 0x11D is status code type 1 above status code 0x1D.
  b = command(NVME_ADMIN_COMMAND_DEVICE_SELF_TEST, 1);
  ASSERT_EQ(call(h, IOCTL_STORAGE_PROTOCOL_COMMAND, b.data(), kSize, b.data(), kSize), 0u);
  EXPECT_EQ(status(b, offsetof(STORAGE_PROTOCOL_COMMAND, ReturnStatus)), DWORD(STORAGE_PROTOCOL_STATUS_ERROR));
  EXPECT_EQ(status(b, offsetof(STORAGE_PROTOCOL_COMMAND, ErrorCode)), 0x11Du) << "self-test in progress";

  b = command(NVME_ADMIN_COMMAND_IDENTIFY, 1);
  EXPECT_EQ(call(h, IOCTL_STORAGE_PROTOCOL_COMMAND, b.data(), kSize, b.data(), kSize), DWORD(ERROR_NOT_SUPPORTED))
      << "identify has a request of its own";
  b = command(NVME_ADMIN_COMMAND_DEVICE_SELF_TEST, 15);
  // Changes the low byte of Length from 84 to 80; the other bytes are already zero. The rest of
  // the command is well formed, so the length is what gets it refused.
  b[4] = 80;  // Length
  EXPECT_EQ(call(h, IOCTL_STORAGE_PROTOCOL_COMMAND, b.data(), kSize, b.data(), kSize), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(SimNvmeTransport, FirmwareRequestsDescribeTheSlotsAndCheckEachPiece) {
  STORAGE_HW_FIRMWARE_INFO_QUERY q{16, 16, STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER, 0};
  // Room for eight slot entries, 24 + 8 * 32, though the drive fills three. The 0xCC filling keeps
  // bytes that were not written from passing as zeros.
  std::vector<uint8_t> info(280, 0xCC);
  ASSERT_EQ(call(h, IOCTL_STORAGE_FIRMWARE_GET_INFO, &q, sizeof(q), info.data(), 280), 0u);
  STORAGE_HW_FIRMWARE_INFO head{};
  std::memcpy(&head, info.data(), sizeof(head));
  EXPECT_EQ(head.Version, 56u);
  EXPECT_EQ(head.Size, 24u + 3 * 32);
  EXPECT_EQ(head.SlotCount, 3);
  EXPECT_EQ(head.ActiveSlot, 2);
  EXPECT_EQ(head.PendingActivateSlot, 0xFF);
  EXPECT_EQ(head.ImagePayloadAlignment, 4096u);
  EXPECT_EQ(head.ImagePayloadMaxSize, 131072u);
  EXPECT_EQ(head.Slot[0].SlotNumber, 1);
  EXPECT_EQ(head.Slot[0].ReadOnly, 1);
  // The structure declares a single slot entry, so later ones are read from the raw bytes. Entry 1
  // starts at 24 + 32 = 56 and its revision at 56 + 16 = 72.
  EXPECT_EQ(info[24 + 32 + 8], 2);  // second entry: slot 2, writable
  EXPECT_EQ(info[24 + 32 + 9], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&info[24 + 32 + 16]), 8), "VN7R2B11");

  // One piece: head plus image, checked against the alignment and against its own Size.
  const auto image = sim::makeFirmwareImage("VN7R3C01", 8192);
  // bufferSize and size are separate so that a test can make them disagree. The offset must not
  // exceed 8192, or the subtraction that limits the copy would wrap around.
  auto piece = [&](uint64_t offset, uint64_t bufferSize, uint32_t size) {
    std::vector<uint8_t> b(32 + 8192, 0);
    STORAGE_HW_FIRMWARE_DOWNLOAD dl{};
    dl.Version = 40;
    dl.Size = size;
    dl.Slot = 2;
    dl.Offset = offset;
    dl.BufferSize = bufferSize;
    std::memcpy(b.data(), &dl, 32);
    std::memcpy(b.data() + 32, image.data() + offset, std::min<uint64_t>(bufferSize, 8192 - offset));
    return call(h, IOCTL_STORAGE_FIRMWARE_DOWNLOAD, b.data(), DWORD(b.size()), b.data(), DWORD(b.size()));
  };
  // A Size of 32 + 2048 leaves room for 2048 image bytes while BufferSize claims 4096.
  EXPECT_EQ(piece(0, 4096, 32 + 2048), DWORD(ERROR_INVALID_PARAMETER)) << "buffer larger than the request";
  EXPECT_EQ(piece(0, 2048, 32 + 8192), DWORD(ERROR_INVALID_PARAMETER)) << "size off the alignment";
  EXPECT_EQ(piece(512, 4096, 32 + 8192), DWORD(ERROR_INVALID_PARAMETER)) << "offset off the alignment";
  // Offset 0 is used again after two refusals there, so a refused piece must not count as
  // received. The two pieces together cover the 8192-byte image.
  ASSERT_EQ(piece(0, 4096, 32 + 8192), 0u);
  ASSERT_EQ(piece(4096, 4096, 32 + 8192), 0u);

  // Activation waits for a power cycle; the machine keeps it, and coming back is one.
  STORAGE_HW_FIRMWARE_ACTIVATE a{16, 16, STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER, 2, {}};
  EXPECT_EQ(call(h, IOCTL_STORAGE_FIRMWARE_ACTIVATE, &a, sizeof(a), &a, sizeof(a)), kNeedsPowerCycle);
  EXPECT_EQ(m->drive(0)->nvme()->firmwareRevision(), "VN7R2B11");
  CloseHandle(h);
  // Keeps TearDown from closing the same handle value a second time.
  h = INVALID_HANDLE_VALUE;
  m.reopen();
  EXPECT_EQ(m->drive(0)->nvme()->firmwareRevision(), "VN7R3C01");
}

TEST_F(SimNvmeTransport, DriveBehindTheRaidDriverAnswersOnItsScsiPortOnly) {
  HANDLE raid = open("\\\\.\\PhysicalDrive1");
  ASSERT_NE(raid, INVALID_HANDLE_VALUE);
  Query q(NVMeDataTypeIdentify, NVME_IDENTIFY_CNS_CONTROLLER, 4096);
  const DWORD n = DWORD(q.buf.size());
  EXPECT_EQ(call(raid, IOCTL_STORAGE_QUERY_PROPERTY, q.buf.data(), n, q.buf.data(), n), DWORD(ERROR_NOT_SUPPORTED));
  STORAGE_HW_FIRMWARE_INFO_QUERY fq{16, 16, 1, 0};
  std::vector<uint8_t> info(280);
  EXPECT_EQ(call(raid, IOCTL_STORAGE_FIRMWARE_GET_INFO, &fq, 16, info.data(), 280), DWORD(ERROR_NOT_SUPPORTED));
  CloseHandle(raid);

  // The miniport's NVMe pass-through, addressed by path id on port 2.
  std::vector<uint8_t> rec(4260, 0);
  // Length counts what follows the 28-byte header: 4260 - 28 = 4232. The record ends with the
  // data, 164 + 4096 = 4260.
  SRB_IO_CONTROL srb{28, {'I', 'n', 't', 'e', 'l', 'N', 'v', 'm'}, 10, 0xF0002808, 0, 4232};
  std::memcpy(rec.data(), &srb, sizeof(srb));
  rec[28] = 1;
  rec[29] = 1;  // path id
  const uint32_t identify[16] = {NVME_ADMIN_COMMAND_IDENTIFY, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::memcpy(rec.data() + 32, identify, 64);
  const uint32_t sizes[3] = {0, 164, 4096};  // admin queue, data offset, data length
  std::memcpy(rec.data() + 112, sizes, 12);
  HANDLE port = open("\\\\.\\Scsi2:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  ASSERT_EQ(call(port, IOCTL_SCSI_MINIPORT, rec.data(), 4260, rec.data(), 4260), 0u);
  EXPECT_EQ(rec[164], 0x4B);  // vendor id
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&rec[164 + 24]), 17), "Velmora VN780 2TB");
  EXPECT_EQ(rec[20], 0);  // return code

  rec[29] = 0;  // no drive on path 0 of this port
  EXPECT_EQ(call(port, IOCTL_SCSI_MINIPORT, rec.data(), 4260, rec.data(), 4260), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(port);

  // Drive 0 sits on port 0 without the RAID driver: its port has no such miniport.
  port = open("\\\\.\\Scsi0:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  // A port without this miniport gives a different error than a known miniport without a drive on
  // the path, so callers can tell the two apart.
  EXPECT_EQ(call(port, IOCTL_SCSI_MINIPORT, rec.data(), 4260, rec.data(), 4260), DWORD(ERROR_INVALID_FUNCTION));
  CloseHandle(port);
  SetLastError(kSentinel);
  EXPECT_EQ(open("\\\\.\\Scsi7:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
