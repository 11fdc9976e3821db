// bcdedit: lists a store as /enum does (the system store with no arguments, or /store <file>,
// relative to the working folder), and exports or imports the system store (/export, /import
// with /clean). The system store lives on the system drive's EFI system partition.
#include "StandIn.h"
#include "sim/Bcd.h"
#include "sim/Machine.h"
#include "sim/VolumeFiles.h"

namespace standin {

namespace {

int failed(Context& ctx, const std::string& text) {
  print(text + "\n", stderr);
  return exitWith(ctx, 1);
}

int badParameter(Context& ctx) {
  return failed(ctx, "The parameter is incorrect.\nRun \"bcdedit /?\" for command line assistance.");
}

int cannotOpen(Context& ctx) {
  return failed(ctx,
                "The boot configuration data store could not be opened.\nThe system cannot find the file specified.");
}

}  // namespace

int bcdeditMain(Context& ctx) {
  std::vector<std::string> a = ctx.args;
  std::string store;
  if (a.size() >= 2 && sameText(a[0], "/store")) {
    store = a[1];
    a.erase(a.begin(), a.begin() + 2);
    if (store.empty()) return badParameter(ctx);
  }
  auto m = ctx.machine();
  if (!m) return cannotOpen(ctx);

  const bool enumerate = a.empty() || sameText(a[0], "/enum") || sameText(a[0], "/v");
  if (enumerate) {
    if (a.size() > 2 || (a.size() == 2 && !sameText(a[1], "ACTIVE") && !sameText(a[1], "ALL") &&
                         !sameText(a[1], "BOOTMGR") && !sameText(a[1], "OSLOADER") && !sameText(a[1], "/v")))
      return badParameter(ctx);
    sim::HiveKey hive;
    std::string current;
    if (store.empty()) {
      if (!sim::bcd::readSystemStore(*m, hive)) return cannotOpen(ctx);
      if (const auto c = sim::findVolumeByLetter(*m, 'C')) current = c->guid;
    } else if (!sim::readHive(ctx.hostPath(store), hive)) {
      return cannotOpen(ctx);
    }
    print(sim::bcd::enumerate(*m, hive, current));
    return 0;
  }
  if (!store.empty()) return badParameter(ctx);  // export and import act on the system store

  if (sameText(a[0], "/export") && a.size() == 2) {
    const auto host = ctx.hostPath(a[1]);
    std::string error;
    if (!sim::bcd::exportSystemStore(*m, host, &error))
      return failed(ctx, "The export operation has failed.\nThe system cannot find the file specified.");
    if (a[1].size() > 2 && a[1][1] == ':') sim::copyIntoVolumeOf(*m, a[1], host, &error);
    print("The operation completed successfully.\n");
    return 0;
  }
  if (sameText(a[0], "/import") && (a.size() == 2 || (a.size() == 3 && sameText(a[2], "/clean")))) {
    const auto host = ctx.hostPath(a[1]);
    sim::HiveKey hive;
    if (!sim::readHive(host, hive))
      return failed(ctx, "The import operation has failed.\nThe system cannot find the file specified.");
    std::string error;
    if (!sim::bcd::importSystemStore(*m, host, &error))
      return failed(ctx, "The import operation has failed.\nThe system cannot write to the specified device.");
    print("The operation completed successfully.\n");
    return 0;
  }
  return badParameter(ctx);
}

}  // namespace standin
