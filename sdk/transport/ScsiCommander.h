// The command classes: the target of a drive (how it is reached) and one method per command,
// each building its block and handing it to a fresh CSCSITransport. CSCSICommander_Base holds the
// target and the commands every drive of the maker answers, CSCSICommander_QK27 the controller's
// vendor set; CSCSICommander is the class the rest of the library instantiates.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "transport/ScsiTransport.h"

// Allowed-kinds masks of the command methods.
constexpr uint32_t kKindsLetter = 0x1;  // drive letter or physical drive number
constexpr uint32_t kKindsHandle = 0x2;
constexpr uint32_t kKindsHid = 0x4;
constexpr uint32_t kKindsDiskNumber = 0x8;
constexpr uint32_t kKindsAll = 0xF;
constexpr uint32_t kKindsNoHid = 0xB;
constexpr uint32_t kKindsNoDiskNumber = 0x7;

// SCSI data directions as the command classes pass them.
constexpr uint8_t kDataOut = 0;
constexpr uint8_t kDataIn = 1;
constexpr uint8_t kNoData = 2;

// The controller maker's six-character signature word of the parameter commands, and its
// three-character short form.
extern const char kSignatureWord[6];
extern const char kSignatureShort[3];

class CSCSICommander_Base {
 public:
  static constexpr uint32_t kWholeLength = 0xFFFFFFFF;
  // One command block and how it travels; the block is always sent with CDB length 16.
  struct Command {
    uint8_t cdb[16] = {};
    uint8_t direction = kNoData;
    uint32_t length = 0;
    uint32_t timeout = 10;
    uint32_t kinds = kKindsAll;
    // The bytes a data-in answer must carry to count as one: all of `length` unless the command
    // lets the device answer less (the allocation length it is told, a header).
    uint32_t least = kWholeLength;
  };

  CSCSICommander_Base();
  CSCSICommander_Base(uint8_t letter, HANDLE handle, uint32_t byNumber);
  CSCSICommander_Base(const char* path, int32_t length, uint8_t mode);
  explicit CSCSICommander_Base(uint32_t diskNumber);
  virtual ~CSCSICommander_Base();
  CSCSICommander_Base(const CSCSICommander_Base&) = default;
  CSCSICommander_Base& operator=(const CSCSICommander_Base&) = default;

  // Slot 1: clears a run of sectors where the controller supports it; 255 here (not supported).
  virtual int VendorCommand(uint32_t first, uint32_t count, uint8_t lun, uint32_t d);

  // Target.
  int SetTarget(uint8_t letter, HANDLE handle, uint32_t byNumber);
  int SetHidTarget(const char* path, int32_t length, uint8_t mode);
  int SetDiskNumberTarget(uint32_t diskNumber);
  int SetTargetKind(uint8_t kind);
  uint8_t GetTargetKind() const { return kind_; }
  void SetHidPath(const char* path, int32_t length);
  void SetHidMode(uint8_t mode) { reportMode_ = mode; }
  uint8_t GetHidMode() const { return reportMode_; }
  uint8_t GetLetter() const { return letter_; }
  HANDLE GetHandle() const { return handle_; }
  const char* GetHidPath() const { return devicePath_; }
  uint32_t GetDiskNumber() const { return diskNumber_; }
  // Hands the target to a transport when the mask allows its kind: 0, 1 refused, 2 no transport.
  int CopyTargetTo(CSCSITransport* transport, uint32_t mask) const;

  // Volume handles, each through a transport made for the call.
  HANDLE OpenVolume(uint8_t letter) const;
  void CloseVolumeHandle(HANDLE handle) const;
  int LockVolume(HANDLE handle) const;
  int UnlockVolume(HANDLE handle) const;
  int DismountVolume(HANDLE handle) const;
  int LockOwnVolume() const;
  int UnlockOwnVolume() const;
  int DismountOwnVolume() const;

  // The command skeleton: the target handed to a fresh transport under the command's mask (1
  // when refused), one Send, the block zeroed again; the transport's result, or kDataInShort
  // when a data-in answer carried fewer bytes than the command needs.
  int Issue(Command& c, uint8_t* data) const;
  // As Issue, through a zeroed local buffer of c.length bytes whose first `copy` bytes reach
  // `out` only when the command succeeded.
  int IssueCopied(Command& c, uint8_t* out, uint32_t copy) const;

