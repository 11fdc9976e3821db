// The command object on the simulated W35 drive and W62 bridge: the pass-through request, the
// retries, INQUIRY and the running modes, both tunnels stage by stage, command blocks, the access
// key, the hex dump and the device handle it owns.
#include <QFile>
#include <QStringList>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "ShortAnswer.h"
#include "UpdaterTestSupport.h"

using namespace fwtest;

namespace {

// Checks one command object, `c`, against simulated drives by comparing what reaches the device,
// byte for byte, with expected CDBs and command blocks. A typical test opens the object on a
// machine, may inject a fault, issues a command and then reads the journal or the request list.
// Setup traffic is recorded too, so clear() has to run between setup and the command under test.
// The tests go from the bottom up: the pass-through request, the retry around it, INQUIRY, the
// tunnels, and the command blocks carried by those tunnels. A tunnelled command has up to three
// stages: C0 sends the block, C1 or C2 moves the data, C3 fetches the completion.
class Transport : public CommandObjectTest {};

// Builds a 255-byte INQUIRY answer from pairs of offset and content. The additional length in byte
// 4 counts what follows it, so 250 + 5 = 255. Texts are copied without their terminator, and
// single bytes are set afterwards, so a byte wins where the two overlap. Offsets are not checked
// and must stay inside the 255 bytes.
Bytes inquiryAnswer(std::initializer_list<std::pair<size_t, const char*>> texts,
                    std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  Bytes a(255, 0);
  a[4] = 250;
  for (const auto& [at, t] : texts) std::memcpy(&a[at], t, std::strlen(t));
  for (const auto& [at, v] : bytes) a[at] = v;
  return a;
}

}  // namespace

// ---- The pass-through request ----

TEST_F(Transport, TheRequestIsTheDirectPassThroughWithATwelveByteCdbLength) {
  open(Mode::Firmware);
  alignas(8) unsigned char buffer[512];
  unsigned char cdb[16] = {0x12, 0x00, 0x00, 0x00, 36, 0x00};
  ASSERT_EQ(c->doSendSCSICommand_win(cdb, 1, buffer, 36, 7), 0);
  const auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytesIn, 96u);
  // The CDB array has 16 bytes, but the length told to the driver is 12, even for this six-byte
  // INQUIRY.
  EXPECT_EQ(r[0].cdbLength, 12u);
  EXPECT_EQ(r[0].flags, uint32_t(SCSI_IOCTL_DATA_IN));
  EXPECT_EQ(r[0].transferLength, 36u);
  EXPECT_EQ(r[0].timeout, 7u);
  // Direct pass-through hands over the caller's own address and not a copy, so the buffer has to
  // live until the call returns.
  EXPECT_EQ(r[0].dataAddress, reinterpret_cast<uint64_t>(buffer));

  // The builder's fields, over a request that held other bytes before.
  _SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER request;
  // With 0xCC underneath, a field that the builder forgets to set shows up as garbage instead of
  // passing as zero.
  std::memset(&request, 0xCC, sizeof request);
  unsigned char six[16] = {0x12, 0x01, 0x80, 0x00, 0xFF};
  ASSERT_EQ(c->SCSIPtBuilder(&request, 16, six, SCSI_IOCTL_DATA_IN, 255, 20), 0);
  // These sizes belong to the 64-bit layout: 56 bytes of request, 4 bytes of filler, then the
  // sense buffer at 60. Its 32 bytes end at 92, which alignment to 8 rounds up to the 96 bytes
  // expected of the sent request above.
  EXPECT_EQ(request.sptd.Length, 56);
  EXPECT_EQ(request.sptd.CdbLength, 12);
  EXPECT_EQ(request.sptd.SenseInfoLength, 24);
  EXPECT_EQ(request.sptd.SenseInfoOffset, 60u);
  EXPECT_EQ(request.sptd.DataIn, SCSI_IOCTL_DATA_IN);
  EXPECT_EQ(request.sptd.DataTransferLength, 255u);
  EXPECT_EQ(request.sptd.TimeOutValue, 20u);
  // The fields are ORed together, so one comparison proves that all four are zero.
  EXPECT_EQ(request.sptd.PathId | request.sptd.TargetId | request.sptd.Lun | request.sptd.ScsiStatus, 0);
  // The builder leaves the data address null, while the request sent above carried the caller's
  // buffer.
  EXPECT_EQ(request.sptd.DataBuffer, nullptr);
  EXPECT_EQ(Bytes(request.sptd.Cdb, request.sptd.Cdb + 16), Bytes(six, six + 16));
  EXPECT_EQ(Bytes(request.ucSenseBuf, request.ucSenseBuf + 32), Bytes(32, 0));
}

TEST_F(Transport, ACdbOverSixteenBytesIsRefusedBeforeAnythingIsSent) {
  open(Mode::Firmware);
  _SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER request{};
  unsigned char cdb[17] = {0x12};
  EXPECT_EQ(c->SCSIPtBuilder(&request, 17, cdb, SCSI_IOCTL_DATA_IN, 36, 20), -1);
  // The request started zeroed, so a Length still at 0 shows that the builder returned before
  // filling it in. Seventeen bytes would overrun the 16-byte Cdb field.
  EXPECT_EQ(request.sptd.Length, 0);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(journal().empty());
}

TEST_F(Transport, LengthZeroSendsNoDataPhaseWhateverDirectionWasAsked) {
  open(Mode::Firmware);
  unsigned char buffer[512];
  // Both direction values must end in the same request: a zero length overrides the direction, and
  // the caller's buffer is not passed on.
  for (const int dataIn : {0, 1}) {
    SCOPED_TRACE(dataIn);
    clear();
    unsigned char cdb[16] = {0x12, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(c->doSendSCSICommand_win(cdb, dataIn, buffer, 0, 20), 0);
    const auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, uint32_t(SCSI_IOCTL_DATA_UNSPECIFIED));
    EXPECT_FALSE(r[0].dataBuffer);
    EXPECT_EQ(r[0].transferLength, 0u);
  }
}

