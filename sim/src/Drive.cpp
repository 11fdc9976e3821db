#include "sim/Drive.h"
#include "sim/JsonField.h"

#include <cstring>

#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "sim/AtaDevice.h"
#include "sim/Clock.h"
#include "sim/Controller7853.h"
#include "sim/Machine.h"
#include "sim/NvmeController.h"
#include "sim/SdkDevice.h"
#include "sim/VolumeRequests.h"
#include "transport/Transport.h"

namespace sim {

bool DriveSpec::isImageName(const std::string& name) {
  const std::filesystem::path p(name);
  if (name.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p)
    if (part == ".." || part == ".") return false;
  return p.has_filename();
}

DriveSpec DriveSpec::fromJson(const nlohmann::json& j) {
  DriveSpec s;
  if (!j.is_object() || !j.contains("number") || !j.contains("capacityBytes"))
    throw std::runtime_error("a drive needs \"number\" and \"capacityBytes\"");
  s.number = jsonAs<uint32_t>(j["number"], "number");
  s.kind = jsonField(j, "kind", s.kind);
  s.adapterBusType = jsonField(j, "adapterBusType", s.adapterBusType);
  s.deviceBusType = jsonField(j, "deviceBusType", s.deviceBusType);
  s.maxTransferBytes = jsonField(j, "maxTransferBytes", s.maxTransferBytes);
  s.alignmentMask = jsonField(j, "alignmentMask", s.alignmentMask);
  s.srbType = jsonField(j, "srbType", s.srbType);
  s.removable = jsonField(j, "removable", s.removable);
  s.trimEnabled = jsonField(j, "trimEnabled", s.trimEnabled);
  s.offline = jsonField(j, "offline", s.offline);
  s.readOnly = jsonField(j, "readOnly", s.readOnly);
  s.vendor = jsonField(j, "vendor", s.vendor);
  s.product = jsonField(j, "product", s.product);
  s.revision = jsonField(j, "revision", s.revision);
  s.serial = jsonField(j, "serial", s.serial);
  s.capacityBytes = jsonAs<uint64_t>(j["capacityBytes"], "capacityBytes");
  s.image = jsonField(j, "image", "drive" + std::to_string(s.number) + ".img");
  if (!isImageName(s.image))
    throw std::runtime_error("drive " + std::to_string(s.number) + ": image \"" + s.image +
                             "\" is not a file name inside the machine's state folder");
  s.sections = jsonField(j, "sections", nlohmann::json::object());
  return s;
}

nlohmann::json DriveSpec::toJson() const {
  return {{"number", number},
          {"kind", kind},
          {"adapterBusType", adapterBusType},
          {"deviceBusType", deviceBusType},
          {"maxTransferBytes", maxTransferBytes},
          {"alignmentMask", alignmentMask},
          {"srbType", srbType},
          {"removable", removable},
          {"trimEnabled", trimEnabled},
          {"offline", offline},
          {"readOnly", readOnly},
          {"vendor", vendor},
          {"product", product},
          {"revision", revision},
          {"serial", serial},
          {"capacityBytes", capacityBytes},
          {"image", image},
          {"sections", sections}};
}

Drive::Drive(Machine& machine, DriveSpec spec) : machine_(machine), spec_(std::move(spec)) {
  // A machine's images are made when it is built; a missing or resized one is a broken machine,
  // not an empty drive.
  std::string why;
  if (!image_.open(machine_.stateDir() / spec_.image, spec_.capacityBytes, &why))
    throw std::runtime_error("drive " + std::to_string(spec_.number) + ": " + why);
  if (spec_.kind == "sata" || spec_.kind == "usb-bridge") {
    AtaDeviceConfig cfg = AtaDeviceConfig::fromJson(jsonField(spec_.sections, "ata", nlohmann::json::object()));
    if (cfg.model.empty()) cfg.model = spec_.product;
    if (cfg.serial.empty()) cfg.serial = spec_.serial;
    if (cfg.firmware.empty()) cfg.firmware = spec_.revision;
    if (cfg.sectors == 0) cfg.sectors = spec_.capacityBytes / 512;
    c7853::prepareAta(*this, cfg);
    ata_ = std::make_unique<AtaDevice>(std::move(cfg), image_, faults_);
    c7853::attachAta(*this);
  } else if (spec_.kind == "nvme" || spec_.kind == "uasp-nvme") {
    NvmeConfig cfg = NvmeConfig::fromJson(jsonField(spec_.sections, "nvme", nlohmann::json::object()));
    cfg.fillMissing(spec_.product, spec_.serial, spec_.revision, spec_.capacityBytes / 512);
    nvme_ = std::make_unique<NvmeController>(std::move(cfg), image_, machine_.timeScale());
  }
  // A LUN that its device's controller does not show in its present mode (sim/SdkDevice.h).
  if (spec_.kind == "maker-usb" &&
      jsonField(jsonField(spec_.sections, "sdk", nlohmann::json::object()), "absent", false))
    present_.store(false);
}

Drive::~Drive() = default;

void Drive::setPresent(bool on) {
  const bool was = present_.exchange(on);
  if (was && !on) absences_.fetch_add(1);
  if (!was && on) sdk::poweredOn(*this);
}

void Drive::leaveBus(uint32_t failedOpens) {
  returnAfterOpens_.store(failedOpens);
  setPresent(false);
}

bool Drive::presentForOpen() {
  if (present()) return true;
  int64_t left = returnAfterOpens_.load();
  while (left >= 0) {
    if (left == 0) {
      if (returnAfterOpens_.compare_exchange_weak(left, -1)) {
        setPresent(true);
        return true;
      }
      continue;
    }
    if (returnAfterOpens_.compare_exchange_weak(left, left - 1)) return false;
  }
  return present();
}

CommandLog& Drive::log() {
  return machine_.log();
}

void Drive::syncSpec() {
  std::lock_guard<std::mutex> lock(specMutex_);
  if (ata_) spec_.sections["ata"] = ata_->config().toJson();
  if (nvme_) {
    // Merged, so that settings of other layers in the section stay.
    spec_.sections["nvme"].update(nvme_->config().toJson());
    spec_.revision = nvme_->firmwareRevision();
  }
}

nlohmann::json Drive::stateJson(uint64_t* version) {
  std::lock_guard<std::mutex> lock(ioMutex_);
  return stateJsonLocked(version);
}

nlohmann::json Drive::stateJsonLocked(uint64_t* version) {
  syncSpec();
  std::lock_guard<std::mutex> lock(specMutex_);
  if (version) *version = ++stateVersion_;
  return spec_.toJson();
}

void Drive::setDiskStates(bool offline, bool readOnly) {
  std::lock_guard<std::mutex> lock(specMutex_);
  spec_.offline = offline;
  spec_.readOnly = readOnly;
}

DriveSpec Drive::specSnapshot() const {
  std::lock_guard<std::mutex> lock(specMutex_);
  return spec_;
}

void Drive::editSection(const std::string& name, const std::function<void(nlohmann::json&)>& edit) {
  std::lock_guard<std::mutex> lock(specMutex_);
  edit(spec_.sections[name]);
}

void Drive::readSection(const std::string& name, const std::function<void(const nlohmann::json*)>& read) const {
  std::lock_guard<std::mutex> lock(specMutex_);
  const auto it = spec_.sections.find(name);
  read(it == spec_.sections.end() ? nullptr : &*it);
}

namespace transport {
bool injectedFailure(Drive& d, IoRequest& r, int opcode, uint32_t& error) {
  // A SCSI request is known by up to four names (its opcode, a vendor block's two and three bytes,
  // the ATA command it tunnels): room for them at once rather than a growth at each.
  if (opcode != -1 && r.opcodes.empty()) r.opcodes.reserve(4);
  if (opcode != -1) r.opcodes.push_back(opcode);
  // The CDB of a SCSI request is known by now, so that a fault can name a vendor command by it.
  if (auto f = d.faults().take(Fault::Kind::FailRequest, r.code, opcode, r.id, &r.record.command)) {
    error = f->win32Error;
    return true;
  }
  return false;
}
}  // namespace transport

uint32_t Drive::deviceIoControl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                                uint32_t& returned) {
  std::lock_guard<std::mutex> lock(ioMutex_);
  returned = 0;
  transport::IoRequest r;
  r.code = code;
  // METHOD_BUFFERED: the driver works on a system copy of the input, whatever the caller's
  // buffers overlap, and only the returned bytes are copied back.
  if (in && inLen) r.in.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLen);
  r.out.assign(out ? outLen : 0, 0);
  r.record.drive = spec_.number;
  r.record.ioctl = code;
  r.record.bytesIn = inLen;
  r.record.via = RequestOrigin::current().empty() ? "disk " + std::to_string(spec_.number) : RequestOrigin::current();
  r.id = faults_.beginRequest();

  uint32_t err = ERROR_SUCCESS;
  if (!present()) {
    err = ERROR_DEVICE_NOT_CONNECTED;
  } else if (auto f = faults_.take(Fault::Kind::FailRequest, code, -1, r.id)) {
    err = f->win32Error;
  } else {
    switch (code) {
      case IOCTL_STORAGE_QUERY_PROPERTY:
        err = transport::queryProperty(*this, r);
        break;
      case IOCTL_DISK_GET_DISK_ATTRIBUTES:
        err = transport::diskAttributes(*this, r);
        break;
      case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
        err = transport::driveGeometry(*this, r);
        break;
      case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
        err = transport::driveLayout(*this, r);
        break;
      case IOCTL_DISK_GET_LENGTH_INFO:
        err = transport::lengthInfo(*this, r);
        break;
      case IOCTL_DISK_UPDATE_PROPERTIES:
      case FSCTL_LOCK_VOLUME:  // who holds a lock is the handle's business (sim/DeviceLocks.h)
      case FSCTL_UNLOCK_VOLUME:
      case FSCTL_DISMOUNT_VOLUME:
        err = ERROR_SUCCESS;
        break;
      case IOCTL_ATA_PASS_THROUGH:
      case IOCTL_ATA_PASS_THROUGH_DIRECT:
        err = spec_.kind == "sata" ? transport::ataPassThrough(*this, r, code == IOCTL_ATA_PASS_THROUGH_DIRECT)
                                   : ERROR_INVALID_FUNCTION;
        break;
      case IOCTL_SCSI_PASS_THROUGH:
      case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        err = transport::scsiPassThrough(*this, r, code == IOCTL_SCSI_PASS_THROUGH_DIRECT);
        break;
      case IOCTL_SCSI_GET_ADDRESS:
        err = transport::scsiGetAddress(*this, r);
        break;
      case IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER:
        // Removable media without a serial of their own: the header alone does not fit a
        // buffer of less than its 16 bytes.
        err = r.out.size() < 16 ? ERROR_INSUFFICIENT_BUFFER : ERROR_NOT_SUPPORTED;
        r.record.note = "media serial number";
        break;
      case IOCTL_STORAGE_PROTOCOL_COMMAND:
        err = transport::nvmeProtocolCommand(*this, r);
        break;
      case IOCTL_STORAGE_FIRMWARE_GET_INFO:
        err = transport::nvmeFirmwareInfo(*this, r);
        break;
      case IOCTL_STORAGE_FIRMWARE_DOWNLOAD:
        err = transport::nvmeFirmwareDownload(*this, r);
        break;
      case IOCTL_STORAGE_FIRMWARE_ACTIVATE:
        err = transport::nvmeFirmwareActivate(*this, r);
        break;
      case IOCTL_SCSI_MINIPORT:
        err = transport::nvmeMiniport(*this, r);
        break;
      default:
        err = ERROR_INVALID_FUNCTION;
        break;
    }
  }

  if (auto f = faults_.take(Fault::Kind::Delay, code, r.opcodes, r.id)) {
    // The port gives up on a SCSI pass-through at its time-out (1 s or more once the request was
    // taken): the late answer never reaches the caller.
    const uint64_t limitMs = uint64_t{r.record.timeout} * 1000;
    const bool passThrough = code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
    if (passThrough && err == ERROR_SUCCESS && f->delayMs > limitMs) {
      Clock::instance().sleepMs(limitMs);
      err = ERROR_SEM_TIMEOUT;
    } else {
      Clock::instance().sleepMs(f->delayMs);
    }
  }
  if (err == ERROR_SUCCESS) {
    if (r.returned > r.out.size()) r.returned = static_cast<uint32_t>(r.out.size());
    if (auto f = faults_.take(Fault::Kind::Garbage, code, r.opcodes, r.id)) {
      uint8_t* at = f->dataOnly ? r.data : r.out.data();
      uint32_t n = f->dataOnly ? r.dataBytes : r.returned;
      if (f->length) {  // only [offset, offset + length) of it
        const uint32_t skip = static_cast<uint32_t>(std::min<uint64_t>(f->offset, n));
        at += skip;
        n = static_cast<uint32_t>(std::min<uint64_t>(n - skip, f->length));
      }
      uint32_t x = 0x9E3779B9u ^ code;
      for (uint32_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        at[i] = static_cast<uint8_t>(x >> 24);
      }
    }
    if (auto f = r.shortened ? std::nullopt : faults_.take(Fault::Kind::ShortReply, code, r.opcodes, r.id)) {
      if (f->exactLength || f->length)
        r.returned = static_cast<uint32_t>(std::min<uint64_t>(r.returned, f->length));
      else
        r.returned /= 2;
    }
    if (r.returned) std::memcpy(out, r.out.data(), r.returned);
    returned = r.returned;
  }
  r.record.bytesOut = returned;
  r.record.error = err;
  log().add(std::move(r.record));
  return err;
}

