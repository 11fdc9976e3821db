// The command object's handle, its log output and its SCSI pass-through layer.
#include "USBSCSI7871.h"

#include <QDebug>
#include <QDir>
#include <cstdio>
#include <cstring>

#include "GlobalInfo.h"

namespace {

constexpr unsigned kMaxCdbBytes = 16;
// Every request carries a 12-byte CDB length, whatever the command's own length.
constexpr UCHAR kSentCdbLength = 12;
constexpr UCHAR kSenseBytes = 24;
// Counted from the start of the whole request, which is how the port driver finds the place to
// write sense data.
constexpr ULONG kSenseOffset = offsetof(_SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, ucSenseBuf);
// These tries multiply with kRequestTries: an inquiry that keeps failing is sent 3 * 2 = 6 times,
// with a one-second pause after each.
constexpr int kInquiryTries = 3;
constexpr int kRequestTries = 2;
constexpr DWORD kRetryPauseMs = 1000;
constexpr int kRunningModeInquiryBytes = 255;
constexpr size_t kRunningModeBufferBytes = 528;

// The seeds the controller's firmware expects on the pages of a 3-D code block, four bytes for
// every 16 pages from page 0.
constexpr unsigned char kPageSeeds[fwupdater::kSeedEntries * fwupdater::kSeedEntryBytes] = {
    0x3A, 0x71, 0xC5, 0x0E, 0x94, 0x2B, 0xE8, 0x57, 0x6D, 0xB0, 0x13, 0xFA, 0x48, 0xD9, 0x82, 0x25,
    0xCE, 0x07, 0x5B, 0xA4, 0x1F, 0x96, 0x3C, 0xE1, 0x70, 0x4D, 0xB8, 0x29, 0xF5, 0x62, 0x8A, 0xD3};

// Compares without the terminating zero, so the text may sit inside a longer field. The caller
// must make sure the buffer reaches at + strlen(text).
bool textAt(const unsigned char* buffer, size_t at, const char* text) {
  return std::memcmp(buffer + at, text, std::strlen(text)) == 0;
}

}  // namespace

USBSCSI7871::USBSCSI7871() : QThread(nullptr) {
  // The flat seed array is cut into rows of kSeedEntryBytes; with four bytes to a row, entry 1
  // takes bytes 4 to 7.
  for (int entry = 0; entry < fwupdater::kSeedEntries; ++entry)
    std::memcpy(m_seedTable[entry], kPageSeeds + entry * fwupdater::kSeedEntryBytes, fwupdater::kSeedEntryBytes);
}

USBSCSI7871::~USBSCSI7871() {
  if (m_deviceHandle != INVALID_HANDLE_VALUE) CloseHandle(m_deviceHandle);
}

void USBSCSI7871::reportMisuse(const char* what) {
  qDebug().noquote() << "USBSCSI7871" << what;
}

// --- Handle and logging ---

