// The library's result codes and the drive's running modes, registered with the meta-object system
// so that the run log can print their key names.
#pragma once

#include <QMetaEnum>
#include <QObject>
#include <QString>

class GlobalInfo {
  Q_GADGET

 public:
  // 0 is success and has no key.
  enum ErrorCode {
    _NOT_FW_MODE = 1,
    _READ_INFO = 2,
    _WRITE_INFO = 3,
    _INQUIRY_PAGE_CODE = 4,
    _NOT_BOT = 5,
    _RELINK = 6,
    _JUMP_BOOT = 7,
    _CHANGE_BOT = 8,
    _ID_ISSUE = 9,
    _LOAD_BURNER = 10,
    _MODE_ISSUE = 11,
    _LOAD_FW = 12,
    _BURNER_NOT_EXIST = 13,
    _FW_NOT_EXIST = 14,
    _FW_MALLOC = 15,
    _FW_SIZE = 16,
    _FW_APP_ID_PAGE = 17,
    _FW_APP_PAD_PAGE = 18,
    _FW_HT = 19,
    _FW_BLOCK = 20,
    _FW_ERASE = 21,
    _FW_CP = 22,
    _INI_PERFORMANCE = 23,
    _ZIP_NOTEXIST = 24,
    _ZIP_UNZIP = 25,
    _BURNER_LENGTH = 26,
    _BURNER_BUFF = 27,
    _FW_LENGTH = 28,
    _FW_BUFF = 29,
    _CSV_NOT_EXIST = 30,
    _CSV_LENGTH = 31,
    _CSV_BUFF = 32,
    _INI_NOT_EXIST = 33,
    _INI_LENGTH = 34,
    _INI_BUFF = 35,
    _NONEEDSPEEDUPDATE = 36,
    _READ_VERSION = 37,
    _GET_RRT_D1 = 38,
    _GET_RRT_D3 = 39,
    _OPEN_HANDLE_FAIL = 40,
    _CONSOLE_SETTING_FAIL = 41,
    _READ_EFUSE_FAIL = 42,
    _READ_PADPAGE = 43,
    _READ_SYSINFO = 44,
    _BURNER_VERSION = 45,
    _CE_MAPPING = 46,
    _WRONG_MODE = 47,
    _DLMC_NO_CHECK_FW_NAME_FAIL = 48,
    _DLMC_WRITE_FW_FAIL = 49,
    _DLMC_WRITE_LAST_FW_FAIL = 50,
    _GET_IDENTIFY_CTL_FAIL = 51,
    _GET_LOG_PAGE_FAIL = 52,
    _DOWNLOAD_IMG_LOOP_FAIL = 53,
    _COMMIT_IMG_LOOP_FAIL = 54,
    _DLMC_CHECK_FW_SLOT_INFO_FAIL = 55,
    _DLMC_CHECK_FW_SLOT_NEXT_ACTIVE_FAIL = 56,
    _DLMC_CHECK_FW_SLOT_FWNAME_EMPTY = 57,
    _Check_U3U4Mode_FAIL = 58,
    _U3U4_not_support = 59,
    _APKEY_FAIL = 60,
    _INQUIRY_FAIL = 61,
  };
  Q_ENUM(ErrorCode)

  enum RunningMode {
    get_running_mode_fail = 0,
    fw_not_support = 1,
    BOOTCODE_MODE = 2,
    BURNER_MODE = 3,
    FW_MODE = 4,
    RDT_MODE = 5,
    FW_BURNER_MODE = 6,
    RMA_BURNER_MODE = 7,
  };
  Q_ENUM(RunningMode)

  GlobalInfo() = delete;
};

// The key of a value, or an empty text for a value without one (0 among the result codes).
inline QString errorCodeKey(unsigned code) {
  return QString::fromLatin1(
      QMetaEnum::fromType<GlobalInfo::ErrorCode>().valueToKey(code > 0x7FFFFFFFu ? -1 : static_cast<int>(code)));
}
inline QString runningModeKey(int mode) {
  return QString::fromLatin1(QMetaEnum::fromType<GlobalInfo::RunningMode>().valueToKey(mode));
}