namespace {

// A raw transfer moves in pieces that end on multiples of this size, each one request of the
// device queue, as the disk driver splits a large transfer: a status query from another thread
// waits for one piece at most, never for a whole multi-megabyte write.
constexpr uint64_t kTransferPiece = 1ull << 20;
constexpr int kRead10 = 0x28;   // the command a disk driver sends for a raw read
constexpr int kWrite10 = 0x2A;  // ... and for a raw write

// Runs `piece` (offset, length, bytes before it) on each piece of a transfer of the drive under
// the drive's lock `io`.
template <typename Piece>
uint32_t transferPieces(Drive& d, std::mutex& io, uint64_t offset, uint64_t length, int opcode, const Piece& piece) {
  for (uint64_t at = offset; at < offset + length;) {
    const uint64_t end = std::min(offset + length, (at / kTransferPiece + 1) * kTransferPiece);
    {
      std::lock_guard<std::mutex> lock(io);
      if (!d.present()) return ERROR_DEVICE_NOT_CONNECTED;
      if (!piece(at, end - at, at - offset)) return opcode == kWrite10 ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
    }
    if (auto f = d.faults().take(Fault::Kind::Delay, 0, opcode)) Clock::instance().sleepMs(f->delayMs);
    at = end;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// A raw transfer's record in the machine's log of requests that do not pass the drive's
// dispatcher, made when it ends: the READ(16) or WRITE(16) the disk driver sends for it.
class RawTransferRecord {
 public:
  RawTransferRecord(Drive& d, bool write, uint64_t offset, uint32_t length) : drive_(d) {
    record_.drive = d.number();
    record_.note = write ? "raw write" : "raw read";
    record_.command.assign(16, 0);
    record_.command[0] = write ? 0x8A : 0x88;
    for (int i = 0; i < 8; ++i) record_.command[2 + i] = static_cast<uint8_t>((offset / 512) >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) record_.command[10 + i] = static_cast<uint8_t>((length / 512) >> (24 - 8 * i));
    record_.transferLength = length;
    record_.via = RequestOrigin::current().empty() ? "disk " + std::to_string(d.number()) : RequestOrigin::current();
  }
  uint32_t end(uint32_t error, uint32_t done) {
    record_.error = error;
    record_.bytesOut = done;
    volumeLevelLog(drive_.machine()).add(std::move(record_));
    return error;
  }

 private:
  Drive& drive_;
  CommandRecord record_;
};

uint32_t Drive::read(uint64_t offset, void* buf, uint32_t len, uint32_t& done) {
  RawTransferRecord record(*this, false, offset, len);
  done = 0;
  const uint32_t error = [&]() -> uint32_t {
    uint64_t n = 0;
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      if (!present()) return ERROR_DEVICE_NOT_CONNECTED;
      if (offset % 512 || len % 512) return ERROR_INVALID_PARAMETER;
      if (offset >= image_.size()) return ERROR_SUCCESS;  // end of the disk: nothing more to read
      n = std::min<uint64_t>(len, image_.size() - offset);
      if (auto f = faults_.takeAt(Fault::Kind::ShortRead, offset, n)) n = std::max(f->offset, offset) - offset;
      if (faults_.ioErrorAt(offset, n)) return ERROR_CRC;
    }
    auto* bytes = static_cast<uint8_t*>(buf);
    const uint32_t err = transferPieces(
        *this, ioMutex_, offset, n, kRead10,
        [&](uint64_t at, uint64_t size, uint64_t before) { return image_.read(at, bytes + before, size); });
    if (err == ERROR_SUCCESS) done = static_cast<uint32_t>(n);
    return err;
  }();
  return record.end(error, done);
}

uint32_t Drive::write(uint64_t offset, const void* buf, uint32_t len, uint32_t& done) {
  RawTransferRecord record(*this, true, offset, len);
  machine_.refreshDiskStates();
  done = 0;
  const uint32_t error = [&]() -> uint32_t {
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      if (!present()) return ERROR_DEVICE_NOT_CONNECTED;
      if (spec_.readOnly) return ERROR_WRITE_PROTECT;
      if (offset % 512 || len % 512) return ERROR_INVALID_PARAMETER;
      if (offset >= image_.size() || len > image_.size() - offset) return ERROR_SECTOR_NOT_FOUND;
      uint32_t ioError = ERROR_IO_DEVICE;
      if (faults_.ioErrorAt(offset, len, nullptr, &ioError)) return ioError;
      if (auto f = faults_.takeAt(Fault::Kind::ShortWrite, offset, len))
        len = static_cast<uint32_t>(std::max(f->offset, offset) - offset);
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    const uint32_t err = transferPieces(
        *this, ioMutex_, offset, len, kWrite10,
        [&](uint64_t at, uint64_t size, uint64_t before) { return image_.write(at, bytes + before, size); });
    if (err != ERROR_SUCCESS) return err;
    done = len;
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (writeObserver_ && len) writeObserver_(offset, len);
    return ERROR_SUCCESS;
  }();
  return record.end(error, done);
}

void Drive::setWriteObserver(std::function<void(uint64_t, uint32_t)> observer) {
  std::lock_guard<std::mutex> lock(ioMutex_);
  writeObserver_ = std::move(observer);
}

uint32_t Drive::discardAll() {
  std::lock_guard<std::mutex> lock(ioMutex_);
  if (!present()) return ERROR_DEVICE_NOT_CONNECTED;
  return image_.discard(0, image_.size()) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

}  // namespace sim
