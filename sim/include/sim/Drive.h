// One simulated physical drive: what Windows reports of it (adapter, device descriptor, TRIM,
// attributes, geometry, layout), its image, its device core and its injected faults.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/CommandLog.h"
#include "sim/DiskImage.h"
#include "sim/Fault.h"

namespace sim {

class AtaDevice;
class NvmeController;
class Machine;

struct DriveSpec {
  uint32_t number = 0;
  std::string kind = "sata";     // "sata", "nvme", "usb-bridge" (an ATA SSD behind a USB bridge), "maker-usb"
  uint32_t adapterBusType = 11;  // STORAGE_BUS_TYPE of the adapter descriptor
  uint32_t deviceBusType = 11;   // STORAGE_BUS_TYPE of the device descriptor
  uint32_t maxTransferBytes = 131072;
  uint32_t alignmentMask = 1;
  uint8_t srbType = 0;  // 0 SCSI request blocks, 1 storage request blocks
  bool removable = false;
  bool trimEnabled = true;
  bool offline = false;
  bool readOnly = false;
  std::string vendor;  // device descriptor texts
  std::string product;
  std::string revision;
  std::string serial;
  uint64_t capacityBytes = 0;
  std::string image;  // file name inside the machine's state folder
  // Per-core sections ("ata", "nvme", "bridge", "layout", ...): each device core reads and
  // writes its own.
  nlohmann::json sections = nlohmann::json::object();

  // Throws std::runtime_error naming the field that is missing, of the wrong kind or out of range.
  static DriveSpec fromJson(const nlohmann::json& j);
  // A relative path without "." or ".." parts: an image never lies outside the state folder.
  static bool isImageName(const std::string& name);
  nlohmann::json toJson() const;
};

class Drive {
 public:
  Drive(Machine& machine, DriveSpec spec);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  uint32_t number() const { return spec_.number; }
  DriveSpec& spec() { return spec_; }
  const DriveSpec& spec() const { return spec_; }
  Machine& machine() { return machine_; }
  DiskImage& image() { return image_; }
  FaultSet& faults() { return faults_; }
  CommandLog& log();
  AtaDevice* ata() { return ata_.get(); }
  NvmeController* nvme() { return nvme_.get(); }
  // What a bridge chip in front of the device core keeps while it has power (its registers, a
  // command between its steps); for the drive's own requests, which hold the drive's lock.
  std::shared_ptr<void>& bridgeState() { return bridgeState_; }
  // The vendor journal and scripted answers of a maker's drive (sim/VendorController.h); kept
  // across power cycles.
  std::shared_ptr<void>& vendorState() { return vendorState_; }
  // The 7853 controller model of a drive with a "controller7853" section (sim/Controller7853.h).
  std::shared_ptr<void>& controller7853State() { return controller7853State_; }
  // The running state of the 7871 model, which outlives the bridge's (sim/Controller7871.h).
  std::shared_ptr<void>& controller7871State() { return controller7871State_; }
  // The 7871 burners' OTP retry areas and base registers (controller7871/BurnerFlash.cpp).
  std::shared_ptr<void>& burnerFlashState() { return burnerFlashState_; }

  // A vanished drive can no longer be opened, and requests on open handles fail.
  bool present() const { return present_.load(); }
  // Coming back is a power-on of the drive's controllers (sim::sdk::poweredOn).
  void setPresent(bool on);
  // The drive drops off the bus and re-attaches: opens of its paths fail (ERROR_FILE_NOT_FOUND)
  // `failedOpens` times, and the next one finds it back (a power-on).
  void leaveBus(uint32_t failedOpens);
  // For an open of the drive's paths: whether the drive is there now. A drive that left the bus
  // counts the try and comes back once its failed opens are used up.
  bool presentForOpen();
  // How often the drive went away (each return is a power-on of its controllers), and how often
  // it was opened, for device models that change on either.
  uint64_t absences() const { return absences_.load(); }
  uint64_t opens() const { return opens_.load(); }
  void noteOpened() { opens_.fetch_add(1); }

  // The one door of every device request. Returns a Win32 error code (0 on success); the reply
  // is written to `out` (at most `outLen` bytes) and its length to `returned`.
  uint32_t deviceIoControl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                           uint32_t& returned);

  // Raw reads and writes of the disk, as ReadFile and WriteFile do them on a physical drive:
  // offsets and lengths must be whole sectors. A large transfer takes the drive's lock piece by
  // piece, so other requests are answered in between; a Delay fault on READ(10) 28h or
  // WRITE(10) 2Ah holds each piece back, outside the lock.
  uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t& done);
  uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t& done);
  // Every byte of the image reads back zero (a format by the controller): 0, or a Win32 error.
  uint32_t discardAll();
  // Called with the place of every write that reaches the image, on the writing thread, before the
  // write returns (tests: act at an exact point of a long write). Null removes it.
  void setWriteObserver(std::function<void(uint64_t offset, uint32_t length)> observer);

  // Keeps the state of the device cores in the spec, so that a save writes it. The caller is the
  // drive's own request (it holds the drive's lock).
  void syncSpec();
  // The drive's description with its cores' state, as a save writes it: `stateJson` takes the
  // drive's lock, `stateJsonLocked` is for a request of the drive, which holds it already.
  // `version` grows with every call, so that a save can tell the newer of two states apart.
  nlohmann::json stateJson(uint64_t* version = nullptr);
  nlohmann::json stateJsonLocked(uint64_t* version = nullptr);
  // A copy of the description taken under the lock a save writes it with, for readers outside
  // the drive's requests (WMI tables).
  DriveSpec specSnapshot() const;
  // Changes one section of the description under that same lock: a request of another drive may
  // be copying this description (the volume list reads every drive's) while this one's device
  // rewrites its state.
  void editSection(const std::string& name, const std::function<void(nlohmann::json&)>& edit);
  // Reads one section (null when there is none) under that same lock, for a reader outside the
  // drive's own requests: the device of another LUN, or the volume list.
  void readSection(const std::string& name, const std::function<void(const nlohmann::json*)>& read) const;
  // Online and read-only, as another process of the machine set them.
  void setDiskStates(bool offline, bool readOnly);

 private:
  Machine& machine_;
  DriveSpec spec_;
  DiskImage image_;
  FaultSet faults_;
  std::unique_ptr<AtaDevice> ata_;
  std::unique_ptr<NvmeController> nvme_;
  std::shared_ptr<void> bridgeState_;
  std::shared_ptr<void> vendorState_;
  std::shared_ptr<void> controller7853State_;
  std::shared_ptr<void> controller7871State_;
  std::shared_ptr<void> burnerFlashState_;
  std::atomic<int64_t> returnAfterOpens_{-1};  // failed opens left before a drive that left the bus is back
  std::atomic<bool> present_{true};
  std::atomic<uint64_t> absences_{0};
  std::atomic<uint64_t> opens_{0};
  std::function<void(uint64_t, uint32_t)> writeObserver_;  // under ioMutex_
  std::mutex ioMutex_;                                     // one request at a time, as one device queue would
  mutable std::mutex specMutex_;                           // the description while a request writes its state into it
  uint64_t stateVersion_ = 0;                              // under specMutex_
};

}  // namespace sim
