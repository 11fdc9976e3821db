#include "api/NvmeBus.h"

#include <QDebug>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/StorageApi.h"
#include "cmn/CoreData.h"
#include "cmn/NvmeUtil.h"
#include "cmn/SlotSpeedGetter.h"

namespace StorageApi {

namespace {

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) {
  return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

// Identify Controller and Identify Namespace offsets.
constexpr size_t kSerial = 4, kModel = 24, kFirmware = 64, kVersion = 80, kOacs = 256, kSanicap = 328, kNn = 516;
constexpr size_t kNsze = 0, kNlbaf = 25, kFlbas = 26, kLbaf = 128;

// The namespace's size in 512-byte sectors, the unit every reader of the record's capacity counts
// in: NSZE counts blocks of the LBA format in use (FLBAS picks it from the LBAF list, LBADS gives
// its size as a power of two). False when that format gives no usable size (an index past the
// list, LBADS below 9, which the standard does not allow, or 0 for a format not available) or the
// size does not fit 64 bits: such a namespace cannot be measured, and a guess could let a clone
// take a target too small for it.
bool namespaceSectors(const uint8_t* ns, uint64_t& sectors) {
  const uint8_t flbas = ns[kFlbas];
  const unsigned formats = ns[kNlbaf] + 1u;  // NLBAF is zero-based
  // Bits 3:0 index the format; with more than 16 formats bits 6:5 are the index's upper bits.
  unsigned index = flbas & 0x0F;
  if (formats > 16) index |= ((flbas >> 5) & 0x3u) << 4;
  if (index >= formats) return false;
  const unsigned lbads = ns[kLbaf + 4 * index + 2];
  if (lbads < 9 || lbads > 40) return false;
  const uint64_t blocks = le64(ns + kNsze);
  const unsigned shift = lbads - 9;
  if (shift > 0 && blocks > (UINT64_MAX >> shift)) return false;
  sectors = blocks << shift;
  return true;
}

std::string fixedText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

struct HealthField {
  uint16_t id;
  size_t offset;
  int bytes;  // 1, 2, 4 or 16 (a 128-bit counter)
};

// In the order they are converted: a counter that does not fit stops the conversion there.
constexpr HealthField kHealthFields[] = {
    {382, 1, 2},    {383, 3, 1},    {384, 4, 1},    {385, 5, 1},    {377, 32, 16},  {378, 48, 16},
    {379, 112, 16}, {380, 128, 16}, {381, 144, 16}, {407, 160, 16}, {408, 176, 16}, {409, 96, 16},
    {410, 64, 16},  {411, 80, 16},  {387, 200, 2},  {388, 202, 2},  {389, 204, 2},  {390, 206, 2},
    {391, 208, 2},  {392, 210, 2},  {393, 212, 2},  {394, 214, 2},  {397, 192, 4},  {398, 196, 4},
};

bool raw64(const SmartAttributeMap& map, uint16_t id, uint64_t& value) {
  uint32_t low = 0, high = 0;
  if (!GetSmartAttributeRaw(map, static_cast<uint8_t>(id & 0xFF), low, high)) return false;
  value = uint64_t(high) << 32 | low;
  return true;
}

// The active namespaces (a controller may count some that are not: they answer with size 0) and
// the controller's health log, read once whatever the namespaces. A namespace that does not
// answer, or a health log that cannot be read, fails the whole read: no record may show a
// capacity or a life left that was never read.
bool readNamespacesAndHealth(HANDLE handle, const NvmeIdentifyBlock& controller,
                             std::vector<NvmeIdentifyBlock>& namespaces, std::array<uint8_t, kNvmeHealthLogSize>& log) {
  const uint32_t nn = std::min(le32(controller.data() + kNn), kNvmeMaxNamespaces);
  for (uint32_t nsid = 1; nsid <= nn; ++nsid) {
    NvmeIdentifyBlock ns{};
    if (!NvmeUtil::ReadIdentifyNamespace(handle, nsid, ns.data())) {
      qWarning() << "Identify Namespace" << nsid << "failed";
      return false;
    }
    if (le64(ns.data()) == 0) {
      qDebug() << "namespace" << nsid << "is not active";
      continue;
    }
    namespaces.push_back(ns);
  }
  if (!NvmeUtil::GetHealthInfoLog(handle, NVME_NAMESPACE_ALL, reinterpret_cast<NVME_HEALTH_INFO_LOG*>(log.data()))) {
    qWarning() << "[Warning]  NvmeUtil::GetHealthInfoLog failed";
    return false;
  }
  return true;
}

}  // namespace

int32_t ConvertNvmeIdentify(const uint8_t* controller, const std::vector<NvmeIdentifyBlock>& namespaces,
                            sIdentifyInfo& out) {
  out.model = fixedText(controller + kModel, 40);
  out.serial = fixedText(controller + kSerial, 20);
  out.firmware = fixedText(controller + kFirmware, 8);
  out.configId = "N/A";
  uint64_t capacity = 0;
  for (const auto& ns : namespaces) {
    uint64_t sectors = 0;
    if (!namespaceSectors(ns.data(), sectors) || sectors > UINT64_MAX - capacity) {
      qWarning() << "namespace of" << le64(ns.data()) << "blocks in LBA format" << (ns[kFlbas] & 0x0F)
                 << "has no usable block size; its size is not counted";
      continue;
    }
    capacity += sectors;
  }
  out.capacity = capacity;
  return 0;
}

eRetCode ConvertNvmeHealthLog(const uint8_t* log, SmartAttributeMap& attributes) {
  for (const HealthField& f : kHealthFields) {
    uint64_t value = 0;
    switch (f.bytes) {
      case 1:
        value = log[f.offset];
        break;
      case 2:
        value = le16(log + f.offset);
        break;
      case 4:
        value = le32(log + f.offset);
        break;
      default:
        if (le64(log + f.offset + 8) != 0) return OUT_OF_SPACE;
        value = le64(log + f.offset);
        break;
    }
    SetSmartAttributeRaw(attributes, f.id, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
  }
  return OK;
}

int32_t ConvertNvmeFeatures(const uint8_t* controller, sFeatures& features) {
  const uint16_t oacs = le16(controller + kOacs);
  const uint32_t sanicap = le32(controller + kSanicap);
  features.smart = 1;
  features.security = oacs & 0x01;
  features.firmwareUpgrade = (oacs >> 2) & 0x01;
  features.selfTest = (oacs >> 4) & 0x01;
  features.secureWipe =
      static_cast<uint8_t>((sanicap & 0x01) << 2 | ((sanicap >> 1) & 0x01) << 1 | ((sanicap >> 2) & 0x01));
  return 0;
}

std::string NvmeSpecVersionText(uint32_t ver) {
  if (ver < 0x00010200) return "NVM Express 1.0/1.1";
  return "NVM Express " + std::to_string(ver >> 16) + "." + std::to_string((ver >> 8) & 0xFF);
}

void ComputeNvmeDerivedValues(sDriveInfo& info) {
  uint64_t v = 0;
  // Without a health log, or with 0 Kelvin in it (a controller that reports no sensor), there is
  // no temperature to show; the record keeps what it had rather than -273 degrees.
  if (raw64(info.smartAttributes, 382, v) && v > 0) info.temperature = static_cast<int64_t>(v) - 273;
  v = 0;
  if (raw64(info.smartAttributes, 377, v)) info.totalRead = v * 1000;
  v = 0;
  if (raw64(info.smartAttributes, 378, v)) info.totalWritten = v * 1000;
  v = 0;
  raw64(info.smartAttributes, 385, v);
  info.lifeLeft = v <= 100 ? 100 - v : 0;
}

eRetCode ScanDrive_NvmeBus(sPHYDRVINFO& drive, unsigned int /*driveNumber*/, bool /*readSmart*/, sDriveInfo& info,
                           sProgress* progress) {
  qDebug() << Q_FUNC_INFO << "start";
  NvmeIdentifyBlock controller{};
  const int identified =
      NvmeUtil::IdentifyController(drive.handle, reinterpret_cast<NVME_IDENTIFY_CONTROLLER_DATA*>(controller.data()));
  qDebug() << Q_FUNC_INFO << "Drive:" << drive.index << " IdentifyController: "
           << " ret: " << (identified != 0);
  if (!identified) {
    qDebug() << Q_FUNC_INFO << "[Warning]  NvmeUtil::IdentifyController failed";
    qWarning() << "Get device IO control failed "
               << "Drive:" << drive.index << " ret: " << identified;
    return FAIL;
  }

  qDebug() << Q_FUNC_INFO << "Identifu namespace and get health info log";
  std::vector<NvmeIdentifyBlock> namespaces;
  std::array<uint8_t, kNvmeHealthLogSize> log{};
  if (!readNamespacesAndHealth(drive.handle, controller, namespaces, log)) {
    qWarning() << "get namespaces or health info log failed"
               << "Drive:" << drive.index;
    return FAIL;
  }

  qDebug() << Q_FUNC_INFO << "convert identify";
  info.name = drive.path;
  ConvertNvmeIdentify(controller.data(), namespaces, info.identify);
  qDebug() << Q_FUNC_INFO << "convert features";
  ConvertNvmeFeatures(controller.data(), info.identify.features);

  qDebug() << Q_FUNC_INFO << "get PCIe slot speed";
  const _SlotMaxCurrSpeed link = GetSlotMaxCurrSpeed(drive.index, 1);
  std::string mode = SlotSpeedToString(uint64_t(link.currentLinkWidth) << 32 | link.currentLinkSpeed);
  if (mode.empty()) mode = SlotSpeedToString(uint64_t(link.maxLinkWidth) << 32 | link.maxLinkSpeed);
  info.transferMode = mode;
  info.specVersion = NvmeSpecVersionText(le32(controller.data() + kVersion));

  info.identify.features.trim = IsTrimEnabled(drive.handle) ? 1 : 0;

  qDebug() << Q_FUNC_INFO << "Convert smart info";
  ConvertNvmeHealthLog(log.data(), info.smartAttributes);
  ComputeNvmeDerivedValues(info);
  if (progress) progress->current += 6;
  return OK;
}

int32_t RefreshSmart_NvmeBus(HANDLE handle, sDriveInfo& info) {
  NvmeIdentifyBlock controller{};
  if (!NvmeUtil::IdentifyController(handle, reinterpret_cast<NVME_IDENTIFY_CONTROLLER_DATA*>(controller.data())))
    return -1;
  std::vector<NvmeIdentifyBlock> namespaces;
  std::array<uint8_t, kNvmeHealthLogSize> log{};
  if (!readNamespacesAndHealth(handle, controller, namespaces, log)) return -1;
  ConvertNvmeHealthLog(log.data(), info.smartAttributes);
  ComputeNvmeDerivedValues(info);
  return 0;
}

}  // namespace StorageApi
