// Information, initialisation, close and the HID-mode query.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "api/LibraryState.h"
#include "api/UdvExports.h"
#include "device/PassThroughCheck.h"

namespace {

// The 11 characters and their zero byte; all 12 bytes must match.
constexpr uint8_t kAccessCode[12] = {'k', '7', 'w', '2', 'q', '9', 't', '4', 'v', '6', 'z', 0};

const char* const kInfoLines[] = {
    "For : QK27_SDK",    "Version : 20120426", "Version : Standard ver 1.11 , 2012.04.26",
    "Chip : 9383, 9394", "F/W : QK27",         "Mode : ",
    "AES : Disable",     "Function List:",
};

const char* const kFunctionNames[] = {
    "GetDllInfo",
    "UDV_isHID",
    "UDV_isReady_HIDmode",
    "UDV_InitAPI",
    "UDV_CloseAPI",
    "UDV_ListTokens",
    "UDV_GetDeviceInfo",
    "UDV_ReadHiddenArea",
    "UDV_WriteHiddenArea",
    "UDV_WriteBlockCDROM",
    "UDV_ReadBlockCDROM",
    "UDV_SetDevice_MediaChanged",
    "UDV_SetPassword",
    "UDV_Login",
    "UDV_Logout",
    "UDV_ChangePassword",
    "UDV_DisablePassword",
    "UDV_ResetPassword",
    "UDV_ResizeCDPartition",
    "UDV_ResizePublicPartition",
    "UDV_GetStatus",
    "UDV_SetWriteProtect",
    "UDV_GetWriteProtect",
    "UDV_SetWriteProtect_Temporarily",
    "UDV_SetPID",
    "UDV_SetVID",
    "UDV_SetVendorName",
    "UDV_SetProductionName",
    "UDV_SetInquiryRevision",
    "UDV_GetInquiryRevision",
    "UDV_FormatPartition",
    "UDV_GetUnitSize",
    "UDV_SetSerialNumber",
};

constexpr size_t kInfoTextSize = 812;  // 811 characters and the zero byte

const std::string& infoText() {
  static const std::string text = [] {
    std::string t;
    for (const char* line : kInfoLines) t += std::string(line) + "\r\n";
    for (const char* name : kFunctionNames) t += "\t" + std::string(name) + "\r\n";
    return t;
  }();
  return text;
}

}  // namespace

extern "C" {

UDV_RESULT WINAPI GetDllInfo(uint8_t* buffer) {
  if (!buffer) return UDV_ERR_INVALID_PARAMETER;
  if (std::memcmp(buffer, kAccessCode, sizeof kAccessCode) == 0) {
    const std::string& text = infoText();
    std::memcpy(buffer, text.c_str(), kInfoTextSize);
  } else {
    const uint32_t version = sdk::kSdkVersion;
    const uint8_t bytes[4] = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                              static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24)};
    std::memcpy(buffer, bytes, sizeof bytes);
  }
  return UDV_OK;
}

UDV_RESULT WINAPI UDV_InitAPI(uint32_t* outVersion) {
  sdk::LibraryState& s = sdk::state();
  if (s.initialised) return UDV_ERR_ALREADY_INITIALISED;
  // Writing the version through a null pointer would end the caller's process.
  if (!outVersion) return UDV_ERR_INVALID_PARAMETER;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  s.timer = new (std::nothrow) UDV_CTimer();  // without it the pauses sleep all the same
  uint8_t allowed = 1;
  // A version that cannot be read leaves pass-through on, as the check's own fall-back does.
  s.hidMode = DetectPassThroughMode(nullptr, &allowed) == 0 && !allowed ? 1 : 0;
  s.listA.setTag(0);
  s.listB.setTag(1);
  s.listA.Clear();
  s.listB.Clear();
  s.current = &s.listA;
  *outVersion = sdk::kSdkVersion;
  s.initialised = 1;
  return UDV_OK;
}

UDV_RESULT WINAPI UDV_CloseAPI() {
  sdk::LibraryState& s = sdk::state();
  if (!s.initialised) return UDV_ERR_CLOSE_WITHOUT_INIT;
  s.initialised = 0;
  delete s.timer;
  s.timer = nullptr;
  if (s.current) s.current->Clear();
  return UDV_OK;
}

UDV_RESULT WINAPI UDV_isHID(uint32_t* outIsHid) {
  if (!sdk::state().initialised) return UDV_ERR_NOT_INITIALISED;
  if (!outIsHid) return UDV_ERR_INVALID_PARAMETER;
  uint8_t allowed = 1;
  if (DetectPassThroughMode(nullptr, &allowed) != 0) return UDV_ERR_OS_VERSION;
  *outIsHid = allowed ? 0 : 1;
  return UDV_OK;
}

UDV_RESULT WINAPI UDV_RegisterDeviceNotification(void*, void*) {
  return UDV_ERR_NOT_SUPPORTED;
}

UDV_RESULT WINAPI UDV_RemoveDeviceNotification(void*) {
  return UDV_ERR_NOT_SUPPORTED;
}

}  // extern "C"
