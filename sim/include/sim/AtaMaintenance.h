// The maintenance feature sets of the ATA device core: SMART EXECUTE OFF-LINE IMMEDIATE with
// its self-test log, SMART READ LOG / WRITE LOG, and DOWNLOAD MICROCODE in segments
// (sim/src/ata/AtaMaintenance.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

// One descriptor of the S.M.A.R.T. self-test log (log address 6), 24 bytes on the wire.
struct AtaSelfTestDescriptor {
  uint8_t subcommand = 0;  // the LBA low of the command that ran it: 1 short, 2 extended, 81h/82h captive
  uint8_t status = 0;      // execution status: bits 7:4 result, bits 3:0 percent remaining in tens
  uint16_t lifeHours = 0;  // power-on hours when it ended
  uint8_t checkpoint = 0;
  uint32_t failingLba = 0;
};

// What is kept with the machine: the self-test log and the last test's outcome.
struct AtaSelfTestLog {
  std::array<AtaSelfTestDescriptor, 21> slots{};
  uint8_t index = 0;       // slot number (1 to 21) of the newest descriptor, 0 while empty
  uint8_t lastStatus = 0;  // SMART data byte 363 once no test runs
  // A test that reaches this LBA ends with a read failure there (-1: every test passes).
  int64_t failAtLba = -1;
  // Every test that ends gets this status value (bits 7:4 of the status, 0 to 15; -1: the outcome
  // failAtLba gives), with `failCheckpoint` and, when failAtLba is set, that LBA in its descriptor.
  int resultStatus = -1;
  uint8_t failCheckpoint = 0;
  // How long the tests run (scaled by the machine's time scale) and what the S.M.A.R.T. data
  // announce for them (bytes 372 and 373; an extended time above 254 minutes goes to bytes
  // 375-376 with FFh in 373).
  uint32_t shortSeconds = 120;
  uint32_t extendedSeconds = 600;
  uint8_t shortPollMinutes = 2;
  uint16_t extendedPollMinutes = 10;
  // The next this many S.M.A.R.T. data blocks, or self-test log pages, come back with a checksum
  // that does not add up.
  uint32_t badDataChecksums = 0;
  uint32_t badLogChecksums = 0;

  void append(const AtaSelfTestDescriptor& d);
  std::array<uint8_t, 512> page() const;  // log address 6, with its checksum
  static AtaSelfTestLog fromJson(const nlohmann::json& j);
  nlohmann::json toJson() const;
};

// What lives only while the machine runs: the test in progress, the host logs and the microcode
// received.
struct AtaMaintenanceState {
  bool running = false;
  uint8_t runningSubcommand = 0;
  uint64_t startMs = 0;
  uint64_t durationMs = 0;
  std::array<std::array<uint8_t, 512>, 32> hostLogs{};  // log addresses 80h-9Fh, one page each
  std::vector<uint8_t> pendingMicrocode;                // segments received with subcommand 0Eh
  std::vector<uint8_t> activeMicrocode;                 // the image of the last activation (0Fh)
  uint32_t activations = 0;
};

}  // namespace sim
