#include "sim/Drive.h"

#include <cstring>

#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "sim/AtaDevice.h"
#include "sim/Machine.h"
#include "sim/NvmeController.h"
#include "transport/Transport.h"

namespace sim {

DriveSpec DriveSpec::fromJson(const nlohmann::json& j) {
  DriveSpec s;
  s.number = j.at("number").get<uint32_t>();
  s.kind = j.value("kind", s.kind);
  s.adapterBusType = j.value("adapterBusType", s.adapterBusType);
  s.deviceBusType = j.value("deviceBusType", s.deviceBusType);
  s.maxTransferBytes = j.value("maxTransferBytes", s.maxTransferBytes);
  s.alignmentMask = j.value("alignmentMask", s.alignmentMask);
  s.srbType = j.value("srbType", s.srbType);
  s.removable = j.value("removable", s.removable);
  s.trimEnabled = j.value("trimEnabled", s.trimEnabled);
  s.offline = j.value("offline", s.offline);
  s.readOnly = j.value("readOnly", s.readOnly);
  s.vendor = j.value("vendor", s.vendor);
  s.product = j.value("product", s.product);
  s.revision = j.value("revision", s.revision);
  s.serial = j.value("serial", s.serial);
  s.capacityBytes = j.at("capacityBytes").get<uint64_t>();
  s.image = j.value("image", "drive" + std::to_string(s.number) + ".img");
  s.sections = j.value("sections", nlohmann::json::object());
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
  image_.open(machine_.stateDir() / spec_.image, spec_.capacityBytes);
  if (spec_.kind == "sata" || spec_.kind == "usb-bridge") {
    AtaDeviceConfig cfg = AtaDeviceConfig::fromJson(spec_.sections.value("ata", nlohmann::json::object()));
    if (cfg.model.empty()) cfg.model = spec_.product;
    if (cfg.serial.empty()) cfg.serial = spec_.serial;
    if (cfg.firmware.empty()) cfg.firmware = spec_.revision;
    if (cfg.sectors == 0) cfg.sectors = spec_.capacityBytes / 512;
    ata_ = std::make_unique<AtaDevice>(std::move(cfg), image_, faults_);
  } else if (spec_.kind == "nvme") {
    NvmeConfig cfg = NvmeConfig::fromJson(spec_.sections.value("nvme", nlohmann::json::object()));
    cfg.fillMissing(spec_.product, spec_.serial, spec_.revision, spec_.capacityBytes / 512);
    nvme_ = std::make_unique<NvmeController>(std::move(cfg), image_, machine_.timeScale());
  }
}

Drive::~Drive() = default;

CommandLog& Drive::log() {
  return machine_.log();
}

void Drive::syncSpec() {
  if (ata_) spec_.sections["ata"] = ata_->config().toJson();
  if (nvme_) {
    // Merged, so that settings of other layers in the section stay.
    spec_.sections["nvme"].update(nvme_->config().toJson());
    spec_.revision = nvme_->firmwareRevision();
  }
}

namespace transport {
bool injectedFailure(Drive& d, const IoRequest& r, int opcode, uint32_t& error) {
  if (auto f = d.faults().take(Fault::Kind::FailRequest, r.code, opcode)) {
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

  uint32_t err = ERROR_SUCCESS;
  if (!present()) {
    err = ERROR_DEVICE_NOT_CONNECTED;
  } else if (auto f = faults_.take(Fault::Kind::FailRequest, code, -1)) {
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
      case IOCTL_DISK_UPDATE_PROPERTIES:
        err = ERROR_SUCCESS;
        break;
      case IOCTL_ATA_PASS_THROUGH:
        err = spec_.kind == "sata" ? transport::ataPassThrough(*this, r) : ERROR_INVALID_FUNCTION;
        break;
      case IOCTL_SCSI_PASS_THROUGH:
      case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        err = transport::scsiPassThrough(*this, r, code == IOCTL_SCSI_PASS_THROUGH_DIRECT);
        break;
      case IOCTL_SCSI_GET_ADDRESS:
        err = transport::scsiGetAddress(*this, r);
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

  if (err == ERROR_SUCCESS) {
    if (r.returned > r.out.size()) r.returned = static_cast<uint32_t>(r.out.size());
    if (faults_.take(Fault::Kind::Garbage, code, -1)) {
      uint32_t x = 0x9E3779B9u ^ code;
      for (uint32_t i = 0; i < r.returned; ++i) {
        x = x * 1664525u + 1013904223u;
        r.out[i] = static_cast<uint8_t>(x >> 24);
      }
    }
    if (auto f = faults_.take(Fault::Kind::ShortReply, code, -1))
      r.returned = f->length ? static_cast<uint32_t>(std::min<uint64_t>(r.returned, f->length)) : r.returned / 2;
    if (r.returned) std::memcpy(out, r.out.data(), r.returned);
    returned = r.returned;
  }
  r.record.bytesOut = returned;
  r.record.error = err;
  log().add(std::move(r.record));
  return err;
}

uint32_t Drive::read(uint64_t offset, void* buf, uint32_t len, uint32_t& done) {
  std::lock_guard<std::mutex> lock(ioMutex_);
  done = 0;
  if (!present()) return ERROR_DEVICE_NOT_CONNECTED;
  if (offset % 512 || len % 512) return ERROR_INVALID_PARAMETER;
  if (offset >= image_.size()) return ERROR_SUCCESS;  // end of the disk: nothing more to read
  const uint64_t n = std::min<uint64_t>(len, image_.size() - offset);
  if (faults_.ioErrorAt(offset, n)) return ERROR_CRC;
  if (!image_.read(offset, buf, n)) return ERROR_READ_FAULT;
  done = static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

uint32_t Drive::write(uint64_t offset, const void* buf, uint32_t len, uint32_t& done) {
  std::lock_guard<std::mutex> lock(ioMutex_);
  done = 0;
  if (!present()) return ERROR_DEVICE_NOT_CONNECTED;
  if (spec_.readOnly) return ERROR_WRITE_PROTECT;
  if (offset % 512 || len % 512) return ERROR_INVALID_PARAMETER;
  if (offset >= image_.size() || len > image_.size() - offset) return ERROR_SECTOR_NOT_FOUND;
  if (faults_.ioErrorAt(offset, len)) return ERROR_IO_DEVICE;
  if (!image_.write(offset, buf, len)) return ERROR_WRITE_FAULT;
  done = len;
  return ERROR_SUCCESS;
}

}  // namespace sim
