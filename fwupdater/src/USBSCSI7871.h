// The command object: every byte the library exchanges with a drive passes through it. Four layers:
// SCSI pass-through on the physical drive, direct vendor SCSI commands, the bridge's NVMe tunnel
// (USB3 and USB4 flavours) and 512-byte command blocks carried through the tunnel.
#pragma once

#include <QFile>
#include <QString>
#include <QThread>
#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

// The pass-through request as the library sends it: the direct request, a filler and the sense
// buffer behind it, 96 bytes in all.
struct _SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER {
  SCSI_PASS_THROUGH_DIRECT sptd;
  ULONG Filler;
  UCHAR ucSenseBuf[32];
};
static_assert(sizeof(_SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER) == 96, "pass-through request");
static_assert(offsetof(_SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, ucSenseBuf) == 60, "sense buffer offset");

namespace fwupdater {

// The value of the access-key command (command dword 13) that unlocks the vendor command set of the
// boot code and the burners. The drives' firmware checks it, so it stays a constant.
constexpr uint32_t kAccessKey = 0x6B3D91A7;

// Bytes of a vendor command block and of the buffers the tunnel stages move.
constexpr int kCommandBlockBytes = 512;
constexpr int kSubmissionEntryBytes = 64;
constexpr int kCompletionEntryBytes = 16;
// Every INQUIRY buffer of the library holds at least this much: Inquiry clears it whole.
constexpr int kInquiryBufferBytes = 512;
// Time-out of the fixed tunnel stages and of INQUIRY, in seconds.
constexpr int kFixedTimeoutSeconds = 20;

// Tunnel directions.
constexpr int kToDrive = 0;
constexpr int kFromDrive = 1;
constexpr int kNoData = 2;

}  // namespace fwupdater

class USBSCSI7871 : public QThread {
  Q_OBJECT

 public:
  USBSCSI7871();
  // Closes the device handle it holds.
  ~USBSCSI7871() override;
  USBSCSI7871(const USBSCSI7871&) = delete;
  USBSCSI7871& operator=(const USBSCSI7871&) = delete;

  // --- Handle and logging ---
  // Opens "\\.\PHYSICALDRIVE<n>" for reading and writing; the caller hands it over with
  // Set_SCSI_Handle. INVALID_HANDLE_VALUE when it cannot be opened.
  HANDLE MyCreateHandle(int driveNumber);
  // Takes the handle over; the one held before is closed.
  void Set_SCSI_Handle(HANDLE handle);
  void outputInfo(const QString& text);
  // Hex dump: a header line to the log, then the rows to the log (toLog) or to `file`.
  void outputBuffer(unsigned char* data, unsigned length, bool toLog, QFile* file);
  // Debug dump of one page buffer to "CE_<ce>_BLOCK_<block>_PAGE_<page>.bin" three folders above
  // the current one.
  void writeFile(unsigned char* data, unsigned length, int ce, int block, int page);

  // --- SCSI layer ---
  // 0, or -1 when cdbLength exceeds 16.
  int SCSIPtBuilder(_SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* request, unsigned cdbLength, unsigned char* cdb,
                    unsigned char direction, unsigned long transferLength, unsigned long timeout);
  // One request: 0, minus the SCSI status, or the Windows error of a refused request.
  int doSendSCSICommand_win(unsigned char* cdb, int dataIn, unsigned char* buffer, int length, int timeout);
  // Up to two requests, the second 1000 ms after a failed first.
  int doSendSCSICommand(unsigned char* cdb, int dataIn, unsigned char* buffer, int length, int timeout);
  // `buffer` holds at least fwupdater::kInquiryBufferBytes.
  int Inquiry(unsigned char* buffer, bool extended, unsigned char length);
  // The running mode from the INQUIRY answer (0-7); stored unless the INQUIRY failed.
  int Get_Running_Mode_7871();

  // --- USB3 tunnel ---
  int SCSISendSQ(unsigned char* block, int timeout);
  int SCSIWriteReadData(bool read, unsigned char* data, unsigned length, int timeout);
  int SCSIReadCQ(unsigned char* completion, int timeout);
  int Nvme3PassVenderCmd(unsigned char* block, unsigned char* data, int length, int direction, int timeout);

  // --- USB4 tunnel ---
  int SCSISendSQ_U4(unsigned char* entry, int timeout);
  int SCSIReadData_U4(unsigned char* data, unsigned length, int timeout);
  int SCSIWriteData_U4(unsigned char* data, unsigned length, int timeout);
  int SCSITrigger_U4(int timeout);
  int SCSIReadCQ_U4(unsigned char* completion, int timeout);
  int Nvme3PassVenderCmd_U4(unsigned char* entry, unsigned char* data, int length, int direction, int timeout);
  int Get_Running_Mode_7871_U4();

  // --- Command blocks ---
  // Fills a vendor command block that carries `length` bytes of command blocks; false (and nothing
  // to send) for a direction outside 0-2.
  bool BuildNvmeVendor(unsigned char* out, int length, int direction);
  // Kinds: 0 the block and the data out in one transfer, 1 the block then the data in, 2 the
  // block alone. 0 or -2.
  int Issue512CdbCmd(unsigned char* commandBlock, unsigned char* data, int length, int kind, int timeout);

  // --- Access key ---
  int USB_SetAPKey();
  int USB_SetAPKey_U4();

  int runningMode() const { return m_runningMode; }
  HANDLE deviceHandle() const { return m_deviceHandle; }

 signals:
  void emitLog(QString content);

 protected:
  int m_runningMode = 0;
  bool m_bFWBurner = false;
  HANDLE m_deviceHandle = INVALID_HANDLE_VALUE;

 private:
  // A programming error of a caller: its text on the debug output instead of stopping the process.
  static void reportMisuse(const char* what);
};