  // Standard commands.
  int TestUnitReady(uint8_t* sense);
  int Inquiry(uint8_t* out);
  int InquirySerialNumber(uint8_t* out, uint32_t size);
  int ReadCapacity10(uint8_t* out);
  int QueryCapacity16(uint8_t* out);
  int ReadCapacity16(uint8_t* out);
  int Read10(uint32_t lba, uint32_t count, uint8_t* data);
  int Write10(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor);
  int Read16(uint64_t lba, uint32_t count, uint8_t* data);
  // Read10 while every sector of the range has a 32-bit address, else Read16: a range that
  // reaches past 2^32 sectors is never read from a wrapped address.
  int ReadSectorsAt(uint64_t lba, uint32_t count, uint8_t* data);
  int Write16(uint64_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor);
  int Read10Sectors(uint32_t lba, uint32_t count, uint8_t* data);
  int Write10Sectors(uint32_t lba, uint32_t count, const uint8_t* data);
  int ReadCdromBlocks(uint8_t lun, uint32_t lba, uint32_t count, uint8_t* data);
  int ModeSense10(uint8_t* out, uint32_t size, uint8_t flag);
  int RequestSense(uint8_t* out, uint32_t size, uint8_t b);
  int SynchronizeCache();
  int RezeroUnit();
  int SendRawCdb(uint32_t length, uint8_t opcode, const uint8_t* data);
  int SendCdb(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeout);

  // Pages, identity tables and detail pages.
  int ReadInfoPage(const char* name, uint8_t* out);
  int ReadDiPage(uint8_t* out);
  int ReadWePage(uint8_t index, uint8_t* out, uint32_t size);
  int WriteInfoPage(const uint8_t* data);
  int WriteStringPage(const uint8_t* data);
  int ReadStringTable(uint8_t* out);
  int ReadStringTableLong(uint8_t* out);
  int ReadFlashInfo90(uint8_t* out);
  int ReadHealthPage(uint8_t* out);
  int ReadAdvancedInfo(uint8_t* out);
  int ReadVendor0080(uint8_t* out);
  int ReadVendor0600(uint8_t* out, uint32_t size);
  int ReadVendorE602(uint8_t* out);
  // Flash and tables.
  int ReadFlashPage(uint8_t ce, uint16_t block, uint16_t page, uint8_t* out, uint8_t pageHighFirst);
  int ReadFlashId(uint8_t tagged, uint8_t* out);
  int ReadParameterA0(uint8_t* out, uint32_t size);
  int ReadVendor55(uint8_t* out, uint8_t tagged, uint8_t sel, uint32_t value);
  // Vendor sector transfers, one command per 512-byte sector.
  int VendorReadSectors(uint32_t lba, uint32_t count, uint8_t* data, uint8_t lun);
  int VendorWriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t lun, uint8_t blockFactor);
  int VendorReadCdromBlocks(uint8_t lun, uint32_t lba, uint32_t count, uint8_t* data);
  // Parameters and controls.
  int SendVendor1D();
  int SendVendorB3(uint8_t a);
  int SendVendorB7(uint8_t mode);
  int SetParameter35(uint8_t a, uint16_t p, uint8_t marked, uint16_t q, uint16_t r, uint8_t shortForm);
  int WriteParameter09(const uint8_t* source, uint8_t b, uint8_t shortForm);
  // The 512-byte data block of 06 09 taken from a source page (all zero unless the page's zone
  // byte 13 is 0xAD or 0xDD).
  static void BuildParameterBlock(const uint8_t* source, uint8_t* block);

 protected:
  int sectorLoop(uint8_t opcode, uint8_t lun, uint32_t lba, uint64_t sectors, uint8_t* data, uint8_t direction,
                 uint32_t timeout);

  uint8_t kind_ = 0;
  uint8_t letter_ = 0;
  HANDLE handle_ = nullptr;
  char devicePath_[2048] = {};
  uint32_t diskNumber_ = 0xFFFFFFFF;
  uint8_t reportMode_ = 0;
};

class CSCSICommander_QK27 : public CSCSICommander_Base {
 public:
  using CSCSICommander_Base::CSCSICommander_Base;

  // 06 86: clears `count` sectors from `first` on LUN `lun`.
  int VendorCommand(uint32_t first, uint32_t count, uint8_t lun, uint32_t d) override;

