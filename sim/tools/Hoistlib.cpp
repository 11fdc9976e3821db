// Hoistlib.exe: the maker's firmware helper for its older USB drives, which the program starts
// from hoistlibs/ in its own folder. Arguments: the slot (the drive's position among the present
// drives in number order, as the program's drive list has them), the firmware file, and 1 for a
// "KNU" or 2 for a "KMU" drive. The drive's firmware version becomes the file's version text
// (its first bytes up to a NUL, carriage return or line feed, at most 10 characters), which the
// controller SDK then answers; the run is kept in the drive's "hoistlib" section.
//
// A file whose version text holds anything but letters, digits, '.', '-' and '_' is no image (a
// web page, a redirect notice): it is refused and the drive keeps its firmware.
//
// Exit codes: 0 updated; 2 bad arguments; 3 the file cannot be read, holds no version or is no
// image; 4 no
// maker USB drive at that position. Tests add 58 (the helper's "library not loaded"), other codes,
// crashes and hangs through the stand-in faults.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "StandIn.h"
#include "sim/Drive.h"
#include "sim/Machine.h"

namespace standin {

namespace {

constexpr size_t kVersionChars = 10;

bool parseSlot(const std::string& text, size_t& slot) {
  if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  slot = std::stoul(text);
  return true;
}

}  // namespace

int hoistlibMain(Context& ctx) {
  size_t slot = 0;
  if (ctx.args.size() != 3 || !parseSlot(ctx.args[0], slot) || (ctx.args[2] != "1" && ctx.args[2] != "2")) {
    print("usage: Hoistlib <slot> <firmware file> <1|2>\n", stderr);
    return 2;
  }
  std::ifstream in(ctx.hostPath(ctx.args[1]), std::ios::binary);
  std::string version;
  for (char c; version.size() < kVersionChars && in.get(c) && c != '\0' && c != '\r' && c != '\n';) version += c;
  if (version.empty()) {
    print("cannot read a firmware version from " + ctx.args[1] + "\n", stderr);
    return 3;
  }
  const auto versionChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  };
  if (!std::all_of(version.begin(), version.end(), versionChar)) {
    print(ctx.args[1] + " is not a firmware image\n", stderr);
    return 3;
  }
  auto m = ctx.machine();
  if (!m) return 4;
  std::vector<sim::Drive*> present;
  for (sim::Drive* d : m->drives())
    if (d->present()) present.push_back(d);
  std::sort(present.begin(), present.end(), [](sim::Drive* a, sim::Drive* b) { return a->number() < b->number(); });
  if (slot >= present.size() || present[slot]->spec().kind != "maker-usb") {
    print("no maker USB drive at position " + ctx.args[0] + "\n", stderr);
    return 4;
  }
  sim::Drive* d = present[slot];
  auto& sdk = d->spec().sections["sdk"];
  if (!sdk.is_object()) sdk = nlohmann::json::object();
  sdk["firmware"] = version;
  d->spec().sections["hoistlib"] = {{"firmware", ctx.args[1]}, {"mode", ctx.args[2]}, {"version", version}};
  m->save(*d);
  print("firmware " + version + " written to drive " + std::to_string(d->number()) + "\n");
  return 0;
}

}  // namespace standin
