// The library's exported functions. Every one returns a UDV_RESULT; none lets an exception out.
#pragma once

#include <cstdint>

#include "api/UdvResult.h"
#include "platform/win32.h"

// The module-definition file names the exports on Windows; elsewhere the library's symbols are
// hidden but for these, and its version script (made from that file) lists exactly them.
#ifdef _WIN32
#define UDV_EXPORT
#else
#define UDV_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// With the 12-byte access code in `buffer`, the 812-byte information text; otherwise the 4-byte
// version word. Works whether or not the library is initialised.
UDV_EXPORT UDV_RESULT WINAPI GetDllInfo(uint8_t* buffer);
UDV_EXPORT UDV_RESULT WINAPI UDV_InitAPI(uint32_t* outVersion);
UDV_EXPORT UDV_RESULT WINAPI UDV_CloseAPI();
UDV_EXPORT UDV_RESULT WINAPI UDV_isHID(uint32_t* outIsHid);
// Device-change notifications are not offered: both always give 100.
UDV_EXPORT UDV_RESULT WINAPI UDV_RegisterDeviceNotification(void* callback, void* context);
UDV_EXPORT UDV_RESULT WINAPI UDV_RemoveDeviceNotification(void* handle);

// Lists the maker's drives into `tokens` (UDV_TOKEN slots, each with its size word set; `ioCount`
// in: the slots, out: the devices) and makes them the current list. A filter count of 0 lists
// every drive, a negative one none; `indexMode` 1 makes drive arguments physical drive numbers.
UDV_EXPORT UDV_RESULT WINAPI UDV_ListTokens(uint8_t* tokens, uint32_t* ioCount, uint32_t* vidList, uint32_t* pidList,
                                            int32_t filterCount, uint8_t indexMode);
// Fills the UDV_DEVICE_INFO record (its size word set) of a listed drive.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetDeviceInfo(char drive, uint8_t* info);
// Lists again and copies the 8-byte mount entry of the device whose secure or public LUN has the
// letter `drive` into `out`.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetMountPaths(uint8_t drive, uint8_t* out);
// "X:" of a mounted letter, or in index mode of the volume on the physical drive; 101 without one.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetMountPath(char drive, char* out, uint32_t length);
// 1 in the word when every HID-reachable drive is ready; 0 when the process may use pass-through.
UDV_EXPORT UDV_RESULT WINAPI UDV_isReady_HIDmode(uint32_t* outReady);

// Write protection of the LUN a drive letter shows: `on` 1 protects, 0 makes writable; `noLock`
// 1 sends the command without locking the LUN's volume; `mediaChange` 1 makes the drive report a
// media change and waits. The temporary form lasts until the drive's next power cycle. 100 for
// a family without the command.
UDV_EXPORT UDV_RESULT WINAPI UDV_SetWriteProtect(uint8_t drive, uint8_t on, uint8_t noLock, uint8_t mediaChange);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetWriteProtect_Temporarily(uint8_t drive, uint8_t on, uint8_t noLock,
                                                             uint8_t mediaChange);
// The protection as the drive reports it for the letter (a CD-ROM letter: the data LUN behind
// it); 100 with `writeProtect` untouched for a family without the reader.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetWriteProtect(uint8_t drive, uint8_t* writeProtect);
// RD byte 11: the bit of LUN `lunNumber` (1 to 4) as 0 or 1, the whole byte for other numbers;
// 0xFF after a failed read.
UDV_EXPORT UDV_RESULT WINAPI UDV_Get_LUNSWriteProtect(uint8_t drive, uint8_t* writeProtect, uint32_t lunNumber);

// Passwords of the secure LUN (1 to 16 bytes of 0x21 to 0x7E, taken by length; hints up to 32
// bytes). Setting may put a fresh file system (`fileSystem` 0 none, 1 FAT, 2 exFAT) on the secure
// LUN with `label` (never null; at most 2047 characters are used); the plain forms send an empty
// hint. Reset removes a forgotten password by rebuilding the secure area: its data is lost.
UDV_EXPORT UDV_RESULT WINAPI UDV_SetPassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength,
                                             uint8_t formatSecure, const char* label, uint32_t fileSystem);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetPassword_Hint(uint8_t drive, const uint8_t* password, uint32_t passwordLength,
                                                  const uint8_t* hint, uint32_t hintLength, uint8_t formatSecure,
                                                  const char* label, uint32_t fileSystem);
UDV_EXPORT UDV_RESULT WINAPI UDV_Login(uint8_t drive, const uint8_t* password, uint32_t passwordLength);
// `supported` 1 when the drive locks its secure LUN without a password (RD byte 302).
UDV_EXPORT UDV_RESULT WINAPI UDV_Support_Logout_NonPW(uint8_t drive, uint8_t* supported);
// `logoutOption` 1: the secure LUN's volume is not locked around the command.
UDV_EXPORT UDV_RESULT WINAPI UDV_Logout(uint8_t drive, const uint8_t* password, uint32_t passwordLength,
                                        uint8_t logoutOption);
