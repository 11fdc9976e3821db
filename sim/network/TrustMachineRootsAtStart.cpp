// Linked into the program on this platform only: when its application object is made, the program
// trusts the simulated machine's root certificates, as Qt on Windows trusts the system's store.
#include <QCoreApplication>

#include "MachineRoots.h"
#include "sim/Machine.h"

namespace {
void trustTheMachinesRoots() {
  if (const auto machine = sim::Machine::current()) sim::trustMachineRoots(machine->stateDir());
}
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(trustTheMachinesRoots)
