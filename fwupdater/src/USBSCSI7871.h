// The command object: every byte the library exchanges with a drive passes through it. Four layers:
// SCSI pass-through on the physical drive, direct vendor SCSI commands, the bridge's NVMe tunnel
// (USB3 and USB4 flavours) and 512-byte command blocks carried through the tunnel.
#pragma once

#include <QFile>
#include <QString>
#include <QThread>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FH_Paramater.h"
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

// The parameter buffer the burner takes, and the bytes its trailer values go to.
constexpr int kApParameterBytes = 1024;
constexpr int kParameterTrailerAt = 224;
constexpr int kParameterTrailerValues = 4;
// The 3-D page commands' seed table: one 4-byte entry for every 16 pages of a block.
constexpr int kSeedEntries = 8;
constexpr int kSeedEntryBytes = 4;
constexpr int kPagesPerSeed = 16;
constexpr int kSeededPages = kSeedEntries * kPagesPerSeed;
// The burner goes up in chunks of 64 KiB whose index travels in one byte.
constexpr unsigned kBurnerChunkBytes = 65536;
constexpr unsigned kMaxBurnerChunks = 256;
// Controller memory word that tells how the burner upload went.
constexpr unsigned kBurnerSramAddress = 0x22041000;
constexpr int kInfoBlockBytes = 6144;
constexpr int kSystemInfoBytes = 4096;
constexpr int kFlashIdBytes = 512;
constexpr int kEfuseBankBytes = 512;

// The fields of a direct flash command block.
struct DirectFields;