  int SynchronizeCache();
  int WriteSectorsW35();
  int WriteLoginCounter(uint8_t count);
  // Health and tables.
  int ReadExtendedHealth(uint8_t* out, uint32_t size);
  int ReadEraseCount(uint8_t* out, uint16_t block, uint8_t arg);
  int ReadEraseCountRange(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t* out);
  int ReadBadBlockTable(uint8_t* out, uint32_t size, uint32_t index);
  int ReadTable95(uint8_t* out);
  int ReadTable95Block(uint8_t* out);
  int ReadTable95Long(uint8_t* out);
  int ReadTable94(uint8_t* out, uint32_t size, uint8_t second);
  int ReadVendorB5(uint8_t* out, uint32_t size);
  int ReadVendor03(uint8_t* out);
  // Hidden area.
  int GetHiddenAreaSize(uint8_t* out);
  int ReadHiddenSectors(uint8_t* out, uint32_t lba, uint32_t count);
  int WriteHiddenSectors(const uint8_t* data, uint32_t lba, uint32_t count);
  int ReadHiddenSector(uint8_t vendorForm, uint8_t* out, uint32_t lba);
  int WriteHiddenSector(uint8_t vendorForm, const uint8_t* data, uint32_t lba);
  int VendorWrite02(const uint8_t* data, uint32_t lba, uint32_t count, uint8_t tagged, uint8_t x);
  // Passwords and partitions of the older family.
  int Login(const uint8_t* password, uint32_t length, uint8_t untagged);
  int SetPasswordBlock(const uint8_t* oldPassword, uint32_t oldLength, const uint8_t* newPassword, uint32_t newLength,
                       const uint8_t* hint, uint32_t hintLength, uint8_t untagged);
  int GetPasswordStatus(uint8_t* outA, uint8_t* outB);
  int GetPasswordStatusA5(uint8_t* outA, uint8_t* outB, uint8_t tagged, uint8_t value);
  int ResizePartition(uint32_t size, uint8_t* outA, uint8_t* outB, uint8_t tagged, uint8_t value);
  // Write protection and media.
  int SetLunWriteProtect(uint8_t lun, uint8_t on);
  int SetLunWriteProtectTemporarily(uint8_t lun, uint8_t on);
  int ClearLunWriteProtect(uint8_t lun);
  int SetWriteProtectW35(uint8_t on);
  int SignalMediaChange(uint8_t lun);
  int SetWriteProtectWP(uint8_t on);
  // The W35 family.
  int GetStatusW35(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3, uint8_t* out4, uint8_t* out5,
                   uint8_t* out6, uint8_t* out7);
  int LoginW35(const uint8_t* password, uint32_t length, uint8_t flag);
  int DisablePasswordW35();
  int SetPasswordW35(const uint8_t* first, uint32_t firstLength, const uint8_t* second, uint32_t secondLength);
  int W35Command0704(uint64_t sectors);
  int W35Command0705();
  int W35Command070501();
  int ReadPasswordHintW35(uint8_t* out, uint32_t size);
  int W35Command0708();
  int W35Command070801();
  int AttachMediaW35();
  int DetachMediaW35();
  // Parameters.
  int SetLunParameterVL(uint8_t a, uint8_t b);
  int ReadLunParameterVL(uint8_t* out, uint32_t size);
  // The second set: FF operation code when `form` is not 0, else 06 F2.
  int VendorF2A1(uint8_t form, uint32_t k, uint32_t m, uint8_t* pair);
  int VendorF2A2(uint8_t form, uint8_t* out, uint8_t count);
  int VendorA0Flag(uint8_t form);
  int VendorF2A3(uint8_t form, const uint8_t* nine);
  int VendorF2A4(uint8_t form);
  int VendorF2A5(uint8_t form, uint8_t b, const uint8_t* sixteen);
  int VendorF2A6(uint8_t form, uint8_t* out);
  int VendorF2A7(uint8_t form, uint8_t* out);
  int VendorF2A8(uint8_t form, const uint8_t* sixteen);
  int VendorF2A9(uint8_t form, uint8_t* out);
  int VendorF2AA(uint8_t form, uint8_t b, uint8_t mode);
  int Vendor31Block(uint8_t form, const uint8_t* sixteen, uint8_t x, uint8_t y);
  int VendorF200(uint8_t form);
  // The reply of `count` x 1124 bytes as VendorF2A2 hands it to the caller.
  static void RegroupF2A2(const uint8_t* reply, uint32_t total, uint8_t* out);
};

class CSCSICommander : public CSCSICommander_QK27 {
 public:
  using CSCSICommander_QK27::CSCSICommander_QK27;
};
