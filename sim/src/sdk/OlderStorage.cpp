// The older family's storage commands besides the page and password commands: the hidden area
// (06 0C size, 06 0A read with "VR", 06 0B write with "VW"), the vendor sector read FF 06 01 to the
// LUN its block names, the chunk write 06 02 to the LUN it is sent to, and the LUN parameter pair
// (06 01 b a ... 56 4C sets byte b of three to a; 06 01 05 ... 56 4C reads the three bytes).
//
// The hidden area is flash no LUN shows: a store of its own per device ("hidden-<drive>.img" in the
// state folder, <drive> the device's controller LUN), "hiddenSectors" (section) sectors long, read
// as zero until written. The three parameter bytes are kept as "lunParameters" (hexadecimal).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk/SdkDevice.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"

namespace sim::transport {

namespace {

using sdkdev::fail;
using sdkdev::reply;

constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kMediumError = 0x03;
constexpr uint8_t kDataProtect = 0x07;
constexpr uint8_t kMarkerV = 0x56;
constexpr uint8_t kMarkerRead = 0x52;   // 'R'
constexpr uint8_t kMarkerWrite = 0x57;  // 'W'
constexpr uint8_t kMarkerL = 0x4C;
constexpr uint8_t kMarkerS = 0x53;
constexpr size_t kSector = 512;
constexpr size_t kParameterBytes = 3;

uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t le32(const uint8_t* p) {
  return p[0] | (uint64_t(p[1]) << 8) | (uint64_t(p[2]) << 16) | (uint64_t(p[3]) << 24);
}

uint32_t lunNumberOf(Drive& d) {
  const auto& sections = d.spec().sections;
  const auto it = sections.find("sdk");
  if (it == sections.end() || !it->is_object()) return 0;
  return jsonField(*it, "lun", 0u);
}

// The device's controller LUN: its lowest LUN.
Drive& controllerOf(Drive& d) {
  Drive* best = &d;
  for (Drive* o : sdkdev::lunsOf(d))
    if (std::make_pair(lunNumberOf(*o), o->number()) < std::make_pair(lunNumberOf(*best), best->number())) best = o;
  return *best;
}

// The hidden store, sized as the section says now.
class HiddenStore {
 public:
  HiddenStore(Drive& d, uint64_t sectors) {
    const auto path = d.machine().stateDir() / ("hidden-" + std::to_string(controllerOf(d).number()) + ".img");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(sectors * kSector)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HiddenStore() {
    if (fd_ >= 0) ::close(fd_);
  }
  HiddenStore(const HiddenStore&) = delete;
  HiddenStore& operator=(const HiddenStore&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool read(uint64_t lba, uint8_t* out, size_t bytes) const {
    return ::pread(fd_, out, bytes, static_cast<off_t>(lba * kSector)) == static_cast<ssize_t>(bytes);
  }
  bool write(uint64_t lba, const uint8_t* in, size_t bytes) const {
    return ::pwrite(fd_, in, bytes, static_cast<off_t>(lba * kSector)) == static_cast<ssize_t>(bytes);
  }

 private:
  int fd_ = -1;
};

uint64_t hiddenSectors(const nlohmann::json& s) {
  return jsonField(s, "hiddenSectors", uint64_t{0});
}

void hiddenSize(const nlohmann::json& s, ScsiExchange& x) {
  x.note = "06 0C hidden size";
  if (x.direction != ScsiExchange::Direction::In) return fail(x, kIllegalRequest, 0x24);
  const uint64_t n = std::min<uint64_t>(hiddenSectors(s), 0xFFFFFFFFull);
  reply(x, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)});
}

void hiddenTransfer(Drive& d, const nlohmann::json& s, ScsiExchange& x, bool write) {
  x.note = write ? "06 0B hidden write" : "06 0A hidden read";
  const uint64_t lba = be(&x.cdb[2], 4);
  const uint64_t count = be(&x.cdb[7], 2);
  const auto wanted = write ? ScsiExchange::Direction::Out : ScsiExchange::Direction::In;
  if (x.cdb[9] != kMarkerV || x.cdb[10] != (write ? kMarkerWrite : kMarkerRead)) return fail(x, kIllegalRequest, 0x24);
  if (count * kSector != x.data.size() || (count && x.direction != wanted)) return fail(x, kIllegalRequest, 0x24);
  const uint64_t size = hiddenSectors(s);
  if (lba > size || count > size - lba) return fail(x, kIllegalRequest, 0x21);
  if (count == 0) return;
  HiddenStore store(d, size);
  const bool done = store.ok() && (write ? store.write(lba, x.data.data(), x.data.size())
                                         : store.read(lba, x.data.data(), x.data.size()));
  if (!done) return fail(x, kMediumError, write ? 0x0C : 0x11);
  x.transferred = static_cast<uint32_t>(x.data.size());
}

// FF 06 01 lun L0..L3: one sector of the LUN the block names.
void vendorSectorRead(Drive& d, ScsiExchange& x) {
  x.note = "FF 06 01 sector read";
  Drive* target = sdkdev::lunNumbered(d, x.cdb[3]);
  if (!target) return fail(x, kIllegalRequest, 0x25);
  if (x.direction != ScsiExchange::Direction::In || x.data.size() != kSector) return fail(x, kIllegalRequest, 0x24);
  const uint64_t lba = le32(&x.cdb[4]);
  if (lba >= target->image().size() / kSector) return fail(x, kIllegalRequest, 0x21);
  if (target->faults().ioErrorAt(lba * kSector, kSector) ||
      !target->image().read(lba * kSector, x.data.data(), kSector))
    return fail(x, kMediumError, 0x11);
  x.transferred = kSector;
}

// 06 02 L3..L0 00 C1 C0 53: `count` sectors to this LUN.
void chunkWrite(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  x.note = "06 02 sector write";
  const uint64_t lba = be(&x.cdb[2], 4);
  const uint64_t count = be(&x.cdb[7], 2);
  if (x.cdb[9] != kMarkerS || count * kSector != x.data.size() ||
      (count && x.direction != ScsiExchange::Direction::Out))
    return fail(x, kIllegalRequest, 0x24);
  const uint64_t total = d.image().size() / kSector;
  if (lba > total || count > total - lba) return fail(x, kIllegalRequest, 0x21);
  if (count == 0) return;
  if (d.spec().readOnly || sdkdev::lunWriteProtected(d, s)) return fail(x, kDataProtect, 0x27);
  if (d.faults().ioErrorAt(lba * kSector, x.data.size()) ||
      !d.image().write(lba * kSector, x.data.data(), x.data.size()))
    return fail(x, kMediumError, 0x0C);
  x.transferred = static_cast<uint32_t>(x.data.size());
}

std::vector<uint8_t> parameters(const nlohmann::json& s) {
  std::vector<uint8_t> p(kParameterBytes, 0);
  const std::string kept = jsonField(s, "lunParameters", std::string());
  if (kept.size() == 2 * kParameterBytes) p = sdkdev::fromHex(kept);
  return p;
}

void lunParameters(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  if (x.cdb[2] == 0x05) {
    x.note = "06 01 05 LUN parameters";
    if (x.direction != ScsiExchange::Direction::In) return fail(x, kIllegalRequest, 0x24);
    std::vector<uint8_t> b(kSector, 0);
    const std::vector<uint8_t> p = parameters(s);
    std::copy(p.begin(), p.end(), b.begin());
    return reply(x, b);
  }
  x.note = "06 01 set LUN parameter";
  const uint8_t which = x.cdb[2];
  const uint8_t value = x.cdb[3];
  if (which >= kParameterBytes || value > 3 || !x.data.empty()) return fail(x, kIllegalRequest, 0x24);
  std::vector<uint8_t> p = parameters(s);
  p[which] = value;
  sdkdev::storeSection(d, "lunParameters", sdkdev::toHex(p.data(), p.size()));
}

}  // namespace

bool olderStorageCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  if (jsonField(s, "family", std::string("older")) != "older") return false;
  const auto& c = x.cdb;
  if (c[0] == 0xFF && c[1] == 0x06 && c[2] == 0x01) {
    vendorSectorRead(d, x);
    return true;
  }
  if (c[0] != 0x06) return false;
  switch (c[1]) {
    case 0x0C:
      hiddenSize(s, x);
      return true;
    case 0x0A:
    case 0x0B:
      hiddenTransfer(d, s, x, c[1] == 0x0B);
      return true;
    case 0x02:
      chunkWrite(d, s, x);
      return true;
    case 0x01:
      if (c[9] != kMarkerV || c[10] != kMarkerL) return false;
      lunParameters(d, s, x);
      return true;
    default:
      return false;
  }
}

}  // namespace sim::transport
