// The library's whole interface: six functions, exported under their type-decorated names, and the
// read-only data items.
#pragma once

#include "Export.h"
#include "RetryTables.h"

W35FWUPDATER_EXPORT int GetFWVersion(int flag, char* versionBuffer, char* driveNumber);
W35FWUPDATER_EXPORT int FWUpdate(char* firmwarePath, char* burnerPath, char* flashInfoCsvPath, char* driveNumber,
                                 char* powerTowerDrive);
W35FWUPDATER_EXPORT int FWUpdate_cmd(char* firmwarePath, char* burnerPath, char* flashInfoCsvPath, char* driveNumber,
                                     unsigned consoleSetting);
W35FWUPDATER_EXPORT int YRB_GetDeviceInfo(char* driveNumber, char* burnerPath, int sizeMode, char* info);
W35FWUPDATER_EXPORT int DLMC_W35(char* driveNumber, char* firmwarePath);
W35FWUPDATER_EXPORT int DLMC_W62(char* driveNumber, char* firmwarePath);

// The code-block mark of a firmware image in its first 16 bytes, the rest zero.
W35FWUPDATER_EXPORT extern const unsigned char CodeBlockMark_W351[32];
// The template of a firmware block's code-pointer page.
W35FWUPDATER_EXPORT extern const unsigned char CPdata[4096];
// An ID-page template that no operation uses.
W35FWUPDATER_EXPORT extern const unsigned char IDPage[4096];
// An authenticity constant that no operation uses.
W35FWUPDATER_EXPORT extern const unsigned char OldHMAC[32];
