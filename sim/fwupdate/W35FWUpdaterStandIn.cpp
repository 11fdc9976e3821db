// Stand-in of the USB firmware update on the simulated machine (see README.md).
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "UFW_ST/GlobalInfo.h"
#include "UFW_ST/W35FWUpdater.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"

namespace {

// UpdateFw takes at most this many characters of the firmware file's start as the new revision.
constexpr size_t kVersionChars = 10;
// Assumed while the machine holds no "infoBlockField"; being nonzero, it lets the first clear
// succeed.
constexpr uint32_t kUnclearedField = 0x5A5A5A5A;

// 0, or `openFailed` / `lengthFailed`.
int readWhole(const char* path, uint8_t*& data, uint32_t& size, int openFailed, int lengthFailed) {
  FILE* f = nullptr;
  if (!path || fopen_s(&f, path, "rb") != 0 || !f) return openFailed;
  // Stays -1 when the seek to the end fails, so that failure and a failing ftell share the check
  // below.
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  if (length < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return lengthFailed;
  }
  // The extra zeroed byte leaves a 0 after the contents. The buffer goes straight into the
  // caller's pointer and stays there even when the read falls short; `size` is set only on
  // success.
  data = new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1]();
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
      // Byte 84h becomes the four characters \x84, which keeps the text plain ASCII.
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Null when there is no machine, no such drive, or the drive is absent or of another kind. Callers
// hold `m` while they use the pointer.
sim::Drive* firmwareModeDrive(const std::shared_ptr<sim::Machine>& m, uint8_t number) {
  if (!m) return nullptr;
  sim::Drive* d = m->drive(number);
  return d && d->present() && d->spec().kind == "maker-usb" ? d : nullptr;
}

}  // namespace

// All three files are read before the drive is looked up, so a file error wins over
// NotFirmwareMode, and no failure return changes the machine.
int W35FWUpdater::UpdateFw(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath) {
  uint32_t burnerSize = 0, firmwareSize = 0, csvSize = 0;
  if (int r = readWhole(burnerPath, pBurnerBuffer, burnerSize, GlobalInfo::BurnerFileNotFound,
                        GlobalInfo::BurnerFileLengthFailed))
    return r;
  if (int r = readWhole(firmwarePath, pFWBuffer, firmwareSize, GlobalInfo::FirmwareFileNotFound,
                        GlobalInfo::FirmwareFileLengthFailed))
    return r;
  if (int r = readWhole(csvPath, pFlashInfoBuffer, csvSize, GlobalInfo::CsvFileNotFound,
                        GlobalInfo::CsvFileLengthFailed))
    return r;
  auto m = platform::machine();
  sim::Drive* d = firmwareModeDrive(m, drive);
  if (!d) return GlobalInfo::NotFirmwareMode;
  std::string version;
  // A file starting "V1.2\r\n" gives "V1.2"; an empty one gives an empty revision.
  for (uint32_t i = 0; i < firmwareSize && version.size() < kVersionChars; ++i) {
    const char c = static_cast<char>(pFWBuffer[i]);
    if (c == 0 || c == '\r' || c == '\n') break;
    version += c;
  }
  d->spec().revision = version;
  // The controller SDK reads the running firmware's text from the controller, as after a flash.
  auto& sdk = d->spec().sections["sdk"];
  // Assigning by key throws on a JSON string, number or array, so anything but an object is
  // replaced first.
  if (!sdk.is_object()) sdk = nlohmann::json::object();
  sdk["firmware"] = version;
  auto& section = d->spec().sections["flashUpdate"];
  if (!section.is_object()) section = nlohmann::json::object();
  section["firmware"] = pathText(firmwarePath);
  section["burner"] = pathText(burnerPath);
  section["csv"] = pathText(csvPath);
  // Firmware first, unlike the reading order above.
  section["sizes"] = {firmwareSize, burnerSize, csvSize};
  m->save();
  return GlobalInfo::Success;
}

int W35FWUpdater::ClearInfoBlockField(uint8_t drive) {
  auto m = platform::machine();
  sim::Drive* d = firmwareModeDrive(m, drive);
  if (!d) return GlobalInfo::NotFirmwareMode;
  auto& section = d->spec().sections["flashUpdate"];
  if (!section.is_object()) section = nlohmann::json::object();
  // On a fresh machine this yields the default, 0 is stored and Success returned; the next call
  // reads 0 and saves nothing. UpdateFw leaves this key alone, so a cleared field stays cleared
  // after an update.
  const uint32_t field = section.value("infoBlockField", kUnclearedField);
  if (field == 0) return GlobalInfo::InfoBlockFieldAlreadyClear;
  section["infoBlockField"] = 0;
  m->save();
  return GlobalInfo::Success;
}