UDV_EXPORT UDV_RESULT WINAPI UDV_ChangePassword(uint8_t drive, const uint8_t* oldPassword, uint32_t oldLength,
                                                const uint8_t* newPassword, uint32_t newLength);
UDV_EXPORT UDV_RESULT WINAPI UDV_ChangePassword_Hint(uint8_t drive, const uint8_t* oldPassword, uint32_t oldLength,
                                                     const uint8_t* newPassword, uint32_t newLength,
                                                     const uint8_t* hint, uint32_t hintLength);
UDV_EXPORT UDV_RESULT WINAPI UDV_DisablePassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength);
UDV_EXPORT UDV_RESULT WINAPI UDV_ResetPassword(uint8_t drive, const char* label, uint32_t fileSystem);
// The first `hintLength` (1 to 32) bytes of the hint.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetPassword_Hint(uint8_t drive, uint8_t* hint, uint32_t hintLength);
// `lockState` 0 no password or locked, 1 unlocked, 2 no password in effect with the secure LUN
// shown; the failed logins the drive counts and the limit 6. 100 with the first two untouched for
// a family without a lock state.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetStatus(uint8_t drive, uint8_t* lockState, uint32_t* failedLogins,
                                           uint32_t* retryLimit);

// The division of the flash into LUNs (sizes in 512-byte sectors, rounded to the drive's unit).
// The resizes destroy the contents of every LUN whose extent moves (`fileSystem` 0 none or a wipe,
// 1 FAT, 2 exFAT for the fresh contents); the mode exports write a new INFO page, which the drive
// applies at its next media change or power cycle.
UDV_EXPORT UDV_RESULT WINAPI UDV_ResizeCDPartition(uint8_t drive, uint64_t cdSize, const char* label,
                                                   uint32_t fileSystem);
UDV_EXPORT UDV_RESULT WINAPI UDV_ResizeHiddenArea(uint8_t drive, uint64_t hiddenSize);
UDV_EXPORT UDV_RESULT WINAPI UDV_ResizePublicPartition(uint8_t drive, uint64_t publicSize, const char* publicLabel,
                                                       const char* secureLabel, uint32_t fileSystem);
// Makes the drive present its medium again (on a W35 drive: show or hide the secure LUN as its
// status says).
UDV_EXPORT UDV_RESULT WINAPI UDV_SetDevice_MediaChanged(uint8_t drive);
// `mode` 3, 7, 8 or 21; `publicSize` may be 0 only for mode 3; `hiddenSize` 0 removes the area.
UDV_EXPORT UDV_RESULT WINAPI UDV_ChangeMode(uint8_t drive, uint32_t mode, uint64_t publicSize, uint64_t hiddenSize);
// `mode` 3 (one public LUN) or 30 (one CD-ROM LUN).
UDV_EXPORT UDV_RESULT WINAPI UDV_ChangeMode_3_30(uint8_t drive, uint32_t mode);
// `type` 1 presents the drive's LUN as removable, 0 as fixed.
UDV_EXPORT UDV_RESULT WINAPI UDV_SetDriveType(uint8_t drive, uint32_t type);

// Identity strings. Texts are taken by length (no terminator needed); a length of 0 for the USB
// strings and the INQUIRY vendor and product stands for a text of spaces of the field's width.
// The ids take exactly four hexadecimal characters.
UDV_EXPORT UDV_RESULT WINAPI UDV_SetPID(uint8_t drive, const char* text);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetVID(uint8_t drive, const char* text);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetVendorName(uint8_t drive, const char* text, uint32_t length);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetVendorInfo(uint8_t drive, const char* text, uint32_t length);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetProductionName(uint8_t drive, const char* text, uint32_t length);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetProductInfo(uint8_t drive, const char* text, uint32_t length);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetInquiryRevision(uint8_t drive, const char* text, uint32_t length);
// Exactly four bytes into `out`, no terminator.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetInquiryRevision(uint8_t drive, uint8_t* out);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetSerialNumber(uint8_t drive, const char* text, uint32_t length);
// The flagged fields of the 186-byte record (its size word set) in one update.
UDV_EXPORT UDV_RESULT WINAPI UDV_UpdateDeviceString(uint8_t drive, const struct UDV_DEVICE_STRING* record);

