// Stand-in of the USB firmware update on the simulated machine (see README.md).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UFW_ST/GlobalInfo.h"
#include "UFW_ST/W35FWUpdater.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"

namespace {

constexpr size_t kVersionChars = 10;
constexpr uint32_t kUnclearedField = 0x5A5A5A5A;

enum FileSlot { kBurner = 0, kFirmware = 1, kCsv = 2 };

// 0, or `openFailed` / `lengthFailed`.
int readWhole(const char* path, uint8_t*& data, uint32_t& size, int openFailed, int lengthFailed) {
  FILE* f = nullptr;
  if (!path || fopen_s(&f, path, "rb") != 0 || !f) return openFailed;
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  if (length < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return lengthFailed;
  }
  data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(length) + 1, 1));
  const size_t got = data ? std::fread(data, 1, static_cast<size_t>(length), f) : 0;
  std::fclose(f);
  if (!data || got != static_cast<size_t>(length)) return lengthFailed;
  size = static_cast<uint32_t>(length);
  return 0;
}

// The paths come in the OEM code page; the machine description is UTF-8 JSON, so bytes above
// 7Fh are kept as "\xNN".
std::string pathText(const char* path) {
  std::string out;
  char hex[8];
  for (const char* p = path; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

sim::Drive* firmwareModeDrive(const std::shared_ptr<sim::Machine>& m, uint8_t number) {
  if (!m) return nullptr;
  sim::Drive* d = m->drive(number);
  return d && d->present() && d->spec().kind == "maker-usb" ? d : nullptr;
}

}  // namespace

W35FWUpdater::W35FWUpdater() : _deviceInfo(nullptr), _helper(nullptr) {
  std::memset(_infoBuffer, 0, sizeof _infoBuffer);
  std::memset(_workBuffer, 0, sizeof _workBuffer);
  for (int i = 0; i < kFileBuffers; ++i) {
    _files[i] = nullptr;
    _fileSizes[i] = 0;
  }
}

W35FWUpdater::~W35FWUpdater() {
  for (int i = 0; i < kFileBuffers; ++i) std::free(_files[i]);
}

int W35FWUpdater::UpdateFw(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath) {
  if (int r = readWhole(burnerPath, _files[kBurner], _fileSizes[kBurner], GlobalInfo::BurnerFileNotFound,
                        GlobalInfo::BurnerFileLengthFailed))
    return r;
  if (int r = readWhole(firmwarePath, _files[kFirmware], _fileSizes[kFirmware], GlobalInfo::FirmwareFileNotFound,
                        GlobalInfo::FirmwareFileLengthFailed))
    return r;
  if (int r = readWhole(csvPath, _files[kCsv], _fileSizes[kCsv], GlobalInfo::CsvFileNotFound,
                        GlobalInfo::CsvFileLengthFailed))
    return r;
  auto m = platform::machine();
  sim::Drive* d = firmwareModeDrive(m, drive);
  if (!d) return GlobalInfo::NotFirmwareMode;
  std::string version;
  for (uint32_t i = 0; i < _fileSizes[kFirmware] && version.size() < kVersionChars; ++i) {
    const char c = static_cast<char>(_files[kFirmware][i]);
    if (c == 0 || c == '\r' || c == '\n') break;
    version += c;
  }
  d->spec().revision = version;
  // The controller SDK reads the running firmware's text from the controller, as after a flash.
  auto& sdk = d->spec().sections["sdk"];
  if (!sdk.is_object()) sdk = nlohmann::json::object();
  sdk["firmware"] = version;
  auto& section = d->spec().sections["flashUpdate"];
  if (!section.is_object()) section = nlohmann::json::object();
  section["firmware"] = pathText(firmwarePath);
  section["burner"] = pathText(burnerPath);
  section["csv"] = pathText(csvPath);
  section["sizes"] = {_fileSizes[kFirmware], _fileSizes[kBurner], _fileSizes[kCsv]};
  m->save();
  return GlobalInfo::Success;
}

int W35FWUpdater::ClearInfoBlockField(uint8_t drive) {
  auto m = platform::machine();
  sim::Drive* d = firmwareModeDrive(m, drive);
  if (!d) return GlobalInfo::NotFirmwareMode;
  auto& section = d->spec().sections["flashUpdate"];
  if (!section.is_object()) section = nlohmann::json::object();
  const uint32_t field = section.value("infoBlockField", kUnclearedField);
  if (field == 0) return GlobalInfo::InfoBlockFieldAlreadyClear;
  section["infoBlockField"] = 0;
  m->save();
  return GlobalInfo::Success;
}
