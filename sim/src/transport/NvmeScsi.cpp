// SCSI commands the Windows NVMe driver translates for an NVMe drive beyond the block commands
// every drive answers: SANITIZE (48h) becomes the NVMe Sanitize command.
#include "sim/Drive.h"
#include "transport/NvmeTransport.h"

namespace sim::transport {

ScsiSense nvmeSanitize(Drive& d, const uint8_t* cdb) {
  constexpr ScsiSense kInvalidField{0x05, 0x24, 0x00};  // ILLEGAL REQUEST, invalid field in CDB
  NvmeController* core = d.nvme();
  // Only the Windows NVMe driver translates it; the RAID driver does not.
  if (!core || d.spec().kind != "nvme" || !core->windowsNvmeDriver())
    return {0x05, 0x20, 0x00};  // invalid command operation code
  // Service actions: 01h overwrite, 02h block erase, 03h cryptographic erase, 1Fh exit failure
  // mode; the NVMe actions are 3, 2, 4 and 1. AUSE (bit 5) carries over. The NVMe sanitize runs
  // in the background whatever IMMED says; its progress is reported, not waited for.
  static const uint8_t kAction[32] = {0, 3, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t action = kAction[cdb[1] & 0x1F];
  // An overwrite needs its parameter list, which this translation does not take.
  if (action == 0 || action == 3) return kInvalidField;
  NvmeCommand cmd;
  cmd.cdw0 = nvme::kOpSanitize;
  cmd.cdw10 = action | ((cdb[1] & 0x20) ? 1u << 3 : 0);
  std::vector<uint8_t> none;
  const NvmeCompletion c = core->admin(cmd, none);
  if (c.ok()) return {};
  if (c.sct == nvme::kSctGeneric && c.sc == nvme::kScSanitizeInProgress) return {0x02, 0x04, 0x1B};  // NOT READY
  if (c.sct == nvme::kSctGeneric && c.sc == nvme::kScInvalidField) return kInvalidField;
  return {0x04, 0x44, 0x00};  // HARDWARE ERROR, internal target failure
}

}  // namespace sim::transport
