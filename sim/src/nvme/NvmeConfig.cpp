// The NVMe core's persistent state in the machine description, and the firmware image format.
#include <cstring>

#include "sim/NvmeController.h"
#include "sim/JsonField.h"

namespace sim {

namespace {

using Counter = std::pair<uint64_t, uint64_t>;

// Takes a counter either as a plain number, which fills the first element and leaves the second 0,
// or as an array of exactly two numbers. Any other value goes to jsonAs as a single number.
Counter counterFrom(const nlohmann::json& j, const char* key, Counter fallback) {
  if (!j.contains(key)) return fallback;
  const auto& v = j.at(key);
  if (v.is_array() && v.size() == 2) return {jsonAs<uint64_t>(v[0], key), jsonAs<uint64_t>(v[1], key)};
  return {jsonAs<uint64_t>(v, key), 0};
}

// Writes the shorter form that counterFrom reads back to the same pair: {5, 0} becomes 5, {5, 1}
// becomes [5, 1].
nlohmann::json counterTo(const Counter& c) {
  if (c.second == 0) return c.first;
  return nlohmann::json::array({c.first, c.second});
}

// 32-bit FNV-1a: the XOR comes before the multiplication, which wraps modulo 2^32. The image
// builder and the checker share it, so a change here makes images built earlier fail the check.
uint32_t fnv1a(const uint8_t* data, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

// Bytes as hexadecimal text, two digits each ("5a0102"); a malformed text gives what precedes the
// first bad pair.
std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> out;
  // The bound i + 1 leaves out a lone last digit: "5a0" gives the single byte 5Ah.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    // The digits are tested before std::stoul, which would throw on a pair without digits and
    // accept a leading blank or sign.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) break;
    out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}
std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace

// Fills in only what the description left empty, zero or out of range. The order matters: the slot
// list is made non-empty first, then activeSlot is brought into 1 to slots.size(), and only then
// can slots[activeSlot - 1] be read for the running revision.
void NvmeConfig::fillMissing(const std::string& m, const std::string& s, const std::string& revision, uint64_t n) {
  if (model.empty()) model = m;
  if (serial.empty()) serial = s;
  if (sectors == 0) sectors = n;
  // The default list has three slots, the last one empty, and replaces any active slot given
  // without a list by slot 2.
  if (slots.empty()) {
    slots = {revision, revision, ""};
    activeSlot = 2;
  }
  // Slots count from 1, so with three slots an active slot of 0 or 5 becomes 1. A pending slot
  // past the end becomes 0, which is left alone as a valid value.
  if (activeSlot == 0 || activeSlot > slots.size()) activeSlot = 1;
  if (pendingSlot > slots.size()) pendingSlot = 0;
  if (runningRevision.empty()) runningRevision = slots[activeSlot - 1];
}

// Each read passes the member's present value as the fallback, so an absent key keeps the default.
// The result can still lack a model, serial, size or slots; fillMissing completes those. Lists
// longer than the drive can report are cut here.
NvmeConfig NvmeConfig::fromJson(const nlohmann::json& j) {
  NvmeConfig c;
  c.vendorId = jsonField(j, "vendorId", c.vendorId);
  // Falls back to the vendor ID just read, not to its own default, so it has to stay below that
  // line.
  c.subsystemVendorId = jsonField(j, "subsystemVendorId", c.vendorId);
  c.serial = jsonField(j, "serial", c.serial);
  c.model = jsonField(j, "model", c.model);
  c.version = jsonField(j, "version", c.version);
  c.sectors = jsonField(j, "sectors", c.sectors);
  c.namespaceSectors = jsonField(j, "namespaceSectors", c.namespaceSectors);
  c.blockSize = jsonField(j, "blockSize", c.blockSize);
  // The two LBA formats the drive lists; any other size is a description error, not a drive.
  if (c.blockSize != 512 && c.blockSize != 4096) throw BadField("blockSize", j.at("blockSize"), "512 or 4096");
  c.reportedNamespaceCount = jsonField(j, "namespaceCount", c.reportedNamespaceCount);
  c.oacs = jsonField(j, "oacs", c.oacs);
  c.sanicap = jsonField(j, "sanicap", c.sanicap);
  c.lpa = jsonField(j, "lpa", c.lpa);
  c.mdts = jsonField(j, "mdts", c.mdts);
  c.fwug = jsonField(j, "fwug", c.fwug);
  c.edstt = jsonField(j, "edstt", c.edstt);
  c.extendedSelfTestSeconds = jsonField(j, "extendedSelfTestSeconds", c.extendedSelfTestSeconds);
  c.shortSelfTestSeconds = jsonField(j, "shortSelfTestSeconds", c.shortSelfTestSeconds);
  c.fpiSupported = jsonField(j, "fpiSupported", c.fpiSupported);
  c.wctemp = jsonField(j, "wctemp", c.wctemp);
  c.cctemp = jsonField(j, "cctemp", c.cctemp);
  c.slot1ReadOnly = jsonField(j, "slot1ReadOnly", c.slot1ReadOnly);
  c.activationWithoutReset = jsonField(j, "activationWithoutReset", c.activationWithoutReset);
  c.slots = jsonField(j, "slots", c.slots);
  // The slot count field holds 1 to 7 slots.
  if (c.slots.size() > 7) c.slots.resize(7);
  // Neither index is compared with the slot list here, even when the list was just cut to seven;
  // fillMissing does that.
  c.activeSlot = jsonField(j, "activeSlot", c.activeSlot);
  c.pendingSlot = jsonField(j, "pendingSlot", c.pendingSlot);
  c.runningRevision = jsonField(j, "runningRevision", c.runningRevision);
  c.sanitizeSeconds = jsonField(j, "sanitizeSeconds", c.sanitizeSeconds);
  c.formatSeconds = jsonField(j, "formatSeconds", c.formatSeconds);
  c.behindRaidDriver = jsonField(j, "behindRaidDriver", c.behindRaidDriver);
  // An absent section becomes an empty object, so the reads below need no test of their own and
  // fall back one by one.
  const nlohmann::json fw = jsonField(j, "firmwareInfo", nlohmann::json::object());
  c.reportedPayloadAlignment = jsonField(fw, "imagePayloadAlignment", c.reportedPayloadAlignment);
  c.reportedPayloadMaxSize = jsonField(fw, "imagePayloadMaxSize", c.reportedPayloadMaxSize);
  c.reportedSlotCount = jsonField(fw, "slotCount", c.reportedSlotCount);
  c.raidMiniport = jsonField(j, "raidMiniport", c.raidMiniport);
  c.openFabricsDriver = jsonField(j, "openFabricsDriver", c.openFabricsDriver);
  const nlohmann::json vendor = jsonField(j, "vendor", nlohmann::json::object());
  // The loop needs the named object: items() only refers to it, and a temporary would be gone
  // before the first pass.
  for (const auto& [key, v] : vendor.items()) {
    // The key is the opcode in two hexadecimal digits; anything else is not a vendor opcode.
    const std::vector<uint8_t> code = key.size() == 2 ? fromHex(key) : std::vector<uint8_t>{};
    // "C0" gives one byte and is kept; "G1" gives none and "0C0" fails the length test, so both
    // are skipped without an error, as is a value that is not an object.
    if (code.size() != 1 || !v.is_object()) continue;
    VendorReply r;
    r.data = fromHex(jsonField(v, "data", std::string()));
    r.dw0 = jsonField(v, "dw0", r.dw0);
    r.sct = jsonField(v, "sct", r.sct);
    r.sc = jsonField(v, "sc", r.sc);
    // Keys that differ only in case, such as "c0" and "C0", name the same opcode, and the one
    // visited last wins.
    c.vendorReplies[code[0]] = r;
  }
  const nlohmann::json reply = jsonField(j, "protocolReply", nlohmann::json::object());
  c.replyVersion = jsonField(reply, "version", c.replyVersion);
  c.replySize = jsonField(reply, "size", c.replySize);
  c.replyDataOffset = jsonField(reply, "dataOffset", c.replyDataOffset);
  c.replyDataLength = jsonField(reply, "dataLength", c.replyDataLength);

  const nlohmann::json h = jsonField(j, "health", nlohmann::json::object());
  Health& d = c.health;
  d.criticalWarning = jsonField(h, "criticalWarning", d.criticalWarning);
  d.temperature = jsonField(h, "temperature", d.temperature);
  d.availableSpare = jsonField(h, "availableSpare", d.availableSpare);
  d.spareThreshold = jsonField(h, "spareThreshold", d.spareThreshold);
  d.percentageUsed = jsonField(h, "percentageUsed", d.percentageUsed);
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
  d.warningTempMinutes = jsonField(h, "warningTempMinutes", d.warningTempMinutes);
  d.criticalTempMinutes = jsonField(h, "criticalTempMinutes", d.criticalTempMinutes);
  d.sensors = jsonField(h, "sensors", d.sensors);
  // The health log of NVMe has room for eight temperature sensors; further ones are dropped.
  if (d.sensors.size() > 8) d.sensors.resize(8);

  for (const auto& e : jsonField(j, "selfTestLog", nlohmann::json::array())) {
    // The NVMe self-test log holds 20 results, so entries after the twentieth in the array are
    // ignored.
    if (c.selfTestLog.size() == 20) break;
    NvmeSelfTestEntry t;
    t.code = jsonField(e, "code", t.code);
    t.result = jsonField(e, "result", t.result);
    t.powerOnHours = jsonField(e, "powerOnHours", t.powerOnHours);
    t.segment = jsonField(e, "segment", t.segment);
    t.nsid = jsonField(e, "nsid", t.nsid);
    t.failingLba = jsonField(e, "failingLba", t.failingLba);
    // Validity follows from the key being there, not from its value: a failing LBA of 0 counts
    // when it is written out.
    t.lbaValid = e.contains("failingLba");
    c.selfTestLog.push_back(t);
  }
  // The key alone arms the failure: an empty object gives segment 1, LBA 0 and the default result.
  if (j.contains("selfTestFailure")) {
    const auto& f = j.at("selfTestFailure");
    c.failNextSelfTest = true;
    c.failSegment = jsonField(f, "segment", uint8_t(1));
    c.failLba = jsonField(f, "lba", uint64_t(0));
    c.failResult = jsonField(f, "result", c.failResult);
    if (c.failResult > 0x0E) c.failResult = 0x0E;  // Fh marks an unused entry
  }
  return c;
}

// Counterpart of fromJson: the key names have to match in both, and a new persistent member has to
// be added to both or it is lost on the next load. Members with a fixed place are written each
// time, the optional ones further down only when set.
nlohmann::json NvmeConfig::toJson() const {
  nlohmann::json j = {{"vendorId", vendorId},
                      {"subsystemVendorId", subsystemVendorId},
                      {"serial", serial},
                      {"model", model},
                      {"version", version},
                      {"sectors", sectors},
                      {"namespaceSectors", namespaceSectors},
                      {"blockSize", blockSize},
                      {"namespaceCount", reportedNamespaceCount},
                      {"oacs", oacs},
                      {"sanicap", sanicap},
                      {"lpa", lpa},
                      {"mdts", mdts},
                      {"fwug", fwug},
                      {"edstt", edstt},
                      {"extendedSelfTestSeconds", extendedSelfTestSeconds},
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
  // Starting from an explicit array makes an empty log come out as [] and not as null.
  nlohmann::json log = nlohmann::json::array();
  for (const auto& t : selfTestLog) {
    nlohmann::json e = {{"code", t.code},
                        {"result", t.result},
                        {"powerOnHours", t.powerOnHours},
                        {"segment", t.segment},
                        {"nsid", t.nsid}};
    // Left out when not valid, because fromJson would take the mere presence of the key as a valid
    // LBA.
    if (t.lbaValid) e["failingLba"] = t.failingLba;
    log.push_back(e);
  }
  j["selfTestLog"] = log;
  nlohmann::json fw = nlohmann::json::object();
  // A negative value means that nothing was set. It is left out, and the section too when none of
  // its values is set, so that the next load falls back to the defaults. The protocol reply below
  // follows the same rule.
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
  if (openFabricsDriver) j["openFabricsDriver"] = true;
  if (!vendorReplies.empty()) {
    nlohmann::json v = nlohmann::json::object();
    // The opcode becomes a one-byte vector and so a key of two digits, C0h as "C0", which is the
    // length fromJson insists on.
    for (const auto& [opcode, r] : vendorReplies)
      v[toHex({opcode})] = {{"data", toHex(r.data)}, {"dw0", r.dw0}, {"sct", r.sct}, {"sc", r.sc}};
    j["vendor"] = v;
  }
  if (failNextSelfTest) j["selfTestFailure"] = {{"segment", failSegment}, {"lba", failLba}, {"result", failResult}};
  return j;
}

// Builds an image as checkFirmwareImage expects it: the mark in bytes 0 to 3, the total length in
// 4 to 7, the revision in 8 to 15, the body from 16 and the hash in the last four bytes. The
// header and hash alone take 20 bytes, hence the minimum, at which the body is empty.
std::vector<uint8_t> makeFirmwareImage(const std::string& revision, size_t size) {
  if (size < 20) size = 20;
  std::vector<uint8_t> img(size, 0);
  std::memcpy(img.data(), "QSFW", 4);
  // Low byte first: a size of 4096 (1000h) is stored as 00 10 00 00. The field has 32 bits, so the
  // size has to fit them.
  for (int i = 0; i < 4; ++i) img[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  // The field is always eight characters: "1.0" gets five blanks behind it, and a longer revision
  // is cut.
  for (size_t i = 0; i < 8; ++i) img[8 + i] = static_cast<uint8_t>(i < revision.size() ? revision[i] : ' ');
  // A body that differs from byte to byte, so that a piece written at the wrong offset shows.
  for (size_t i = 16; i + 4 < size; ++i) img[i] = static_cast<uint8_t>((i * 131u + (i >> 8)) & 0xFF);
  // Comes last because the hash covers the header and the body, everything but its own four bytes.
  const uint32_t h = fnv1a(img.data(), size - 4);
  for (int i = 0; i < 4; ++i) img[size - 4 + i] = static_cast<uint8_t>(h >> (8 * i));
  return img;
}

// Checks an image assembled from downloaded pieces; its revision on success.
bool checkFirmwareImage(const std::vector<uint8_t>& img, std::string& revision) {
  // The size is tested first, so the comparison and the header reads below stay inside the buffer.
  if (img.size() < 20 || std::memcmp(img.data(), "QSFW", 4) != 0) return false;
  uint32_t len = 0;
  // The cast comes before the shift, since a byte promoted to int could overflow into the sign bit
  // when shifted by 24.
  for (int i = 0; i < 4; ++i) len |= uint32_t(img[4 + i]) << (8 * i);
  // The stored length may be below the buffer's size, and what follows it is ignored: with 8192
  // bytes and a length of 4096, the hash is read at 4092 and covers bytes 0 to 4091. The lower
  // limit keeps len - 4 from wrapping.
  if (len < 20 || len > img.size()) return false;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= uint32_t(img[len - 4 + i]) << (8 * i);
  if (stored != fnv1a(img.data(), len - 4)) return false;
  // Reached only when all checks passed, so a rejected image leaves the caller's string as it was.
  // The padding blanks stay in the revision.
  revision.assign(reinterpret_cast<const char*>(img.data() + 8), 8);
  return true;
}

}  // namespace sim
