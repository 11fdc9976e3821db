// What the updater's writer and update benchmarks share: a 1 MiB code image, the simulated W35
// drive it is programmed on (running the firmware of an old version from its four firmware blocks
// on Toshiba MLC flash of 128 pages of 16 KiB a block, which holds the 1 MiB image; the version page
// asking for the switch to bulk-only transport), the flash-information file of that part, a burner,
// the requests and wire bytes a run puts on the machine's log, and the writer alone made ready on
// the drive as the update makes it before it programs (the burner running, the firmware blocks
// found).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CuvsISP7871.h"
#include "FH_Paramater.h"
#include "FirmwarePackage.h"
#include "TestMachine.h"
#include "USBSCSI7871.h"
#include "W35FWUpdater.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"

namespace benchsupport {

using Bytes = std::vector<uint8_t>;

constexpr testsupport::FlashPart kUpdatePart = testsupport::FlashPart::ToshibaMlc;
constexpr uint16_t kUpdateWordLines = 128;
constexpr int kWriterMode = 2;

// 1 MiB of code: 2048 sectors, 64 pages of 16 KiB.
inline Bytes oneMiBImage(const std::string& version) { return testsupport::codeImage(version, {1024, 1024}); }

inline std::string updateFlashCsv() {
  return testsupport::flashInfoHeader() + testsupport::flashPartRow(kUpdatePart, kUpdateWordLines);
}

inline Bytes updateBurner() { return testsupport::burnerImage(testsupport::kBurnerMode, 8192); }

// A new machine with the drive as drive 0, running "OLD1" from its flash.
inline std::unique_ptr<testsupport::ScopedMachine> oldFirmwareMachine() {
  auto m = std::make_unique<testsupport::ScopedMachine>([](sim::MachineBuilder& b) {
    sim::DriveSpec d = testsupport::firmwareFlashDrive();
    d.sections["flash"] = testsupport::firmwareFlash(kUpdatePart, kUpdateWordLines);
    d.sections["controller7871"]["versionSwitch"] = 1;
    b.addDrive(d);
  });
  testsupport::seedAndBoot(*(*m)->drive(0), "OLD1");
  return m;
}

// The requests the machine's log records while the object lives, and their data transfer lengths.
class Traffic {
 public:
  explicit Traffic(sim::Machine& machine) : machine_(machine) {
    machine_.log().setObserver([this](const sim::CommandRecord& r) {
      ++requests;
      bytes += r.transferLength;
    });
  }
  ~Traffic() { stop(); }
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;
  // Counts nothing more.
  void stop() { machine_.log().setObserver(nullptr); }

  uint64_t requests = 0;
  uint64_t bytes = 0;

 private:
  sim::Machine& machine_;
};

// An updater's writer on drive 0 of the current machine, its command object holding the CSV.
// The command object outlives the updater, which owns the writer.
struct ReadyWriter {
  std::unique_ptr<USBSCSI7871> command = std::make_unique<USBSCSI7871>();
  W35FWUpdater updater;
  CuvsISP7871* writer = nullptr;

  // The burner started, the writer initialised on it and the firmware blocks scanned for: false
  // when any of them fails.
  bool prepare(const std::string& csv, Bytes burner) {
    command->Set_SCSI_Handle(command->MyCreateHandle(0));
    command->LoadBuf(reinterpret_cast<const unsigned char*>(csv.data()), static_cast<long>(csv.size()));
    writer = new CuvsISP7871(command.get(), kWriterMode);
    updater.adoptWriter(writer);
    const FH_Paramater& r = *command->GetParam();
    return writer->loadBurner(reinterpret_cast<char*>(burner.data()), static_cast<unsigned>(burner.size())) == 0 &&
           writer->init(command.get(), kWriterMode) == 0 &&
           writer->GetFWBlock(false, 0, r.FlhNumber, 0, r.DieNumber, 0, static_cast<int>(r.Block_Per_Die)) == 0;
  }
};

}  // namespace benchsupport
