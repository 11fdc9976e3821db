// Prints the drives of the simulated machine: the default one, or the one QSTEN2_MACHINE names.
#include <cstdio>
#include <string>

#include "platform/Platform.h"
#include "sim/Machine.h"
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

int main() {
  auto m = platform::machine();
  if (!m) {
    std::fprintf(stderr, "qsten2-sim: no simulated machine could be opened or created\n");
    return 1;
  }
  std::printf("Simulated machine \"%s\" in %s\n", m->name().c_str(), m->stateDir().c_str());
  for (sim::Drive* d : m->drives()) {
    const auto& s = d->spec();
    std::printf("\\\\.\\PhysicalDrive%u  %-5s %-26s serial %-18s firmware %-9s %8.1f GB\n", s.number,
                busName(s.adapterBusType), s.product.c_str(), s.serial.c_str(), s.revision.c_str(),
                double(s.capacityBytes) / 1e9);
    sim::PartitionTable t;
    if (sim::readPartitionTable(d->image().path(), t)) {
      for (const auto& p : t.partitions)
        std::printf("    partition %u  %-30s %10.1f GB at sector %llu\n", p.number, p.name.c_str(),
                    double(p.sectors) * 512 / 1e9, static_cast<unsigned long long>(p.startSector));
    }
  }
  return 0;
}