HANDLE USBSCSI7871::MyCreateHandle(int driveNumber) {
  char path[64];
  // Drive 1 becomes \\.\PHYSICALDRIVE1, the Windows device path of the raw disk.
  std::snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%d", driveNumber);
  // A failed open yields INVALID_HANDLE_VALUE. The handle is only returned here, not stored;
  // Set_SCSI_Handle makes it the one that commands use.
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Takes ownership: the handle held before is closed, and the destructor closes the last one.
// Setting the same handle again must not close it, hence the comparison.
void USBSCSI7871::Set_SCSI_Handle(HANDLE handle) {
  if (m_deviceHandle != INVALID_HANDLE_VALUE && m_deviceHandle != handle) CloseHandle(m_deviceHandle);
  m_deviceHandle = handle;
}

void USBSCSI7871::outputInfo(const QString& text) {
  emit emitLog(text);
}

void USBSCSI7871::outputBuffer(unsigned char* data, unsigned length, bool toLog, QFile* file) {
  QString header = QStringLiteral("---------- ");
  QString titles;
  for (int column = 0; column < 16; ++column) {
    header += QString::asprintf("%02X", column) + (column < 15 ? " " : "");
    titles += QString::asprintf("%X", column);
  }
  outputInfo(header + "     " + titles);
  // Hex bytes each followed by a blank: 48 columns; the characters start 4 blanks after them.
  constexpr int kHexColumns = 16 * 3;
  // Each pass prints one row of up to 16 bytes. A length of 20 gives a full row at offset 0 and a
  // row of 4 at offset 0x10, whose 12 hex characters are padded to 48 in the log.
  for (unsigned offset = 0; offset < length; offset += 16) {
    const unsigned count = length - offset < 16 ? length - offset : 16;
    QString hex;
    QString characters;
    for (unsigned i = 0; i < count; ++i) {
      const unsigned char b = data[offset + i];
      hex += QString::asprintf("%02x ", b);
      characters += b == 0 ? QStringLiteral(".") : QString::fromLocal8Bit(reinterpret_cast<const char*>(&b), 1);
    }
    if (toLog) {
      // A partial last row keeps the layout: its hex part filled out to the character column.
      outputInfo(QString::asprintf("%08x : ", offset) + hex.leftJustified(kHexColumns, ' ') + "    " + characters);
    } else if (file) {
      file->write((QString::asprintf("%08x : ", offset) + hex + "\n").toUtf8());
    }
  }
}

void USBSCSI7871::writeFile(unsigned char* data, unsigned length, int ce, int block, int page) {
  // The path depends on the process's working directory, three levels up. Opening for write only
  // truncates, so a second dump of the same CE, block and page replaces the first.
  const QString name = QDir::currentPath() + "/../../../" +
                       QString::asprintf("CE_%d_BLOCK_%d_PAGE_%d.bin", ce, block, page);
  QFile out(name);
  if (!out.open(QIODevice::WriteOnly)) {
    qDebug() << "Cannot open file for writing:" << out.errorString();
    return;
  }
  out.write(reinterpret_cast<const char*>(data), length);
}

// --- SCSI layer ---

int USBSCSI7871::SCSIPtBuilder(_SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* request, unsigned cdbLength,
                               unsigned char* cdb, unsigned char direction, unsigned long transferLength,
                               unsigned long timeout) {
  // Checked before the request is touched, because a longer command would overrun the 16-byte Cdb
  // field in the copy below.
  if (cdbLength > kMaxCdbBytes) return -1;
  // The first two bytes are the structure's length, set below.
  std::memset(reinterpret_cast<unsigned char*>(request) + 2, 0, sizeof *request - 2);
  SCSI_PASS_THROUGH_DIRECT& s = request->sptd;
  s.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  s.PathId = 0;
  s.TargetId = 0;
  s.Lun = 0;
  s.CdbLength = kSentCdbLength;
  s.SenseInfoLength = kSenseBytes;
  s.DataIn = direction;
  s.DataTransferLength = static_cast<ULONG>(transferLength);
  s.TimeOutValue = static_cast<ULONG>(timeout);
  s.SenseInfoOffset = kSenseOffset;
  // Copies the caller's full count even though the announced length is 12. The Windows sender
  // passes 16, so its cdb pointer must have 16 readable bytes behind it, even for a 6-byte
  // command.
  std::memcpy(s.Cdb, cdb, cdbLength);
  return 0;
}

// Sends one request without retrying. Zero is success, a positive result is a Windows error code,
// and a negative one is the negated SCSI status, or -1 when the request could not be built.
int USBSCSI7871::doSendSCSICommand_win(unsigned char* cdb, int dataIn, unsigned char* buffer, int length,
                                       int timeout, bool whole) {
  SetLastError(0);
  if (length < 0) return ERROR_INVALID_PARAMETER;
  _SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER request;
  // A zero length overrides dataIn, so a command without data is sent with no direction and a null
  // buffer. Otherwise 1 means read and any other value means write.
  const unsigned char direction = length == 0 ? SCSI_IOCTL_DATA_UNSPECIFIED
                                  : dataIn == 1 ? SCSI_IOCTL_DATA_IN
                                                : SCSI_IOCTL_DATA_OUT;
  if (SCSIPtBuilder(&request, kMaxCdbBytes, cdb, direction, static_cast<unsigned long>(length),
                    static_cast<unsigned long>(timeout)) != 0)
    return -1;
  request.sptd.DataBuffer = length == 0 ? nullptr : buffer;
  DWORD returned = 0;
  // The same structure serves as input and output, so the driver's SCSI status and transferred
  // byte count come back in request for the checks below.
  if (!DeviceIoControl(m_deviceHandle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request,
                       sizeof request, &returned, nullptr))
    return static_cast<int>(GetLastError());
  // A successful call only means that the request was carried; the device can still reject the
  // command. Check condition, status 2, is returned as -2.
  if (request.sptd.ScsiStatus != 0) return -static_cast<int>(request.sptd.ScsiStatus);
  // The port leaves the bytes it moved in the record.
  if (whole && direction == SCSI_IOCTL_DATA_IN && request.sptd.DataTransferLength < static_cast<ULONG>(length))
    return ERROR_INVALID_DATA;
  return 0;
}

int USBSCSI7871::doSendSCSICommand(unsigned char* cdb, int dataIn, unsigned char* buffer, int length, int timeout,
                                   bool whole) {
  int result = 0;
  for (int attempt = 0; attempt < kRequestTries; ++attempt) {
    result = doSendSCSICommand_win(cdb, dataIn, buffer, length, timeout, whole);
    if (result == 0) return 0;
    // The pause follows the last failed try too, so two failures add two seconds to the time the
    // commands themselves take.
    Sleep(kRetryPauseMs);
    // The data-phase commands of the USB3 tunnel mark a failed try with two empty lines.
    const int emptyLines = cdb[2] == 0xC1 || cdb[2] == 0xC2 ? 2 : 1;
    for (int i = 0; i < emptyLines; ++i) outputInfo(QString());
    (void)GetLastError();
    // The thread's last error is wiped after a failure, so callers must judge by the returned
    // result, which is that of the final try.
    SetLastError(0);
  }
  return result;
}

int USBSCSI7871::Inquiry(unsigned char* buffer, bool extended, unsigned char length) {
  // Clears the full inquiry size whatever length is asked for, so the caller's buffer must be at
  // least that large, and bytes the device doesn't send read as zero.
  std::memset(buffer, 0, fwupdater::kInquiryBufferBytes);
  // An explicit length wins over the extended flag; only a length of 0 selects 68 or 36.
  const unsigned char allocation = length != 0 ? length : extended ? 68 : 36;
  // Sized 16 rather than the 6 bytes an INQUIRY needs, because the sender copies 16.
  unsigned char cdb[16] = {0x12, 0x00, 0x00, 0x00, allocation, 0x00};
  int result = 0;
  for (int attempt = 0; attempt < kInquiryTries; ++attempt) {
    result = doSendSCSICommand(cdb, 1, buffer, allocation, fwupdater::kFixedTimeoutSeconds);
    if (result == 0) break;
  }
  return result;
}

int USBSCSI7871::Get_Running_Mode_7871() {
  unsigned char buffer[kRunningModeBufferBytes] = {};
  // A failed inquiry leaves m_runningMode at its earlier value; only the return value reports the
  // failure.
  if (Inquiry(buffer, true, kRunningModeInquiryBytes) != 0) return GlobalInfo::get_running_mode_fail;
  // The firmware marks its code in byte 127 (or 56 on older bridges).
  const auto marked = [&](unsigned char marker) { return buffer[127] == marker || buffer[56] == marker; };
  int mode = GlobalInfo::fw_not_support;
  // The first match wins, so the order matters: the product text at byte 16 is tested before the
  // marker bytes, and a reply carrying both is classed by its text.
  if (textAt(buffer, 16, "7871 PRAM"))
    mode = GlobalInfo::BOOTCODE_MODE;
  else if (textAt(buffer, 16, "7871 SQLC"))
    mode = GlobalInfo::BURNER_MODE;
  else if (textAt(buffer, 20, "RDT"))
    mode = GlobalInfo::RDT_MODE;
  else if (marked(0xBA))
    mode = GlobalInfo::FW_MODE;
  else if (marked(0xBB))
    mode = GlobalInfo::FW_BURNER_MODE;
  else if (marked(0xBC))
    mode = GlobalInfo::RMA_BURNER_MODE;
  // Reached after every successful inquiry, so a reply that matches nothing is stored as
  // fw_not_support.
  m_runningMode = mode;
  return mode;
}