// Page-write spare markers by kind (1-9); any other kind leaves the fields as they are.
enum SpareKind { kSpareCP = 1, kSpareCZWord, kSpareIB, kSpareAA, kSpareIBM, kSpareCK, kSpareOKS, kSpareCZEA,
                 kSpareFromData };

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
  // One request: 0, minus the SCSI status, or the Windows error of a refused request. With
  // `whole`, a data-in answer of fewer bytes than `length` is ERROR_INVALID_DATA, for a command
  // whose answer has that length (a bridge phase, a vendor page).
  int doSendSCSICommand_win(unsigned char* cdb, int dataIn, unsigned char* buffer, int length, int timeout,
                            bool whole = false);
  // Up to two requests, the second 1000 ms after a failed first (`whole` as above).
  int doSendSCSICommand(unsigned char* cdb, int dataIn, unsigned char* buffer, int length, int timeout,
                        bool whole = false);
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

  // --- Direct commands (results as the transport's) ---
  int SyncCache();
  int ST_Relink(unsigned char value);
  // 6144 bytes; null -> 1.
  int NT_ReadAllInfo(unsigned char* buffer);
  int NT_WriteInfoBlock(unsigned char* buffer);
  int USB_ReadPadPage(unsigned char* buffer, int length);
  // 255 bytes of the list of vital-product-data pages.
  int NT_InquiryPageCode(unsigned char* buffer);
  // 528 bytes.
  int NT_ReadVersionPage_All(unsigned char* buffer);
  // 4096 bytes through `object`; a null object or buffer -> 1.
  int NT_ReadFWVersion(USBSCSI7871* object, int unused, unsigned char* buffer);
  // Sent to the device handle, which the caller points at the power tower first.
  int USB_switchPowerTower(bool on);
  // WRITE BUFFER: a piece of microcode at `offset`, or with length 0 the activation. The offset and
  // the length travel in three bytes each: values beyond them are refused (ERROR_INVALID_PARAMETER).
  int SCSI_DLMC(unsigned char* data, int length, int offset, int timeout);

  // --- Commands whose path the stored running mode chooses ---
  // 4096 bytes; null -> 1.
  int NT_ReadSystemInfo(unsigned char* buffer);
  // 0 back to the firmware, 1 to the boot code, 2 to the burner in program RAM.
  int USB_ISPJumpCode(int target);
  // The flash ID of every CE, 16 bytes each (512 bytes); 60 when the access key is refused.
  int NT_GetFlashExtendID(unsigned char* buffer);
  // One 512-byte bank; null -> 1; in a mode without an e-fuse path nothing is sent and the result is 0.
  int NT_ReadEfuse(int bank, unsigned char* buffer);

  // --- Tunnelled commands ---
  int Dev_SetEccMode(unsigned char mode);
  int USB_Direct_Read_SRAM(unsigned char* buffer, unsigned long long address, int length);
  int DLMC_NocheckFWName();
  // One chunk of a burner into program RAM (by its index) or, for a firmware burner, memory.
  int USB_ISPProgPRAM(unsigned char* chunk, unsigned size, int unused, bool last, unsigned index);
  int USB_ISPProgMEM(unsigned char* chunk, unsigned size, unsigned address, int unused, bool last, unsigned index);
  // NVMe commands carried through the USB4 tunnel.
  int Vuc_Identify(unsigned char cns, unsigned char b, unsigned char* buffer, int length, int unused);
  int Vuc_Get_Log_Page(unsigned char logId, unsigned char b, unsigned offset, unsigned char* buffer, int length);
  int Vuc_Download_Image(unsigned offset, unsigned char* data, int length);
  int Vuc_Commit_Image(unsigned char slot, unsigned char action, unsigned char bpid);
  // Pieces of at most 4096 bytes (log) or `chunk` bytes (image); the first failure ends the loop.
  int Vuc_Get_Log_Page_Loop(unsigned char logId, unsigned char b, unsigned offset, unsigned char* buffer, int length);
  int Vuc_Download_Image_Loop(unsigned char* data, int size, int chunk);

  // --- Command-block commands: 0 or -2 ---
  int ResetBurner();
  // Sends `parameters` (1024 bytes) with the trailer values in its bytes 224-227.
  int ST_Set_Parameter(unsigned char* parameters);
  int Trim_Efuse(bool read, unsigned char* buffer, int value);
  int ST_SetLdpcMode(int unused, int mode, const unsigned char* source);
  int ST_HynixTLC16ModeSwitch(unsigned char on);
  int ST_PBADieGetSet(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned char* buffer);
  int ST_GetSetRetryTable(unsigned char op, unsigned char b, unsigned char* buffer, int length, unsigned char e,
                          unsigned char f, unsigned char g);
  // The direct flash commands. The 3-D forms carry the seed of the page's 16-page group and refuse
  // (-2, nothing sent) a page the seed table does not reach.
  int ST_DirectFrameRead(unsigned char option, unsigned char ce, unsigned short block, unsigned short page,
                         unsigned char mode, unsigned char frame, unsigned char* buffer, int length);
  int ST_DirectFrameRead3D(unsigned char option, unsigned char ce, unsigned short block, unsigned short page,
                           unsigned char mode, unsigned char frame, unsigned char* buffer, int length);
  int ST_DirectPageRead(unsigned char option, unsigned char ce, unsigned short block, unsigned short page,
                        unsigned char mode, bool flag, unsigned short count, unsigned char byte12, unsigned value,
                        bool alternate, unsigned char* buffer, int length);
  int ST_DirectPageRead3D(unsigned char option, unsigned char ce, unsigned short block, unsigned short page,
                          unsigned char mode, bool flag, unsigned short count, unsigned char byte12, unsigned value,
                          bool alternate, unsigned char* buffer, int length);
  // A spare kind 9 takes its marker from the first seven data bytes.
  int ST_DirectPageWrite(unsigned char option, unsigned char ce, unsigned short block, unsigned short page,
                         unsigned char mode, bool flag, unsigned short count, unsigned char byte12,
                         unsigned char byte13, unsigned value, bool alternate, int spareKind, unsigned short spareWord,
                         unsigned char spareA, unsigned char spareB, unsigned char* data, int length);
  int ST_DirectPageWrite3D(unsigned char option, unsigned char ce, unsigned short block, unsigned short page,
                           unsigned char mode, bool flag, unsigned short count, unsigned char byte12,
                           unsigned char byte13, unsigned value, bool alternate, int spareKind,
                           unsigned short spareWord, unsigned char spareA, unsigned char spareB, unsigned char* data,
                           int length);
  int ST_DirectOneBlockErase(unsigned char option, unsigned char ce, unsigned short block, unsigned char eraseOption,
                             unsigned value, unsigned char* buffer, int length);
  static bool ST_CheckResult(int result);

  // --- Burner start ---
  // The whole burner image in 64 KiB chunks: 0, or nonzero on the first failure. A burner of more
  // chunks than the one-byte index counts is refused before anything is sent.
  int USB_ISPProgPRAM(char* burner, unsigned size);
  // Boot code, key, upload, jump: true when a burner (mode 3 or 6) runs.
  bool Dev_InitDrive(char* burner, unsigned size);
  bool InitDrive(char* burner, unsigned size);

  // --- Flash-information table and flash record ---
  // Parses the CSV text (its first `length` bytes) into the table, replacing the one held.
  void LoadBuf(const unsigned char* text, long length);
  // Looks entry 0 of `idBuffer` (16-byte entries, one a CE) up in the table and fills `record`;
  // false, the record unchanged, for an ID without a row or a row whose geometry does not fit.
  bool GetParameter(const unsigned char* idBuffer, FH_Paramater* record, const char* name, int selectVariant,
                    unsigned char selectType, bool sixteenEntries);
  // Reads the CEs' IDs and fills the object's own record: 0, or 1 on failure.
  int InitFlashInfoBuf(const char* unused, const unsigned char* unusedCsv, long unusedLength, int frameDivisor);
  FH_Paramater* GetParam() { return &m_flash; }
  // 1 classified, 0 unrecognised.
  static int UpdateFlashTypeFromID(FH_Paramater* record);
  static bool _IsMicronN48R(const FH_Paramater* record);
  static bool isSixAddressFlash(const unsigned char* id);
  static bool IsSixAdressFlash(const FH_Paramater* record);
  static bool IsAddressCycleRetryReadFlash(const FH_Paramater* record);
  // The CE scans: the CEs whose IDs match the record's, their map and select list.
  static void getFlashInverse(const unsigned char* idBuffer, FH_Paramater* record, int selectVariant,
                              unsigned char selectType);
  static void getFlashInverseED3(const unsigned char* idBuffer, FH_Paramater* record, int selectVariant,
                                 unsigned char selectType, bool sixteenEntries);
  static int _HexCharToInt(char c);
  // The page of the i-th fast page of a 2-D MLC page map; the partner of a page by the record's
  // fast-page bitmap (maps 'C' and '!') or by rule (map 'H'); 0 for other maps.
  static int GetFastPage(int index, unsigned char map);
  static int GetPairPage(int page, unsigned char map, FH_Paramater* record);
  // The die size code value from ID bytes 1 on (`id` [0] the device code); 0 unknown.
  static unsigned GetCode2Size(unsigned char maker, const unsigned char* id, unsigned char fallbackCode);
  static unsigned code2size(unsigned char code, unsigned char maker);
  static unsigned code2size_Hynix(const unsigned char* id);
  static unsigned code2sizeHynix3D(const unsigned char* id);
  static unsigned code2sizeHynix3Dv5(const unsigned char* id);
  static unsigned code2sizeHynix3Dv6(const unsigned char* id);
  static unsigned code2sizeTSB14(const unsigned char* id);
  static unsigned code2sizeYMTC(const unsigned char* id);
  static unsigned code2sizeWinBond(const unsigned char* id);
  static unsigned code2size_SmartNand(const unsigned char* id);
  static unsigned code2sizeMicron(const unsigned char* id);
  // The table as loaded: -1 rows before a load.
  int tableRows() const { return m_tableRows; }
  int tableColumns() const { return m_tableColumns; }

  // --- Burner parameter buffer ---
  // Builds the parameter buffer from the object's record with the zero options; always 0.
  int Dev_ParameterInit(const char* unused, unsigned char flag);
  // 0, or 1 for a record without dies (the rest of `buffer` left as it was). Writes the record's
  // page maps as well.
  int ParamToBuffer(FH_Paramater* record, unsigned char* buffer, const char* name, unsigned char optionA,
                    unsigned char flag, unsigned char optionC, bool secondRecord, const FH_Paramater* second,
                    int unused);
  // The flash command set, bytes 144-181, by maker; other makers leave them as they are.
  void SetFlashCmd_Buffer(const FH_Paramater* record, unsigned char* buffer, unsigned char flag);
  // The burner's build date, which picks the command set of some TLC parts; nothing in the
  // library sets it, so it stays 0.
  void setBurnerDate(int year, int month, int day) { m_burnerDate = year * 10000 + month * 100 + day; }
  unsigned char* Dev_GetApParameter() { return m_apParameter; }
  const unsigned char* seedEntry(int index) const { return m_seedTable[index]; }
  void setFWBurner(bool on) { m_bFWBurner = on; }
  bool fwBurner() const { return m_bFWBurner; }
  int runningMode() const { return m_runningMode; }
  HANDLE deviceHandle() const { return m_deviceHandle; }

 signals:
  void emitLog(QString content);

 protected:
  int m_runningMode = 0;
  bool m_bFWBurner = false;
  HANDLE m_deviceHandle = INVALID_HANDLE_VALUE;
  unsigned char m_apParameter[fwupdater::kApParameterBytes] = {};
  // Nothing sets them: the parameter buffer carries zeros there.
  unsigned m_parameterTrailer[fwupdater::kParameterTrailerValues] = {};
  unsigned char m_seedTable[fwupdater::kSeedEntries][fwupdater::kSeedEntryBytes] = {};
  int m_burnerDate = 0;  // yyyymmdd
  FH_Paramater m_flash = {};
  struct TableRow {
    bool hasName = false;
    std::string name;
    unsigned char id[7] = {};
    std::vector<unsigned char> parameters;
  };
  std::vector<TableRow> m_table;
  int m_tableRows = -1;
  int m_tableColumns = 0;

 private:
  // Fills the layout of a direct flash command block; false (nothing to send) for a 3-D page
  // beyond the seed table.
  bool buildDirect(unsigned char* commandBlock, const fwupdater::DirectFields& f);
  int directPageWrite(const fwupdater::DirectFields& f, bool threeD, int spareKind, unsigned short spareWord,
                      unsigned char spareA, unsigned char spareB, unsigned char* data, int length);
  // A programming error of a caller: its text on the debug output instead of stopping the process.
  static void reportMisuse(const char* what);
};
