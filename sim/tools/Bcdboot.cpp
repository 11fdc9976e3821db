// bcdboot <Windows folder> [/s <letter>] [/f UEFI|BIOS|ALL]: copies the boot manager's files to
// the EFI volume and writes its store "EFI\Microsoft\Boot\BCD" with a boot loader of that Windows
// volume. Without /s it works on the system's own EFI system partition and store.
#include <fstream>

#include "StandIn.h"
#include "sim/Bcd.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"
#include "sim/VolumeFiles.h"

namespace standin {

namespace {

int failure(Context& ctx, const std::string& text) {
  print(text + "\n", stderr);
  return exitWith(ctx, 1);
}

// A stand-in boot application: enough for a file to be there.
std::string bootFile(const std::string& name) {
  return "MZ" + std::string(58, '\0') + "stand-in " + name + " of the simulated machine\n";
}

bool writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())));
}

}  // namespace

int bcdbootMain(Context& ctx) {
  const auto& a = ctx.args;
  if (a.empty() || a[0].empty() || a[0][0] == '/') return failure(ctx, "Invalid command line switch.");
  std::string letter;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string s = lower(a[i]);
    if ((s == "/s" || s == "/f" || s == "/l" || s == "/d") && i + 1 < a.size()) {
      if (s == "/s") letter = a[i + 1];
      if (s == "/f" && !sameText(a[i + 1], "UEFI") && !sameText(a[i + 1], "BIOS") && !sameText(a[i + 1], "ALL"))
        return failure(ctx, "Invalid command line switch: " + a[i + 1]);
      ++i;
    } else if (s != "/v" && s != "/m" && s != "/addlast" && s != "/p" && s != "/c") {
      return failure(ctx, "Invalid command line switch: " + a[i]);
    }
  }
  auto m = ctx.machine();
  if (!m) return failure(ctx, "Failure when attempting to copy boot files.");
  std::error_code ec;
  const auto windows = ctx.hostPath(a[0]);
  if (a[0].size() < 2 || a[0][1] != ':' || !std::filesystem::is_directory(windows / "System32", ec))
    return failure(ctx, "Failure when attempting to copy boot files.");
  const auto windowsVolume = sim::findVolumeByLetter(*m, a[0][0]);
  const std::string loader = sim::bcd::newGuid();

  if (letter.empty()) {
    const auto esp = sim::bcd::systemEfiVolume(*m);
    sim::HiveKey store;
    if (!esp) return failure(ctx, "Failure when attempting to copy boot files.");
    if (sim::bcd::readSystemStore(*m, store))
      sim::bcd::addLoader(store, esp->guid, windowsVolume ? windowsVolume->guid : "", loader);
    else
      store = sim::bcd::newStore(esp->guid, windowsVolume ? windowsVolume->guid : "", loader);
    if (!sim::bcd::writeSystemStore(*m, store)) return failure(ctx, "Failure when attempting to copy boot files.");
  } else {
    if (letter.size() < 2 || letter[1] != ':' || letter.size() > 3)
      return failure(ctx, "Invalid command line switch: /s " + letter);
    const char l = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    // Through the mirror: a letter diskpart has just given has no folder until it is reached.
    const auto root = ctx.hostPath(std::string(1, l) + ":\\");
    if (!std::filesystem::is_directory(root, ec)) return failure(ctx, "Failure when attempting to copy boot files.");
    const auto esp = sim::findVolumeByLetter(*m, l);
    const std::string prefix = std::string(1, l) + ":\\";
    const std::pair<std::string, std::string> files[] = {
        {"EFI\\Microsoft\\Boot\\bootmgfw.efi", bootFile("bootmgfw.efi")},
        {"EFI\\Microsoft\\Boot\\memtest.efi", bootFile("memtest.efi")},
        {"EFI\\Boot\\bootx64.efi", bootFile("bootx64.efi")},
    };
    std::string error;
    for (const auto& [path, bytes] : files) {
      const auto host = ctx.hostPath(prefix + path);
      if (!writeFile(host, bytes) || !sim::copyIntoVolumeOf(*m, prefix + path, host, &error))
        return failure(ctx, "Failure when attempting to copy boot files.");
    }
    const auto bcdPath = prefix + "EFI\\Microsoft\\Boot\\BCD";
    const auto bcdHost = ctx.hostPath(bcdPath);
    sim::HiveKey store;
    const std::string espGuid = esp ? esp->guid : "", windowsGuid = windowsVolume ? windowsVolume->guid : "";
    if (sim::readHive(bcdHost, store)) {
      sim::bcd::addLoader(store, espGuid, windowsGuid, loader);
    } else {
      std::filesystem::remove(bcdHost, ec);  // whatever was there is no store
      store = sim::bcd::newStore(espGuid, windowsGuid, loader);
    }
    if (!sim::writeHive(bcdHost, store, &error) || !sim::copyIntoVolumeOf(*m, bcdPath, bcdHost, &error))
      return failure(ctx, "Failure when attempting to create the boot configuration store.");
  }

  // The harm a test asks for: the running system's store loses its boot manager.
  if (sim::takeStandInFault(ctx.stateDir, "bcdboot", sim::StandInFault::Kind::Damage)) {
    sim::HiveKey store;
    if (sim::bcd::readSystemStore(*m, store)) {
      sim::bcd::removeBootManager(store);
      sim::bcd::writeSystemStore(*m, store);
    }
  }
  print("Boot files successfully created.\n");
  return 0;
}

}  // namespace standin
