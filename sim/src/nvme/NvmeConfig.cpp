// The NVMe core's persistent state in the machine description, and the firmware image format.
#include <cstring>

#include "sim/NvmeController.h"

namespace sim {

namespace {

using Counter = std::pair<uint64_t, uint64_t>;

Counter counterFrom(const nlohmann::json& j, const char* key, Counter fallback) {
  if (!j.contains(key)) return fallback;
  const auto& v = j.at(key);
  if (v.is_array() && v.size() == 2) return {v[0].get<uint64_t>(), v[1].get<uint64_t>()};
  return {v.get<uint64_t>(), 0};
}

nlohmann::json counterTo(const Counter& c) {
  if (c.second == 0) return c.first;
  return nlohmann::json::array({c.first, c.second});
}

uint32_t fnv1a(const uint8_t* data, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace

void NvmeConfig::fillMissing(const std::string& m, const std::string& s, const std::string& revision, uint64_t n) {
  if (model.empty()) model = m;
  if (serial.empty()) serial = s;
  if (sectors == 0) sectors = n;
  if (slots.empty()) {
    slots = {revision, revision, ""};
    activeSlot = 2;
  }
  if (activeSlot == 0 || activeSlot > slots.size()) activeSlot = 1;
  if (pendingSlot > slots.size()) pendingSlot = 0;
  if (runningRevision.empty()) runningRevision = slots[activeSlot - 1];
}

NvmeConfig NvmeConfig::fromJson(const nlohmann::json& j) {
  NvmeConfig c;
  c.vendorId = j.value("vendorId", c.vendorId);
  c.subsystemVendorId = j.value("subsystemVendorId", c.vendorId);
  c.serial = j.value("serial", c.serial);
  c.model = j.value("model", c.model);
  c.version = j.value("version", c.version);
  c.sectors = j.value("sectors", c.sectors);
  c.namespaceSectors = j.value("namespaceSectors", c.namespaceSectors);
  c.oacs = j.value("oacs", c.oacs);
  c.sanicap = j.value("sanicap", c.sanicap);
  c.lpa = j.value("lpa", c.lpa);
  c.mdts = j.value("mdts", c.mdts);
  c.fwug = j.value("fwug", c.fwug);
  c.edstt = j.value("edstt", c.edstt);
  c.shortSelfTestSeconds = j.value("shortSelfTestSeconds", c.shortSelfTestSeconds);
  c.fpiSupported = j.value("fpiSupported", c.fpiSupported);
  c.wctemp = j.value("wctemp", c.wctemp);
  c.cctemp = j.value("cctemp", c.cctemp);
  c.slot1ReadOnly = j.value("slot1ReadOnly", c.slot1ReadOnly);
  c.activationWithoutReset = j.value("activationWithoutReset", c.activationWithoutReset);
  c.slots = j.value("slots", c.slots);
  // The slot count field holds 1 to 7 slots.
  if (c.slots.size() > 7) c.slots.resize(7);
  c.activeSlot = j.value("activeSlot", c.activeSlot);
  c.pendingSlot = j.value("pendingSlot", c.pendingSlot);
  c.runningRevision = j.value("runningRevision", c.runningRevision);
  c.sanitizeSeconds = j.value("sanitizeSeconds", c.sanitizeSeconds);
  c.formatSeconds = j.value("formatSeconds", c.formatSeconds);
  c.behindRaidDriver = j.value("behindRaidDriver", c.behindRaidDriver);
  const nlohmann::json fw = j.value("firmwareInfo", nlohmann::json::object());
  c.reportedPayloadAlignment = fw.value("imagePayloadAlignment", c.reportedPayloadAlignment);
  c.reportedPayloadMaxSize = fw.value("imagePayloadMaxSize", c.reportedPayloadMaxSize);
  c.reportedSlotCount = fw.value("slotCount", c.reportedSlotCount);
  c.raidMiniport = j.value("raidMiniport", c.raidMiniport);
  const nlohmann::json reply = j.value("protocolReply", nlohmann::json::object());
  c.replyVersion = reply.value("version", c.replyVersion);
  c.replySize = reply.value("size", c.replySize);
  c.replyDataOffset = reply.value("dataOffset", c.replyDataOffset);
  c.replyDataLength = reply.value("dataLength", c.replyDataLength);

  const nlohmann::json h = j.value("health", nlohmann::json::object());
  Health& d = c.health;
  d.criticalWarning = h.value("criticalWarning", d.criticalWarning);
  d.temperature = h.value("temperature", d.temperature);
  d.availableSpare = h.value("availableSpare", d.availableSpare);
  d.spareThreshold = h.value("spareThreshold", d.spareThreshold);
  d.percentageUsed = h.value("percentageUsed", d.percentageUsed);
  d.dataUnitsRead = counterFrom(h, "dataUnitsRead", d.dataUnitsRead);
  d.dataUnitsWritten = counterFrom(h, "dataUnitsWritten", d.dataUnitsWritten);
  d.hostReads = counterFrom(h, "hostReads", d.hostReads);
  d.hostWrites = counterFrom(h, "hostWrites", d.hostWrites);
  d.busyMinutes = counterFrom(h, "busyMinutes", d.busyMinutes);
  d.powerCycles = counterFrom(h, "powerCycles", d.powerCycles);
  d.powerOnHours = counterFrom(h, "powerOnHours", d.powerOnHours);
  d.unsafeShutdowns = counterFrom(h, "unsafeShutdowns", d.unsafeShutdowns);
  d.mediaErrors = counterFrom(h, "mediaErrors", d.mediaErrors);
  d.errorLogEntries = counterFrom(h, "errorLogEntries", d.errorLogEntries);
  d.warningTempMinutes = h.value("warningTempMinutes", d.warningTempMinutes);
  d.criticalTempMinutes = h.value("criticalTempMinutes", d.criticalTempMinutes);
  d.sensors = h.value("sensors", d.sensors);
  if (d.sensors.size() > 8) d.sensors.resize(8);

  for (const auto& e : j.value("selfTestLog", nlohmann::json::array())) {
    if (c.selfTestLog.size() == 20) break;
    NvmeSelfTestEntry t;
    t.code = e.value("code", t.code);
    t.result = e.value("result", t.result);
    t.powerOnHours = e.value("powerOnHours", t.powerOnHours);
    t.segment = e.value("segment", t.segment);
    t.nsid = e.value("nsid", t.nsid);
    t.failingLba = e.value("failingLba", t.failingLba);
    t.lbaValid = e.contains("failingLba");
    c.selfTestLog.push_back(t);
  }
  if (j.contains("selfTestFailure")) {
    const auto& f = j.at("selfTestFailure");
    c.failNextSelfTest = true;
    c.failSegment = f.value("segment", uint8_t(1));
    c.failLba = f.value("lba", uint64_t(0));
  }
  return c;
}

nlohmann::json NvmeConfig::toJson() const {
  nlohmann::json j = {{"vendorId", vendorId},
                      {"subsystemVendorId", subsystemVendorId},
                      {"serial", serial},
                      {"model", model},
                      {"version", version},
                      {"sectors", sectors},
                      {"namespaceSectors", namespaceSectors},
                      {"oacs", oacs},
                      {"sanicap", sanicap},
                      {"lpa", lpa},
                      {"mdts", mdts},
                      {"fwug", fwug},
                      {"edstt", edstt},
                      {"shortSelfTestSeconds", shortSelfTestSeconds},
                      {"fpiSupported", fpiSupported},
                      {"wctemp", wctemp},
                      {"cctemp", cctemp},
                      {"slot1ReadOnly", slot1ReadOnly},
                      {"activationWithoutReset", activationWithoutReset},
                      {"slots", slots},
                      {"activeSlot", activeSlot},
                      {"pendingSlot", pendingSlot},
                      {"runningRevision", runningRevision},
                      {"sanitizeSeconds", sanitizeSeconds},
                      {"formatSeconds", formatSeconds},
                      {"behindRaidDriver", behindRaidDriver}};
  j["health"] = {{"criticalWarning", health.criticalWarning},
                 {"temperature", health.temperature},
                 {"availableSpare", health.availableSpare},
                 {"spareThreshold", health.spareThreshold},
                 {"percentageUsed", health.percentageUsed},
                 {"dataUnitsRead", counterTo(health.dataUnitsRead)},
                 {"dataUnitsWritten", counterTo(health.dataUnitsWritten)},
                 {"hostReads", counterTo(health.hostReads)},
                 {"hostWrites", counterTo(health.hostWrites)},
                 {"busyMinutes", counterTo(health.busyMinutes)},
                 {"powerCycles", counterTo(health.powerCycles)},
                 {"powerOnHours", counterTo(health.powerOnHours)},
                 {"unsafeShutdowns", counterTo(health.unsafeShutdowns)},
                 {"mediaErrors", counterTo(health.mediaErrors)},
                 {"errorLogEntries", counterTo(health.errorLogEntries)},
                 {"warningTempMinutes", health.warningTempMinutes},
                 {"criticalTempMinutes", health.criticalTempMinutes},
                 {"sensors", health.sensors}};
  nlohmann::json log = nlohmann::json::array();
  for (const auto& t : selfTestLog) {
    nlohmann::json e = {{"code", t.code},
                        {"result", t.result},
                        {"powerOnHours", t.powerOnHours},
                        {"segment", t.segment},
                        {"nsid", t.nsid}};
    if (t.lbaValid) e["failingLba"] = t.failingLba;
    log.push_back(e);
  }
  j["selfTestLog"] = log;
  nlohmann::json fw = nlohmann::json::object();
  if (reportedPayloadAlignment >= 0) fw["imagePayloadAlignment"] = reportedPayloadAlignment;
  if (reportedPayloadMaxSize >= 0) fw["imagePayloadMaxSize"] = reportedPayloadMaxSize;
  if (reportedSlotCount >= 0) fw["slotCount"] = reportedSlotCount;
  if (!fw.empty()) j["firmwareInfo"] = fw;
  nlohmann::json reply = nlohmann::json::object();
  if (replyVersion >= 0) reply["version"] = replyVersion;
  if (replySize >= 0) reply["size"] = replySize;
  if (replyDataOffset >= 0) reply["dataOffset"] = replyDataOffset;
  if (replyDataLength >= 0) reply["dataLength"] = replyDataLength;
  if (!reply.empty()) j["protocolReply"] = reply;
  if (raidMiniport) j["raidMiniport"] = true;
  if (failNextSelfTest) j["selfTestFailure"] = {{"segment", failSegment}, {"lba", failLba}};
  return j;
}

std::vector<uint8_t> makeFirmwareImage(const std::string& revision, size_t size) {
  if (size < 20) size = 20;
  std::vector<uint8_t> img(size, 0);
  std::memcpy(img.data(), "QSFW", 4);
  for (int i = 0; i < 4; ++i) img[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  for (size_t i = 0; i < 8; ++i) img[8 + i] = static_cast<uint8_t>(i < revision.size() ? revision[i] : ' ');
  // A body that differs from byte to byte, so that a piece written at the wrong offset shows.
  for (size_t i = 16; i + 4 < size; ++i) img[i] = static_cast<uint8_t>((i * 131u + (i >> 8)) & 0xFF);
  const uint32_t h = fnv1a(img.data(), size - 4);
  for (int i = 0; i < 4; ++i) img[size - 4 + i] = static_cast<uint8_t>(h >> (8 * i));
  return img;
}

// Checks an image assembled from downloaded pieces; its revision on success.
bool checkFirmwareImage(const std::vector<uint8_t>& img, std::string& revision) {
  if (img.size() < 20 || std::memcmp(img.data(), "QSFW", 4) != 0) return false;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= uint32_t(img[4 + i]) << (8 * i);
  if (len < 20 || len > img.size()) return false;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= uint32_t(img[len - 4 + i]) << (8 * i);
  if (stored != fnv1a(img.data(), len - 4)) return false;
  revision.assign(reinterpret_cast<const char*>(img.data() + 8), 8);
  return true;
}

}  // namespace sim
