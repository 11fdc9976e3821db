// Prints the drives of the simulated machine: the default one, or the one QSTEN2_MACHINE names.
#include <cstdio>
#include <string>

#include "platform/Platform.h"
#include "sim/AtaDevice.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/NvmeController.h"
#include "sim/PartitionTable.h"

static const char* busName(uint32_t bus) {
  switch (bus) {
    case 7:
      return "USB";
    case 8:
      return "RAID";
    case 11:
      return "SATA";
    case 17:
      return "NVMe";
    default:
      return "other";
  }
}

// The firmware the drive runs. Opening the machine powers its drives on: an NVMe drive's firmware
// that waited for a reset runs now, as it does for the program that starts next.
static std::string runningFirmware(sim::Drive& d) {
  if (sim::NvmeController* nvme = d.nvme()) return nvme->firmwareRevision();
  if (d.spec().kind == "sata" && d.ata()) return d.ata()->config().firmware;
  return d.spec().revision;  // a bridge's or a USB drive's own revision
}

// What a partition is, by its type, as Windows' disk tools name it; its own name otherwise.
static std::string partitionKind(const sim::PartitionEntry& p) {
  static const struct {
    const char* type;
    const char* kind;
  } kinds[] = {
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition"},
      {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved partition"},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition"},
      {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Recovery partition"},
  };
  for (const auto& k : kinds)
    if (p.typeGuid == k.type) return k.kind;
  if (p.typeGuid.empty() && p.mbrType == 0x27) return "Recovery partition";
  return p.name.empty() ? "Partition" : p.name;
}

static const char kUsage[] =
    "usage: qsten2-sim\n"
    "Prints the drives of the simulated machine in QSTEN2_MACHINE, or of the default machine (made on\n"
    "first use). It takes no arguments.\n";

int main(int argc, char** argv) {
  // Opening the machine creates the default one when there is none: a mistyped call must not
  // leave five drive images behind, so anything on the command line is refused before that.
  if (argc > 1) {
    std::fprintf(stderr, "qsten2-sim: unknown argument \"%s\"\n%s", argv[1], kUsage);
    return 2;
  }
  auto m = platform::machine();
  if (!m) {
    std::fprintf(stderr, "qsten2-sim: no simulated machine could be opened or created\n");
    return 1;
  }
  std::printf("Simulated machine \"%s\" in %s\n", m->name().c_str(), m->stateDir().c_str());
  for (sim::Drive* d : m->drives()) {
    const auto& s = d->spec();
    std::printf("\\\\.\\PhysicalDrive%u  %-5s %-26s serial %-18s firmware %-9s %8.1f GB\n", s.number,
                busName(s.adapterBusType), s.product.c_str(), s.serial.c_str(), runningFirmware(*d).c_str(),
                double(s.capacityBytes) / 1e9);
    sim::PartitionTable t;
    if (sim::readPartitionTable(d->image().path(), t)) {
      for (const auto& p : t.partitions)
        std::printf("    partition %u  %-30s %10.1f GB at sector %llu\n", p.number, partitionKind(p).c_str(),
                    double(p.sectors) * 512 / 1e9, static_cast<unsigned long long>(p.startSector));
    }
  }
  return 0;
}