// The sign of the result tells where a failure came from. A SCSI status comes back negated, so
// CHECK CONDITION, status 2, gives -2, while a refused request gives the positive Windows error.
// The "good" row arms its fault on opcode 0x28, which is not sent, so it also shows that a fault
// hits its own opcode alone.
TEST_F(Transport, TheResultIsTheNegatedStatusOrTheWindowsError) {
  struct Case {
    const char* name;
    sim::Fault fault;
    int expected;
  };
  sim::Fault check;
  check.kind = sim::Fault::Kind::CheckCondition;
  check.opcode = 0x12;
  const Case cases[] = {
      {"good", failing(0x28, ERROR_IO_DEVICE), 0},
      {"CHECK CONDITION", check, -2},
      {"refused", failing(0x12, ERROR_IO_DEVICE), ERROR_IO_DEVICE},
      {"refused, gone", failing(0x12, ERROR_DEVICE_NOT_CONNECTED), ERROR_DEVICE_NOT_CONNECTED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open(Mode::Firmware);
    fault(k.fault);
    unsigned char buffer[512];
    unsigned char cdb[16] = {0x12, 0x00, 0x00, 0x00, 36, 0x00};
    EXPECT_EQ(c->doSendSCSICommand_win(cdb, 1, buffer, 36, 20), k.expected);
    // One request even when it fails: this level does not retry. The repetition is added by
    // doSendSCSICommand, tested next.
    EXPECT_EQ(requests().size(), 1u);
  }
}

// A failed try costs a pause of 1000 ms, also after the last one, so two failures take 2000 ms
// with only two requests sent. An INQUIRY failure emits one empty line, a failure of a tunnel data
// phase two.
TEST_F(Transport, AFailedTryIsRepeatedOnceASecondLater) {
  struct Case {
    const char* name;
    Bytes cdb;
    int opcode;
    int failures;
    int expected;
    size_t sent;
    uint64_t pausedMs;
    int emptyLines;
  };
  const Case cases[] = {
      {"first try good", cdb16({0x12, 0, 0, 0, 36}), 0x12, 0, 0, 1, 0, 0},
      {"second try good", cdb16({0x12, 0, 0, 0, 36}), 0x12, 1, 0, 2, 1000, 1},
      {"both fail", cdb16({0x12, 0, 0, 0, 36}), 0x12, 2, ERROR_IO_DEVICE, 2, 2000, 2},
      {"tunnel data in", cdb16({0x06, 0xFE, 0xC2, 0, 0, 0, 0, 0, 36}), 0x06FEC2, 1, 0, 2, 1000, 2},
      {"tunnel data out", cdb16({0x06, 0xFE, 0xC1, 0, 0, 0, 0, 0, 36}), 0x06FEC1, 1, 0, 2, 1000, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open(Mode::Firmware);
    // A fault is armed just for rows that want failures. The opcode can span several CDB bytes:
    // 0x06FEC2 matches a CDB that starts 06 FE C2.
    if (k.failures) fault(failing(k.opcode, ERROR_IO_DEVICE, k.failures));
    // A data phase without its block: the drive answers it as told.
    answerWhole({0x06, 0xFE});
    unsigned char buffer[512] = {};
    Bytes cdb = k.cdb;
    // Byte 2 of a tunnel CDB names the stage, and C1 is the one that sends data out. The INQUIRY
    // rows have 0 there and so read data in.
    const int dataIn = cdb[2] == 0xC1 ? 0 : 1;
    const uint64_t before = now();
    EXPECT_EQ(c->doSendSCSICommand(cdb.data(), dataIn, buffer, 36, 20), k.expected);
    EXPECT_EQ(requests().size(), k.sent);
    EXPECT_EQ(now() - before, k.pausedMs);
    EXPECT_EQ(emitted.size(), k.emptyLines);
    for (const QString& line : emitted) EXPECT_TRUE(line.isEmpty());
    // The last error is expected to be 0 even in the row where both tries fail, so a caller must
    // use the return value and not GetLastError().
    EXPECT_EQ(GetLastError(), 0u);
  }
}

// ---- INQUIRY and the running mode ----

TEST_F(Transport, InquiryClearsItsBufferAndTriesThreeTimes) {
  struct Case {
    const char* name;
    bool extended;
    unsigned char length;
    int failures;
    int expected;
    size_t sent;
    uint8_t allocation;
  };
  const Case cases[] = {
      {"255, first try", true, 255, 0, 0, 1, 255},
      {"extended default", true, 0, 0, 0, 1, 68},
      {"standard default", false, 0, 0, 0, 1, 36},
      {"third try's second request", true, 255, 5, 0, 6, 255},
      {"every try fails", true, 255, 6, ERROR_IO_DEVICE, 6, 255},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open(Mode::Firmware);
    if (k.failures) fault(failing(0x12, ERROR_IO_DEVICE, k.failures));
    // The buffer is longer than the 512 bytes that Inquiry clears, and the 0xEE filling makes a
    // write past them visible.
    std::vector<unsigned char> buffer(600, 0xEE);
    EXPECT_EQ(c->Inquiry(buffer.data(), k.extended, k.length), k.expected);
    const auto sent = cdbs();
    ASSERT_EQ(sent.size(), k.sent);
    // The extended flag changes nothing but the allocation length in byte 4; byte 1 stays 0 in
    // each form.
    for (const Bytes& cdb : sent) EXPECT_EQ(cdb, (Bytes{0x12, 0, 0, 0, k.allocation, 0, 0, 0, 0, 0, 0, 0}));
    for (const auto& e : journal()) EXPECT_EQ(e.timeout, 20u);
    // 512 bytes cleared, the answer in them, nothing written behind.
    EXPECT_TRUE(std::all_of(buffer.begin() + k.allocation, buffer.begin() + 512, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(buffer.begin() + 512, buffer.end(), [](unsigned char b) { return b == 0xEE; }));
  }
}

// The rows fix the order of the checks. The product text at offset 16 wins over the marker bytes,
// so "7871 PRAM" gives 2 although 0xBA would mean firmware, and "RDT" at offset 20 gives 5 over
// the same marker. After that 0xBA, 0xBB and 0xBC give 4, 6 and 7, at offset 127 or at 56. A text
// that is one letter off, without a marker, falls through to 1.
TEST_F(Transport, TheRunningModeFollowsTheInquiryAnswer) {
  struct Case {
    const char* name;
    Bytes answer;
    int mode;
  };
  const Case cases[] = {
      {"boot code, marker too", inquiryAnswer({{16, "7871 PRAM"}}, {{56, 0xBA}, {127, 0xBA}}), 2},
      {"burner", inquiryAnswer({{16, "7871 SQLC"}}, {{127, 0xBB}}), 3},
      {"RDT", inquiryAnswer({{16, "KLU RDT"}, {20, "RDT"}}, {{127, 0xBA}}), 5},
      {"firmware at 127", inquiryAnswer({{16, "KLU"}}, {{127, 0xBA}}), 4},
      {"firmware at 56", inquiryAnswer({{16, "KLU"}}, {{56, 0xBA}}), 4},
      {"firmware burner at 127", inquiryAnswer({}, {{127, 0xBB}}), 6},
      {"firmware burner at 56", inquiryAnswer({}, {{56, 0xBB}}), 6},
      {"RMA burner at 127", inquiryAnswer({}, {{127, 0xBC}}), 7},
      {"RMA burner at 56", inquiryAnswer({}, {{56, 0xBC}}), 7},
      {"an almost boot code", inquiryAnswer({{16, "7871 PRAX"}}, {}), 1},
      {"nothing", inquiryAnswer({{16, "KLU"}}, {}), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open(Mode::Firmware);
    // The canned answer replaces the simulated drive's own INQUIRY data, so a row can combine
    // texts and markers freely.
    sim::vendor::addAnswer(drive(), {0x12}, sim::vendor::Answer::withData(k.answer));
    EXPECT_EQ(c->Get_Running_Mode_7871(), k.mode);
    EXPECT_EQ(c->runningMode(), k.mode);
    // One request must be enough: text and markers are judged from the same 255-byte answer.
    ASSERT_EQ(cdbs().size(), 1u);
    EXPECT_EQ(cdbs()[0], (Bytes{0x12, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(Transport, TheRunningModeOfEverySimulatedCode) {
  for (const Mode mode : {Mode::BootCode, Mode::Burner, Mode::Firmware, Mode::Rdt, Mode::FirmwareBurner,
                          Mode::RmaBurner}) {
    SCOPED_TRACE(static_cast<int>(mode));
    open(mode);
    // The simulator's Mode values equal the numbers the object returns, so the cast needs no table
    // between them.
    EXPECT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(mode));
  }
}

// The returned and the stored mode part ways after a failure. The caller gets 0, while
// runningMode() still gives the firmware mode of the earlier, successful read, so code that looks
// at the stored value does not notice the failure.
TEST_F(Transport, AFailedInquiryGivesZeroAndKeepsTheStoredMode) {
  open(Mode::Firmware);
  ASSERT_EQ(c->Get_Running_Mode_7871(), GlobalInfo::FW_MODE);
  fault(failing(0x12, ERROR_IO_DEVICE));
  EXPECT_EQ(c->Get_Running_Mode_7871(), GlobalInfo::get_running_mode_fail);
  EXPECT_EQ(c->runningMode(), GlobalInfo::FW_MODE);
}

// Two bytes of the system information decide. States 3 and 4 are firmware, 2 is RDT and 1 is the
// burner even with an 'R'. 'R' gives the boot code for state 0 and also for the unknown 7. 'B'
// means the burner just with 0 or 255; with 7 it gives 1. States 0 and 255 without a name count as
// boot code.
TEST_F(Transport, TheUsb4RunningModeFollowsTheSystemInformation) {
  struct Case {
    const char* name;
    int state;  // byte 148, -1: as the bridge has it
    int code;   // byte 412, -1: as the bridge has it
    int mode;
  };
  const Case cases[] = {
      {"firmware 3", 3, -1, 4}, {"firmware 4", 4, -1, 4},   {"RDT", 2, -1, 5},
      {"burner", 1, 'R', 3},    {"boot code R", 0, 'R', 2}, {"R over an unknown state", 7, 'R', 2},
      {"B, 0", 0, 'B', 3},      {"B, 255", 255, 'B', 3},    {"0 without a name", 0, -1, 2},
      {"255 without a name", 255, -1, 2}, {"B, 7", 7, 'B', 1}, {"5", 5, -1, 1}, {"254", 254, -1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A patch maps a byte offset, written as a string, to its new value. A row with -1 leaves that
    // offset out, so the bridge's own byte stays.
    nlohmann::json patch = nlohmann::json::object();
    if (k.state >= 0) patch["148"] = k.state;
    if (k.code >= 0) patch["412"] = k.code;
    buildUsb4({{"patches", {{"SYSTEM", patch}}}});
    open();
    // The bridge takes vendor sub-commands after the key.
    ASSERT_EQ(c->USB_SetAPKey_U4(), 0);
    // The access key was sent through the same tunnel, so its stages have to leave the journal
    // before the read is counted.
    clear();
    EXPECT_EQ(c->Get_Running_Mode_7871_U4(), k.mode);
    EXPECT_EQ(c->runningMode(), k.mode);
    // The system information read: D2, 4096 bytes, sub-command 80h.
    const auto j = journal();
    ASSERT_EQ(j.size(), 3u);
    const Bytes systemInfo = block(0xD2, 4096, 0x80);
    // The USB4 tunnel sends just the first 64 bytes of the 512-byte block.
    EXPECT_EQ(j[0].dataOut, Bytes(systemInfo.begin(), systemInfo.begin() + 64));
    EXPECT_EQ(j[1].transferLength, 4096u);
  }
}

// The failure value differs from the USB3 variant: a failed read gives 1 here, the same number as
// an unrecognised code, and not 0. Callers cannot tell the two cases apart by the result alone.
TEST_F(Transport, AFailedUsb4ReadGivesOneAndStoresNothing) {
  // The fault is tied to sub-command 80h, so the access key, sub-command 0, still gets through.
  buildUsb4({{"tunnelFail", {0x80}}});
  open();
  ASSERT_EQ(c->USB_SetAPKey_U4(), 0);
  EXPECT_EQ(c->Get_Running_Mode_7871_U4(), GlobalInfo::fw_not_support);
  EXPECT_EQ(c->runningMode(), 0);
  const QStringList lines = debug.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
    return l.startsWith("~~~~~~~~~~~~~~~~~~~~~~~~ Read System Info  fail, result: ");
  }));
}

// ---- The USB3 tunnel ----

TEST_F(Transport, TheUsb3StagesCarryTheLengthInSectorsAndInBytes) {
  struct Case {
    const char* name;
    int direction;
    int length;
    Bytes dataCdb;
    uint32_t dataIn;
  };
  const Case cases[] = {
      {"data in, 4096", 1, 4096, {0x06, 0xFE, 0xC2, 0x00, 0x08, 0x00, 0x00, 0x10, 0x00, 0, 0, 0}, SCSI_IOCTL_DATA_IN},
      {"data out, 1536", 0, 1536, {0x06, 0xFE, 0xC1, 0x00, 0x03, 0x00, 0x00, 0x06, 0x00, 0, 0, 0}, SCSI_IOCTL_DATA_OUT},
      {"data in, 33280", 1, 33280, {0x06, 0xFE, 0xC2, 0x00, 0x41, 0x00, 0x00, 0x82, 0x00, 0, 0, 0}, SCSI_IOCTL_DATA_IN},
      {"no data", 2, 0, {0x06, 0xFE, 0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open(Mode::Firmware);
    // The layout is what counts here, not what the firmware makes of the block.
    answerWhole({0x06, 0xFE});
    // The block's opcode follows the direction: D2 reads, D1 writes, and D0 goes with direction 2,
    // which has no data.
    const uint8_t opcode = k.direction == 1 ? 0xD2 : k.direction == 0 ? 0xD1 : 0xD0;
    Bytes b = block(opcode, static_cast<uint32_t>(k.length), 0x80);
    // The extra byte keeps data() from possibly being null in the row of length 0.
    Bytes data(static_cast<size_t>(k.length) + 1, 0x5A);
    c->Nvme3PassVenderCmd(b.data(), data.data(), k.length, k.direction, 9);
    const auto j = journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].cdb, (Bytes{0x06, 0xFE, 0xC0, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0, 0, 0}));
    EXPECT_EQ(j[0].dataOut, b);
    EXPECT_EQ(j[0].timeout, 20u);
    EXPECT_EQ(j[1].cdb, k.dataCdb);
    EXPECT_EQ(j[1].dataIn, k.dataIn);
    EXPECT_EQ(j[1].transferLength, static_cast<uint32_t>(k.length));
    // The caller's timeout of 9 reaches the data phase alone; the block and the completion keep a
    // fixed 20.
    EXPECT_EQ(j[1].timeout, 9u);
    EXPECT_EQ(j[2].cdb, (Bytes{0x06, 0xFE, 0xC3, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0, 0, 0}));
    EXPECT_EQ(j[2].dataIn, SCSI_IOCTL_DATA_IN);
    EXPECT_EQ(j[2].transferLength, 512u);
    EXPECT_EQ(j[2].timeout, 20u);
  }
}

// The transport can succeed while the command fails, so the status of the three requests is not
// enough to judge a command. The faults are registered under "0", the sub-command of the access
// key, which is the command sent here.
TEST_F(Transport, AFailureInTheCompletionFailsACommandWhoseRequestsSucceeded) {
  struct Case {
    const char* name;
    const char* kind;
    int expected;
  };
  // Byte 15 carries the failure; byte 14 alone is no failure of the tunnel.
  const Case cases[] = {{"EE 07", "EE07", 1}, {"byte 14 only", "14", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::DriveSpec d = w35(Mode::Firmware);
    d.sections["sdk"]["completionFaults"] = {{"0", k.kind}};
    build({d});
    open();
    EXPECT_EQ(c->USB_SetAPKey(), k.expected);
    const auto j = journal();
    ASSERT_EQ(j.size(), 3u);
    for (const auto& e : j) EXPECT_EQ(e.status, 0);

    sim::DriveSpec u4 = testsupport::small(sim::updater::presets::w62Bridge(0, "usb4"));
    u4.sections["sdk"]["completionFaults"] = {{"0", k.kind}};
    build({u4});
    open();
    EXPECT_EQ(c->USB_SetAPKey_U4(), k.expected);
  }
}

// Every bridge phase tells the drive its length, and the firmware's vendor pages have theirs: an
// answer that comes back shorter, GOOD as it may be, fails the command, whatever the bytes it left in
// the buffer say (a completion cut before byte 15 would read as a block that did not fail). One row
// for each sender that reads an answer of a told length; an answer of an allocation length may be
// shorter.
TEST_F(Transport, AShortAnswerOfAToldLengthFailsTheCommand) {
  using testsupport::cutTo;
  // A row runs its command twice on the same machine, first with the full answer and then with the
  // cut one. The command is a function taking the object, so that senders with different
  // signatures fit one table.
  struct Case {
    const char* name;
    std::function<void()> drive;  // builds the machine and opens the object
    bool blockFails;  // the drive completes the block as failed (`drive` makes it so)
    sim::Fault cut;
    std::function<int(USBSCSI7871&, unsigned char*)> run;
    bool fails;  // with the answer cut
  };
  const auto in = [this](Mode mode, bool blockFails = false) {
    // The setup runs later, from the loop, so mode and blockFails are captured by value; the
    // parameters of the outer lambda are gone by then.
    return [this, mode, blockFails] {
      open(mode);
      // The stored mode chooses the path of the commands that have two.
      ASSERT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(mode));
      clear();
      if (!blockFails) return;
      sim::Fault f;
      f.kind = sim::Fault::Kind::CommandBlock;
      f.opcode = 0x78710066;
      f.blockFailed = true;
      fault(f);
    };
  };
  // The key's completion is the one a failed block's USB4 row reads: the bridge marks it failed.
  const auto usb4 = [this](bool keyFails = false) {
    return [this, keyFails] {
      buildUsb4(keyFails ? nlohmann::json{{"completionFaults", {{"0", "EE07"}}}} : nlohmann::json::object());
      open();
      // With a failing key the setup must not send it, as the assertion would stop the row. The
      // row's own command sends it instead.
      if (!keyFails) {
        ASSERT_EQ(c->USB_SetAPKey_U4(), 0);
      }
      clear();
    };
  };
  // A tunnelled CDB out, as a burner takes it.
  const auto cdbOut = [](USBSCSI7871& o, unsigned char*) {
    Bytes data = cdb16({0x06, 0xF6, 0xBB});
    data.resize(512, 0);
    // Bytes 52 and 53 of the block hold the byte count, low byte first, so 0x02 in byte 53 means
    // 0x0200 = 512.
    Bytes b = block(0xD1, 512, 0x66, {{53, 0x02}});
    return o.Nvme3PassVenderCmd(b.data(), data.data(), 512, 0, 20);
  };
  const auto systemInfoU4 = [](USBSCSI7871& o, unsigned char* buffer) {
    Bytes b = block(0xD2, 4096, 0x80);
    return o.Nvme3PassVenderCmd_U4(b.data(), buffer, 4096, 1, 20);
  };
  const Case cases[] = {
      // The USB3 tunnel.
      {"a failed block's completion cut to nothing", in(Mode::Burner, true), true, cutTo(0x06FEC3, 0), cdbOut, true},
      {"a failed block's completion cut to 8 bytes", in(Mode::Burner, true), true, cutTo(0x06FEC3, 8), cdbOut, true},
      {"a completion cut to 15 bytes", in(Mode::Burner), false, cutTo(0x06FEC3, 15), cdbOut, true},
      {"a tunnelled e-fuse bank cut to 100 bytes", in(Mode::FirmwareBurner), false, cutTo(0x06FEC2, 100),
       [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadEfuse(3, b); }, true},
      // The USB4 tunnel.
      {"a USB4 data-in phase cut to 100 bytes", usb4(), false, cutTo(0xA2, 100, {0xA2, 0xFE, 0x00, 0xC2}),
       systemInfoU4, true},
      {"a failed USB4 block's completion cut to 8 bytes", usb4(true), true, cutTo(0xA2, 8, {0xA2, 0xFE, 0x00, 0xC3}),
       [](USBSCSI7871& o, unsigned char*) { return o.USB_SetAPKey_U4(); }, true},
      // The firmware's and the RDT code's vendor pages.
      {"the info block cut to 4096 bytes", in(Mode::Firmware), false, cutTo(0x0600B1, 4096),
       [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadAllInfo(b); }, true},
      {"the version page cut to 247 bytes", in(Mode::Firmware), false, cutTo(0x0605, 247),
       [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadVersionPage_All(b); }, true},
      {"the firmware version cut to 410 bytes", in(Mode::Firmware), false, cutTo(0x060080, 410),
       [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadFWVersion(&o, 0, b); }, true},
      {"the system information cut to nothing", in(Mode::Firmware), false, cutTo(0x060080, 0),
       [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadSystemInfo(b); }, true},
      {"the flash IDs cut to 100 bytes", in(Mode::Firmware), false, cutTo(0x0656, 100),
       [](USBSCSI7871& o, unsigned char* b) { return o.NT_GetFlashExtendID(b); }, true},
      {"an e-fuse bank cut to 511 bytes", in(Mode::Firmware), false, cutTo(0x0600FD, 511, {0x06, 0x00, 0xFD, 0x16}),
       [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadEfuse(3, b); }, true},
      {"an e-fuse bank in the RDT code cut to 100 bytes", in(Mode::Rdt), false,
       cutTo(0x0600FD, 100, {0x06, 0x00, 0xFD, 0x16}),
       [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadEfuse(3, b); }, true},
      // The page list says its own length.
      {"the page list cut to 8 bytes", in(Mode::Firmware), false, cutTo(0x12, 8),
       [](USBSCSI7871& o, unsigned char* b) { return o.NT_InquiryPageCode(b); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.drive();
    // An ASSERT inside a lambda leaves just that lambda. Without this check the loop would go on
    // with a machine that was not set up.
    if (HasFatalFailure()) return;
    Bytes buffer(8192, 0);
    // Each row is first answered whole, so that the cut alone tells the answers apart: a failed
    // block fails with its whole completion, any other command succeeds.
    EXPECT_EQ(k.run(*c, buffer.data()) != 0, k.blockFails);
    fault(k.cut);
    const int cut = k.run(*c, buffer.data());
    if (k.fails)
      EXPECT_NE(cut, 0);
    else
      EXPECT_EQ(cut, 0);
    // The cut stays armed on the drive otherwise; clearing it keeps one row's fault away from what
    // follows.
    drive().faults().clear();
  }
}

// On USB3 a failed data phase does not end the command: the completion is still fetched, and its
// good status must not hide the earlier error. The USB4 tunnel behaves differently, as its own
// test below shows.
TEST_F(Transport, AFailedUsb3DataPhaseFailsTheCommandThoughItsCompletionIsGood) {
  open(Mode::Burner);
  fault(failing(0x06FEC1, ERROR_IO_DEVICE));
  Bytes store = cdb16({0x06, 0xF6, 0xBB});
  store.resize(512, 0);
  Bytes b = block(0xD1, 512, 0x66, {{53, 0x02}});
  EXPECT_EQ(c->Nvme3PassVenderCmd(b.data(), store.data(), 512, 0, 20), ERROR_IO_DEVICE);
  // Both tries of the data phase fail; the completion is still fetched and reads good.
  const auto j = journal();
  ASSERT_EQ(stages(), "C0 C1 C1 C3 ");
  EXPECT_EQ(j.back().status, 0);
  EXPECT_EQ(j.back().transferred, 512u);
}

TEST_F(Transport, TheJumpOutOfTheBurnerFetchesNoCompletion) {
  open(Mode::Burner);
  // The stored mode decides whether the completion is skipped, so the mode has to be read before
  // the jump is sent.
  ASSERT_EQ(c->Get_Running_Mode_7871(), GlobalInfo::BURNER_MODE);
  clear();
  // Another sub-command in the burner completes as usual.
  Bytes key = block(0xD0, 0, 0x00);
  // The key goes into bytes 52 to 55, low byte first.
  for (int i = 0; i < 4; ++i) key[52 + i] = uint8_t(fwupdater::kAccessKey >> (8 * i));
  EXPECT_EQ(c->Nvme3PassVenderCmd(key.data(), nullptr, 0, 2, 20), 0);
  EXPECT_EQ(stages(), "C0 C1 C3 ");
  clear();
  Bytes jump = block(0xD0, 0, 0x02, {{49, 1}});
  EXPECT_EQ(c->Nvme3PassVenderCmd(jump.data(), nullptr, 0, 2, 20), 0);
  EXPECT_EQ(stages(), "C0 C1 ");
  EXPECT_TRUE(debug.has("!!!!!!!!!!!!!!!!!!!!! Don't transfer C3 command"));
  // The drive has left the burner by now and runs its boot code, which is the state the skipped
  // completion stage goes with.
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
}

// Sends the same jump block with a different stored mode, and the C3 stage is back. The result of
// the command is deliberately left out of the check; the order of the stages is what counts.
TEST_F(Transport, TheJumpInAnotherModeFetchesItsCompletion) {
  open(Mode::FirmwareBurner);
  ASSERT_EQ(c->Get_Running_Mode_7871(), GlobalInfo::FW_BURNER_MODE);
  clear();
  Bytes jump = block(0xD0, 0, 0x02, {{49, 1}});
  c->Nvme3PassVenderCmd(jump.data(), nullptr, 0, 2, 20);
  EXPECT_EQ(stages(), "C0 C1 C3 ");
}

// ---- The USB4 tunnel ----

TEST_F(Transport, TheUsb4StagesCarryTheByteCount) {
  struct Case {
    const char* name;
    int direction;
    int length;
    Bytes dataCdb;
    uint32_t dataIn, transfer;
  };
  const Case cases[] = {
      {"data in", 1, 4096, {0xA2, 0xFE, 0x00, 0xC2, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}, SCSI_IOCTL_DATA_IN,
       4096},
      {"data out", 0, 0x1235, {0xB5, 0xFE, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x12, 0x35, 0x00, 0x00},
       SCSI_IOCTL_DATA_OUT, 0x1235},
      {"trigger", 2, 0, {0xB5, 0xFE, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, SCSI_IOCTL_DATA_OUT,
       512},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    buildUsb4();
    open();
    for (const uint8_t op : {0xB5, 0xA2}) answerWhole({op, 0xFE});
    const uint8_t opcode = k.direction == 1 ? 0xD2 : k.direction == 0 ? 0xD1 : 0xD0;
    Bytes b = block(opcode, static_cast<uint32_t>(k.length), 0x80);
    Bytes data(static_cast<size_t>(k.length) + 1, 0x5A);
    c->Nvme3PassVenderCmd_U4(b.data(), data.data(), k.length, k.direction, 9);
    const auto j = journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].cdb, (Bytes{0xB5, 0xFE, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}));
    EXPECT_EQ(j[0].dataOut, Bytes(b.begin(), b.begin() + 64));
    // The caller's timeout already applies to the block stage here, where USB3 uses 20; the
    // completion keeps 20 in both tunnels.
    EXPECT_EQ(j[0].timeout, 9u);
    EXPECT_EQ(j[1].cdb, k.dataCdb);
    EXPECT_EQ(j[1].dataIn, k.dataIn);
    EXPECT_EQ(j[1].transferLength, k.transfer);
    if (k.direction == 2) {
      // The trigger sends zeros of its own and not the caller's buffer, which is filled with 0x5A.
      EXPECT_EQ(j[1].dataOut, Bytes(512, 0));
    }
    EXPECT_EQ(j[2].cdb, (Bytes{0xA2, 0xFE, 0x00, 0xC3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(j[2].transferLength, 16u);
    EXPECT_EQ(j[2].timeout, 20u);
  }
}

TEST_F(Transport, AFailedUsb4DataPhaseEndsTheCommandWithoutItsCompletion) {
  buildUsb4();
  open();
  sim::Fault f = failing(0xA2, ERROR_IO_DEVICE);
  // The data phase and the completion share opcode A2, so the fault is narrowed by the prefix to
  // C2. Otherwise a completion that was sent would fail as well.
  f.cdbPrefix = {0xA2, 0xFE, 0x00, 0xC2};
  fault(f);
  Bytes b = block(0xD2, 4096, 0x80);
  Bytes data(4096);
  EXPECT_EQ(c->Nvme3PassVenderCmd_U4(b.data(), data.data(), 4096, 1, 20), ERROR_IO_DEVICE);
  // Byte 3 names the stage, so C3 there would be a completion fetched after the failure.
  for (const auto& e : journal()) EXPECT_NE(e.cdb[3], 0xC3);
}

// ---- Command blocks ----

TEST_F(Transport, CommandBlocksTravelAsTheKindSays) {
  open(Mode::Burner);
  Bytes parameters(1024);
  for (size_t i = 0; i < parameters.size(); ++i) parameters[i] = uint8_t(i * 3 + 1);
  // Store the parameter block: the block and its data out in one transfer of 1536 bytes.
  Bytes store = cdb16({0x06, 0xF6, 0xBB});
  store.resize(512, 0);
  EXPECT_EQ(c->Issue512CdbCmd(store.data(), parameters.data(), 1024, 0, 15), 0);
  auto j = journal();
  ASSERT_EQ(stages(), "C0 C1 C3 ");
  EXPECT_EQ(j[0].dataOut, block(0xD1, 1536, 0x66, {{52, 0x00}, {53, 0x06}}));
  EXPECT_EQ(j[1].transferLength, 1536u);
  EXPECT_EQ(j[1].timeout, 15u);
  Bytes whole = store;
  whole.insert(whole.end(), parameters.begin(), parameters.end());
  EXPECT_EQ(j[1].dataOut, whole);

  // Read it back: the block, then the data in.
  clear();
  Bytes get = cdb16({0x06, 0xF6, 0xBB, 0x01});
  get.resize(512, 0);
  Bytes back(1024, 0);
  EXPECT_EQ(c->Issue512CdbCmd(get.data(), back.data(), 1024, 1, 15), 0);
  // The round trip proves that the drive stored the parameters without the 512-byte block in front
  // of them.
  EXPECT_EQ(back, parameters);
  j = journal();
  ASSERT_EQ(stages(), "C0 C1 C3 C0 C2 C3 ");
  EXPECT_EQ(j[0].dataOut, block(0xD1, 512, 0x66, {{53, 0x02}}));
  EXPECT_EQ(j[1].dataOut, get);
  EXPECT_EQ(j[3].dataOut, block(0xD2, 1024, 0x66, {{53, 0x04}}));

  // Kind 1 without data and kind 2 send the block alone; the data argument is not touched.
  for (const int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    clear();
    Bytes untouched(16, 0x77);
    // Kind 2 is given a length of 1024 and must ignore it, while kind 1 skips its second command
    // because the length is 0.
    EXPECT_EQ(c->Issue512CdbCmd(get.data(), untouched.data(), kind == 1 ? 0 : 1024, kind, 15), 0);
    EXPECT_EQ(stages(), "C0 C1 C3 ");
    EXPECT_EQ(journal()[0].dataOut, block(0xD1, 512, 0x66, {{53, 0x02}}));
    EXPECT_EQ(untouched, Bytes(16, 0x77));
  }
}

// Positive Windows errors, negated statuses and failed completions are folded into the single
// value -2, so a caller cannot learn the cause from the result.
TEST_F(Transport, EveryFailureOfACommandBlockIsMinusTwo) {
  struct Case {
    const char* name;
    std::vector<sim::Fault> faults;
    int kind;
  };
  sim::Fault check;
  check.kind = sim::Fault::Kind::CheckCondition;
  check.opcode = 0x06FEC3;
  // Two hits cover the first try of the completion and its repetition, so the block's command
  // really ends with -2.
  check.remaining = 2;
  sim::Fault blockFailed;
  blockFailed.kind = sim::Fault::Kind::CommandBlock;
  blockFailed.opcode = 0x78710066;
  blockFailed.blockFailed = true;
  // The block's completion fails with CHECK CONDITION (-2), the data phase's completion is refused
  // with error 2: the two must not add up to success.
  sim::Fault refusedLater = failing(0x06FEC3, ERROR_FILE_NOT_FOUND);
  // Skips the two completion requests used up by the CHECK CONDITION fault, so the refusal meets
  // the second command. That one returns 2, and -2 + 2 would be 0. Kind 1 is needed for this row
  // because it runs two commands.
  refusedLater.after = 2;
  const Case cases[] = {
      {"refused data out", {failing(0x06FEC1, ERROR_IO_DEVICE)}, 0},
      {"CHECK CONDITION in the completion", {check}, 2},
      {"failed in the completion", {blockFailed}, 0},
      {"failures of opposite signs", {check, refusedLater}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open(Mode::Burner);
    for (const auto& f : k.faults) fault(f);
    Bytes get = cdb16({0x06, 0xF6, 0xBB, 0x01});
    get.resize(512, 0);
    Bytes data(1024);
    EXPECT_EQ(c->Issue512CdbCmd(get.data(), data.data(), 1024, k.kind, 15), -2);
  }
}

TEST_F(Transport, KindsAndDirectionsOutsideTheirValuesFailWithoutStoppingOrSending) {
  open(Mode::Burner);
  Bytes b(512, 0);
  Bytes data(512);
  for (const int kind : {-1, 3}) EXPECT_EQ(c->Issue512CdbCmd(b.data(), data.data(), 512, kind, 20), -2);
  EXPECT_EQ(c->Issue512CdbCmd(b.data(), data.data(), -1, 0, 20), -2);
  EXPECT_FALSE(c->BuildNvmeVendor(b.data(), 512, 3));
  EXPECT_EQ(c->Nvme3PassVenderCmd(b.data(), data.data(), 512, 3, 20), -2);
  EXPECT_TRUE(journal().empty());
  // One log line for each refused call: two kinds, the negative length, the block builder and the
  // tunnel make five.
  EXPECT_EQ(debug.lines().filter("USBSCSI7871").size(), 5);
}

// The block holds the length in words and again in bytes 52 and 53, low byte first. 4100 is
// 0x1004, so byte 52 is 0x04 and byte 53 is 0x10. For 6 bytes, 6 / 4 rounds down to one word, the
// same word count as for 4, while byte 52 keeps the exact 6.
TEST_F(Transport, TheVendorBlockOfCommandBlocks) {
  open(Mode::Burner);
  struct Case {
    int length, direction;
    Bytes expected;
  };
  const Case cases[] = {
      {512, 0, block(0xD1, 512, 0x66, {{53, 0x02}})},
      {4100, 1, block(0xD2, 4100, 0x66, {{52, 0x04}, {53, 0x10}})},
      {0, 2, block(0xD0, 0, 0x66)},
      {6, 0, block(0xD1, 4, 0x66, {{52, 6}})},  // the words round down
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    // The output starts as 0xEE and is compared in full, so the builder has to write the zero
    // bytes of the block as well.
    Bytes out(512, 0xEE);
    ASSERT_TRUE(c->BuildNvmeVendor(out.data(), k.length, k.direction));
    EXPECT_EQ(out, k.expected);
  }
}

// ---- The access key ----

TEST_F(Transport, TheAccessKeyIsTheOneTheDrivesTake) {
  EXPECT_EQ(fwupdater::kAccessKey, testsupport::kBurnerAccessKey);
  Bytes keyBlock = block(0xD0, 0, 0x00);
  for (int i = 0; i < 4; ++i) keyBlock[52 + i] = uint8_t(fwupdater::kAccessKey >> (8 * i));

  // The W35 in its boot code, through the USB3 tunnel: the boot code takes nothing before the key.
  open(Mode::BootCode);
  Bytes wrong = keyBlock;
  // One flipped bit makes the key wrong while the rest of the block stays valid, so a refusal can
  // come from the key alone.
  wrong[54] ^= 0x01;
  EXPECT_NE(c->Nvme3PassVenderCmd(wrong.data(), nullptr, 0, 2, 20), 0);
  clear();
  EXPECT_EQ(c->USB_SetAPKey(), 0);
  auto j = journal();
  ASSERT_EQ(stages(), "C0 C1 C3 ");
  EXPECT_EQ(j[0].dataOut, keyBlock);
  EXPECT_EQ(j[1].dataIn, SCSI_IOCTL_DATA_UNSPECIFIED);
  EXPECT_EQ(j[1].transferLength, 0u);
  // The key is never written out.
  const QString key = QString::number(fwupdater::kAccessKey, 16);
  for (const QString& line : debug.lines() + emitted) EXPECT_FALSE(line.contains(key, Qt::CaseInsensitive));

  // The W62 on its USB4 link.
  buildUsb4();
  open();
  // The bridge gets the same wrong block first, which shows that it checks the key too and does
  // not accept just any block.
  EXPECT_NE(c->Nvme3PassVenderCmd_U4(wrong.data(), nullptr, 0, 2, 20), 0);
  clear();
  EXPECT_EQ(c->USB_SetAPKey_U4(), 0);
  j = journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].dataOut, Bytes(keyBlock.begin(), keyBlock.begin() + 64));
  EXPECT_EQ(j[1].cdb, (Bytes{0xB5, 0xFE, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
}

// ---- Hex dump, log and handle ----

TEST_F(Transport, TheHexDumpGoesToTheLogOrToAFile) {
  // The object is made directly, without a machine or a handle, since a dump needs no device. The
  // log signal has to be connected by hand for that reason.
  c = std::make_unique<USBSCSI7871>();
  QObject::connect(c.get(), &USBSCSI7871::emitLog, [this](const QString& t) { emitted << t; });
  unsigned char data[20];
  // Three zero bytes, which print as dots, are followed by letters: index 3 gives 'A' + 3 = 'D',
  // 0x44. Twenty bytes leave the second row short.
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(i < 3 ? 0 : 'A' + i);
  c->outputBuffer(data, 20, true, nullptr);
  const QString header =
      "---------- 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F     0123456789ABCDEF";
  // The short row is padded so that its text column lines up: 12 missing bytes at 3 characters
  // each make 36, plus the gap of 4 that a full row has as well.
  EXPECT_EQ(emitted, (QStringList{header,
                                  "00000000 : 00 00 00 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50     ...DEFGHIJKLMNOP",
                                  "00000010 : 51 52 53 54 " + QString(36 + 4, ' ') + "QRST"}));
  emitted.clear();
  QFile file("dump.txt");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  c->outputBuffer(data, 20, false, &file);
  file.close();
  // With a file given, the rows go there without the text column, but the header still goes to the
  // log.
  EXPECT_EQ(emitted, QStringList{header});
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("00000000 : 00 00 00 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 \n"
                                       "00000010 : 51 52 53 54 \n"));
}

TEST_F(Transport, TheObjectClosesTheHandlesItHeld) {
  sim::DriveSpec second = w35(Mode::Firmware);
  second.number = 1;
  build({w35(Mode::Firmware), second});
  // Handles are counted against this starting value, because the fixture may hold some of its own.
  const size_t before = platform::openHandleCount();
  {
    USBSCSI7871 cmd;
    EXPECT_EQ(cmd.deviceHandle(), INVALID_HANDLE_VALUE);
    const HANDLE first = cmd.MyCreateHandle(0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::openHandleCount(), before + 1);
    cmd.Set_SCSI_Handle(first);
    // Setting a handle closes the one held before, so the setter has to recognise the same handle;
    // otherwise it would close the one it is about to keep.
    cmd.Set_SCSI_Handle(first);  // the same handle again stays open
    EXPECT_EQ(platform::openHandleCount(), before + 1);
    cmd.Set_SCSI_Handle(cmd.MyCreateHandle(1));
    // The count stays the same because the handle of drive 1 came in and that of drive 0 was
    // closed.
    EXPECT_EQ(platform::openHandleCount(), before + 1);
    EXPECT_EQ(cmd.MyCreateHandle(9), INVALID_HANDLE_VALUE);
    EXPECT_EQ(cmd.Get_Running_Mode_7871(), GlobalInfo::FW_MODE);
    // The INQUIRY shows up in the journal of drive 1, so the object uses the handle set last, and
    // the failed open of drive 9 did not disturb it.
    EXPECT_EQ(journal(1).size(), 1u);
  }
  // Leaving the scope destroys the object, which closes the handle it still held.
  EXPECT_EQ(platform::openHandleCount(), before);
}
