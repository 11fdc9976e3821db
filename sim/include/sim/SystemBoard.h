// The computer around the drives: its firmware (boot mode, BIOS), processors, mainboard and
// memory modules, kept in the "system" section of machine.json. WMI's Win32_BIOS,
// Win32_Processor, Win32_BaseBoard and Win32_PhysicalMemory and the firmware-variable calls
// answer from it. Every field has a real-looking default, so a machine without the section
// still describes a plausible desktop computer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct MemoryModule {
  std::string manufacturer;
  std::string partNumber;  // WMI pads it with blanks, as many modules' SPD data does
  uint64_t capacityBytes = 0;
  uint32_t configuredClockSpeed = 0;  // MHz
};

// One monitor of the display: its rectangle and work area (the rectangle less the taskbar and
// docked bars) in physical pixels of the virtual screen, and its resolution in dots per inch.
struct Monitor {
  int32_t left = 0, top = 0, right = 1920, bottom = 1080;
  int32_t workLeft = 0, workTop = 0, workRight = 1920, workBottom = 1040;
  uint32_t dpi = 96;
};

struct SystemBoard {
  bool uefi = true;  // false: booted through the legacy BIOS
  // Whether the caller holds the privilege to read firmware variables; without it a UEFI
  // computer refuses every variable with ERROR_PRIVILEGE_NOT_HELD.
  bool firmwareVariablesReadable = false;
  std::string biosManufacturer = "Harrowgate Firmware";
  std::string biosVersion = "F21";  // SMBIOSBIOSVersion
  std::vector<std::string> processors = {"Corvane(R) Lumen(TM) 7 5840 8-Core Processor"};
  std::string boardManufacturer = "Tessaline Computer Co., Ltd.";
  std::string boardProduct = "TX-B560 PRO";
  std::vector<MemoryModule> memory = {
      {"Orrin Memory", "OM8G3200C16      ", 8ull << 30, 3200},
      {"Orrin Memory", "OM8G3200C16      ", 8ull << 30, 3200},
  };

  // The operating system as GetVersionEx reports it (Windows 10 on a workstation by default).
  uint32_t osMajorVersion = 10;
  uint32_t osMinorVersion = 0;
  uint32_t osBuildNumber = 19045;
  uint32_t osProductType = 1;  // 1 workstation, 2 domain controller, 3 server
  std::string osServicePack;   // empty on Windows 10
  bool osVersionReadable = true;  // false: GetVersionEx fails with ERROR_NOT_SUPPORTED

  // The process token and the security library ("advapi32.dll") loaded at run time: whether the
  // token belongs to the built-in Administrators group, whether the library loads, which of its
  // functions it lacks and which token calls fail (ERROR_ACCESS_DENIED).
  bool administrator = true;
  bool securityLibraryLoads = true;
  std::vector<std::string> securityFunctionsMissing;
  std::vector<std::string> securityCallsFailing;

  // The display; the first monitor is the primary one. By default one 1920 x 1080 monitor with a
  // 40-pixel taskbar at the bottom.
  std::vector<Monitor> monitors = {Monitor{}};

  nlohmann::json toJson() const;
  // Missing keys keep the defaults above.
  static SystemBoard fromJson(const nlohmann::json& j);
};

}  // namespace sim
