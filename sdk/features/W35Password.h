// The W35 family's bodies of the password exports. Each opens the drive itself, reads the
// drive's password state with the family's status command, sends its password commands and, where
// the secure LUN's state changes, makes the drive show or hide that LUN again. Results are the
// exports' codes.
#pragma once

#include <cstdint>

int W35_Login(uint8_t drive, const uint8_t* password, uint32_t passwordLength);
int W35_Logout(uint8_t drive, const uint8_t* password, uint32_t passwordLength, uint8_t logoutOption);
int W35_SetPassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength, const uint8_t* hint,
                    uint32_t hintLength, uint8_t formatSecure, const char* label, uint32_t fileSystem);
int W35_ChangePassword(uint8_t drive, const uint8_t* oldPassword, uint32_t oldLength, const uint8_t* newPassword,
                       uint32_t newLength, const uint8_t* hint, uint32_t hintLength);
int W35_DisablePassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength);
// Removes a forgotten password by rebuilding the secure area; its data is lost.
int W35_ResetPassword(uint8_t drive, const char* label, uint32_t fileSystem);

// The W62 family's twins of the bodies above: the same steps and commands, the drive opened
// through the bridge's own opening (no page read: the default-page fields they test read zero).
int W62_Login(uint8_t drive, const uint8_t* password, uint32_t passwordLength);
int W62_Logout(uint8_t drive, const uint8_t* password, uint32_t passwordLength, uint8_t logoutOption);
int W62_SetPassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength, const uint8_t* hint,
                    uint32_t hintLength, uint8_t formatSecure, const char* label, uint32_t fileSystem);
int W62_ChangePassword(uint8_t drive, const uint8_t* oldPassword, uint32_t oldLength, const uint8_t* newPassword,
                       uint32_t newLength, const uint8_t* hint, uint32_t hintLength);
int W62_DisablePassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength);
int W62_ResetPassword(uint8_t drive, const char* label, uint32_t fileSystem);