// Only the W62 family answers these (100 for the others). The getters write the identity page's
// bytes as they stand: 24 (manufacturer), 40 (model number) or 2 (the ids); the setters take
// texts by length, the ids as four hexadecimal characters.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetManufacturerName(uint8_t drive, uint8_t* out);
UDV_EXPORT UDV_RESULT WINAPI UDV_GetModelNumber(uint8_t drive, uint8_t* out);
UDV_EXPORT UDV_RESULT WINAPI UDV_GetPCIVID(uint8_t drive, uint8_t* out);
UDV_EXPORT UDV_RESULT WINAPI UDV_GetSSVID(uint8_t drive, uint8_t* out);
UDV_EXPORT UDV_RESULT WINAPI UDV_GetSMARTInfoDetail(uint8_t drive, struct UDV_SMARTInfoDetail* record);
UDV_EXPORT UDV_RESULT WINAPI UDV_ReadSystemInfo(uint8_t drive, struct UDV_SystemInfo* record);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetInquiryVenderName(uint8_t drive, const char* text, uint32_t length);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetManufacturerName(uint8_t drive, const char* text, uint32_t length);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetModelNumber(uint8_t drive, const char* text, uint32_t length);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetPCIVID(uint8_t drive, const char* text, uint32_t length);
UDV_EXPORT UDV_RESULT WINAPI UDV_SetSSVID(uint8_t drive, const char* text, uint32_t length);

// Sectors of the hidden area (flash no LUN shows) from sector `lba`, in chunks of 128.
UDV_EXPORT UDV_RESULT WINAPI UDV_ReadHiddenArea(uint8_t drive, uint64_t lba, uint32_t count, uint8_t* buf);
UDV_EXPORT UDV_RESULT WINAPI UDV_WriteHiddenArea(uint8_t drive, uint64_t lba, uint32_t count, const uint8_t* buf);
// 2048-byte blocks of the CD-ROM LUN, reached through that LUN's letter; a read takes block
// numbers of 32 bits only.
UDV_EXPORT UDV_RESULT WINAPI UDV_WriteBlockCDROM(uint8_t drive, uint64_t lba, uint32_t count, const uint8_t* buf);
UDV_EXPORT UDV_RESULT WINAPI UDV_ReadBlockCDROM(uint8_t drive, uint64_t lba, uint32_t count, uint8_t* buf);
// Sectors of the LUN the drive argument names, without a volume lock: the LUN must hold no
// mounted file system.
UDV_EXPORT UDV_RESULT WINAPI UDV_WriteBlock_TargetPartition(uint8_t drive, uint64_t lba, uint32_t count,
                                                            const uint8_t* buf);
UDV_EXPORT UDV_RESULT WINAPI UDV_ReadSector_TargetPartition(uint8_t drive, uint32_t lba, uint32_t count, uint8_t* buf);
// A fresh file system (`fileSystem` 1 FAT, 2 exFAT) with `label` (never null; may be empty) on the
// LUN of a drive letter; a CD-ROM letter formats the data LUN beside it. Its data is lost.
UDV_EXPORT UDV_RESULT WINAPI UDV_FormatPartition(uint8_t drive, const char* label, uint32_t fileSystem);

// The allocation unit in sectors (the RD page read for it is kept in the listed record).
UDV_EXPORT UDV_RESULT WINAPI UDV_GetUnitSize(uint8_t drive, uint32_t* unitSize);
// The first `length` (4 to 32) bytes of the flash identification; 100 for a family without it.
UDV_EXPORT UDV_RESULT WINAPI UDV_Get_Flash_ID(uint8_t drive, uint8_t* buffer, int32_t length);
// The smallest figure of the die table (0xFFFFFFFF without dies); firmware before 7.10 or dated
// before 2010-07-12 gives 34.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetLowestDieInfo(uint8_t drive, uint32_t* value);
// The 204-byte record of controller and flash texts (its size word set).
UDV_EXPORT UDV_RESULT WINAPI UDV_GetDeviceAdvancedInfo(uint8_t drive, uint8_t* record);
// The 12-byte USB link record (its size word set).
UDV_EXPORT UDV_RESULT WINAPI UDV_GetUSBSpeed(uint8_t drive, struct UDV_USBSpeed* speed);

// Health of a drive (records in api/UdvHealthRecords.h). The summary (size word 60) locks the
// drive's volume while it reads; a W62 drive gets 100 there. The extended record's size word is
// 35. The two tables fill the caller's arrays (see that header for their room); the caller frees
// every erase-count table address the call stored with HeapFree(GetProcessHeap(), 0, address).
UDV_EXPORT UDV_RESULT WINAPI UDV_GetSMARTInfo(uint8_t drive, struct UDV_SMARTInfo* info);
UDV_EXPORT UDV_RESULT WINAPI UDV_GetSMARTInfo_Extended(uint8_t drive, struct UDV_SMARTInfoExtended* info);
UDV_EXPORT UDV_RESULT WINAPI UDV_GetSMARTBadTable(uint8_t drive, struct UDV_SMARTBadTable* records);
UDV_EXPORT UDV_RESULT WINAPI UDV_GetEraseCountTable(uint8_t drive, struct UDV_EraseCountTable* records);
}
