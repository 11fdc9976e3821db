// Storage property queries, disk attributes, geometry and layout: what the Windows disk class
// driver answers for every physical drive, whatever its bus.
#include <cstring>
#include <string>

#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "sim/Drive.h"
#include "sim/PartitionTable.h"
#include "transport/Transport.h"
#include "sim/Machine.h"
#include "sim/NvmeController.h"

namespace sim::transport {

namespace {

// Copies the bytes of `v` into the reply at `offset` without looking at the buffer's size, so a
// caller must have compared `r.out.size()` with the last byte it will write before calling this.
template <typename T>
void put(IoRequest& r, size_t offset, const T& v) {
  std::memcpy(r.out.data() + offset, &v, sizeof(T));
}

// Windows answers a query into a buffer that holds at least the descriptor header with as much
// of the descriptor as fits; `Size` tells the caller how much to ask for.
uint32_t answerDescriptor(IoRequest& r, const std::vector<uint8_t>& full) {
  if (r.out.size() < sizeof(STORAGE_DESCRIPTOR_HEADER)) return ERROR_INSUFFICIENT_BUFFER;
  // `returned` counts only the bytes copied, while the `Size` field inside still gives the full
  // length. A 100-byte descriptor asked for with an 8-byte buffer comes back as its first 8 bytes,
  // Version and Size, from which the caller can size a second query.
  const size_t n = std::min(full.size(), r.out.size());
  std::memcpy(r.out.data(), full.data(), n);
  r.returned = static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

// Builds the fixed part followed by zero-terminated texts. Each text offset counts from the start
// of the descriptor, and an empty text adds no bytes and gets offset 0.
std::vector<uint8_t> deviceDescriptor(const DriveSpec& s) {
  // The texts start one byte before `sizeof`, so the copy of the structure at the end must stop at
  // the same byte or it would overwrite the first character. With a fixed part of 39 bytes, a
  // 3-character vendor lies at 39, its zero at 42, and the product starts at 43.
  std::vector<uint8_t> b(sizeof(STORAGE_DEVICE_DESCRIPTOR) - 1, 0);
  auto addText = [&b](const std::string& t) -> DWORD {
    if (t.empty()) return 0;
    const DWORD at = static_cast<DWORD>(b.size());
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
    return at;
  };
  STORAGE_DEVICE_DESCRIPTOR d{};
  d.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
  d.DeviceType = 0;  // direct-access block device
  d.RemovableMedia = s.removable ? 1 : 0;
  d.CommandQueueing = 1;
  d.VendorIdOffset = addText(s.vendor);
  d.ProductIdOffset = addText(s.product);
  d.ProductRevisionOffset = addText(s.revision);
  d.SerialNumberOffset = addText(s.serial);
  d.BusType = static_cast<STORAGE_BUS_TYPE>(s.deviceBusType);
  d.RawPropertiesLength = 0;
  // The size is known only once all four texts are appended, so the structure is filled in
  // separately and copied over the zeroed front last.
  d.Size = static_cast<DWORD>(b.size());
  std::memcpy(b.data(), &d, sizeof(STORAGE_DEVICE_DESCRIPTOR) - 1);
  return b;
}

std::vector<uint8_t> adapterDescriptor(const DriveSpec& s) {
  STORAGE_ADAPTER_DESCRIPTOR a{};
  a.Version = sizeof(a);
  a.Size = sizeof(a);
  a.MaximumTransferLength = s.maxTransferBytes;
  // One page more than the length needs, because a buffer that does not start on a page boundary
  // touches an extra page: 131072 bytes give 32 + 1 = 33.
  a.MaximumPhysicalPages = s.maxTransferBytes / 4096 + 1;
  // The pass-through handlers test a direct buffer's address against this same mask, so a caller
  // that aligns to what is reported here passes their check. A mask of 3 asks for addresses that
  // are multiples of 4.
  a.AlignmentMask = s.alignmentMask;
  a.AdapterUsesPio = 0;
  a.AdapterScansDown = 0;
  a.CommandQueueing = 1;
  a.AcceleratedTransfer = 1;
  a.BusType = static_cast<BYTE>(s.adapterBusType);
  a.BusMajorVersion = 1;
  a.BusMinorVersion = 0;
  a.SrbType = s.srbType;
  a.AddressType = 0;
  std::vector<uint8_t> b(sizeof(a));
  std::memcpy(b.data(), &a, sizeof(a));
  return b;
}

std::vector<uint8_t> trimDescriptor(const DriveSpec& s) {
  DEVICE_TRIM_DESCRIPTOR t{};
  t.Version = sizeof(t);
  t.Size = sizeof(t);
  t.TrimEnabled = s.trimEnabled ? 1 : 0;
  std::vector<uint8_t> b(sizeof(t));
  std::memcpy(b.data(), &t, sizeof(t));
  return b;
}

// Text that does not parse gives the all-zero GUID rather than an error. The parsed bytes are
// copied unchanged, so `parseGuid` has to deliver them in the structure's memory order.
GUID toGuid(const std::string& text) {
  std::array<uint8_t, 16> bytes{};
  GUID g{};
  if (parseGuid(text, bytes)) std::memcpy(&g, bytes.data(), sizeof(g));
  return g;
}

}  // namespace

uint32_t queryProperty(Drive& d, IoRequest& r) {
  // The first 8 bytes hold the property id and the query type. A shorter structure than the full
  // one is accepted, and what the caller left out reads as zero.
  if (r.in.size() < 8) return ERROR_INVALID_PARAMETER;
  STORAGE_PROPERTY_QUERY q{};
  std::memcpy(&q, r.in.data(), std::min(r.in.size(), sizeof(q)));
  r.record.note = "property " + std::to_string(q.PropertyId);
  r.record.command.assign(r.in.begin(), r.in.begin() + 8);
  uint32_t err = 0;
  if (injectedFailure(d, r, q.PropertyId, err)) return err;

  // Handed over before the query type is looked at, so the checks below do not apply to these two
  // ids.
  if (q.PropertyId == StorageAdapterProtocolSpecificProperty || q.PropertyId == StorageDeviceProtocolSpecificProperty)
    return nvmeProtocolQuery(d, r);
  std::vector<uint8_t> full;
  switch (q.PropertyId) {
    case StorageDeviceProperty:
      full = deviceDescriptor(d.spec());
      break;
    case StorageAdapterProperty:
      full = adapterDescriptor(d.spec());
      break;
    case StorageDeviceTrimProperty:
      full = trimDescriptor(d.spec());
      break;
    default:
      return ERROR_NOT_SUPPORTED;
  }
  // Tested after the switch, so asking whether an unknown property exists fails with
  // ERROR_NOT_SUPPORTED, while a known one succeeds without writing any reply bytes.
  if (q.QueryType == PropertyExistsQuery) return ERROR_SUCCESS;
  if (q.QueryType != PropertyStandardQuery) return ERROR_INVALID_PARAMETER;
  return answerDescriptor(r, full);
}

uint32_t diskAttributes(Drive& d, IoRequest& r) {
  uint32_t err = 0;
  // This request has no opcode or property id, so -1 stands in its place when faults are matched.
  if (injectedFailure(d, r, -1, err)) return err;
  if (r.out.size() < sizeof(GET_DISK_ATTRIBUTES)) return ERROR_INSUFFICIENT_BUFFER;
  // Must come before the offline and read-only flags are read, so that the answer shows the
  // refreshed state.
  d.machine().refreshDiskStates();
  GET_DISK_ATTRIBUTES a{};
  a.Version = sizeof(a);
  a.Attributes = (d.spec().offline ? DISK_ATTRIBUTE_OFFLINE : 0) | (d.spec().readOnly ? DISK_ATTRIBUTE_READ_ONLY : 0);
  put(r, 0, a);
  r.returned = sizeof(a);
  return ERROR_SUCCESS;
}

uint32_t driveGeometry(Drive& d, IoRequest& r) {
  uint32_t err = 0;
  if (injectedFailure(d, r, -1, err)) return err;
  // Only the part before `Data` is required and returned; the partition and detection information
  // that may follow is left out.
  constexpr size_t kBase = offsetof(DISK_GEOMETRY_EX, Data);
  if (r.out.size() < kBase) return ERROR_INSUFFICIENT_BUFFER;
  // An NVMe namespace's sectors are the blocks of its LBA format in use, as the disk driver
  // reports them.
  const uint32_t sectorBytes = d.nvme() ? d.nvme()->blockSize() : 512u;
  DISK_GEOMETRY g{};
  g.TracksPerCylinder = 255;
  g.SectorsPerTrack = 63;
  // A drive's "geometry" section may report another sector size (drives that report 0 exist).
  g.BytesPerSector =
      d.spec().sections.value("geometry", nlohmann::json::object()).value("bytesPerSector", sectorBytes);
  // Divides by `sectorBytes`, not by the reported sector size, which may be 0. The result is
  // rounded down: 1000204886016 bytes in 512-byte sectors make 121601 cylinders of 16065 sectors,
  // with a remainder. The exact capacity goes into `DiskSize`.
  g.Cylinders.QuadPart = static_cast<LONGLONG>(d.spec().capacityBytes / sectorBytes / (255 * 63));
  g.MediaType = d.spec().removable ? RemovableMedia : FixedMedia;
  put(r, 0, g);
  LARGE_INTEGER size{};
  size.QuadPart = static_cast<LONGLONG>(d.spec().capacityBytes);
  put(r, offsetof(DISK_GEOMETRY_EX, DiskSize), size);
  r.returned = static_cast<uint32_t>(kBase);
  return ERROR_SUCCESS;
}

uint32_t lengthInfo(Drive& d, IoRequest& r) {
  uint32_t err = 0;
  if (injectedFailure(d, r, -1, err)) return err;
  if (r.out.size() < sizeof(GET_LENGTH_INFORMATION)) return ERROR_INSUFFICIENT_BUFFER;
  GET_LENGTH_INFORMATION info{};
  info.Length.QuadPart = static_cast<LONGLONG>(d.spec().capacityBytes);
  put(r, 0, info);
  r.returned = sizeof(info);
  return ERROR_SUCCESS;
}

uint32_t driveLayout(Drive& d, IoRequest& r) {
  uint32_t err = 0;
  if (injectedFailure(d, r, -1, err)) return err;
  PartitionTable t;
  // An unreadable table is not an error: the caller gets a successful RAW layout with no entries.
  if (!readPartitionTable(d.image().path(), t)) t.style = PartitionTable::Style::Raw;

  // MBR layouts list whole groups of four slots, as Windows does; GPT layouts list each entry.
  size_t count = t.partitions.size();
  // Rounds up to a multiple of four, with four as the minimum: 0 and 3 partitions give 4 entries,
  // 5 give 8.
  if (t.style == PartitionTable::Style::Mbr) count = std::max<size_t>(4, (count + 3) / 4 * 4);
  if (t.style == PartitionTable::Style::Raw) count = 0;
  // Unlike a descriptor query, a layout is never cut to fit: a buffer too small for every entry is
  // refused.
  const size_t need = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + count * sizeof(PARTITION_INFORMATION_EX);
  if (r.out.size() < need) return ERROR_INSUFFICIENT_BUFFER;

  // MBR slots beyond the partitions found are not written below, so this fill is what makes them
  // read as empty entries.
  std::fill(r.out.begin(), r.out.begin() + need, 0);
  DRIVE_LAYOUT_INFORMATION_EX head{};
  head.PartitionCount = static_cast<DWORD>(count);
  if (t.style == PartitionTable::Style::Gpt) {
    head.PartitionStyle = PARTITION_STYLE_GPT;
    head.Gpt.DiskId = toGuid(t.diskId);
    head.Gpt.StartingUsableOffset.QuadPart = static_cast<LONGLONG>(t.firstUsableSector * 512);
    // The last usable sector is included, hence the + 1: sectors 34 to 133 are 100 sectors, or
    // 51200 bytes.
    head.Gpt.UsableLength.QuadPart = static_cast<LONGLONG>((t.lastUsableSector - t.firstUsableSector + 1) * 512);
    head.Gpt.MaxPartitionCount = t.maxPartitions;
  } else if (t.style == PartitionTable::Style::Mbr) {
    head.PartitionStyle = PARTITION_STYLE_MBR;
    // The signature text is read as hexadecimal, so "1A2B" becomes 6699; a missing one becomes 0.
    head.Mbr.Signature = static_cast<DWORD>(std::stoul(t.diskId.empty() ? "0" : t.diskId, nullptr, 16));
  } else {
    head.PartitionStyle = PARTITION_STYLE_RAW;
  }
  // Stops where the entries begin, because a RAW reply may be exactly that long and the
  // structure's built-in first entry would run past it.
  std::memcpy(r.out.data(), &head, offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));

  // The test against `count` keeps a RAW layout, whose count is 0, from writing entries into space
  // that was not checked.
  for (size_t i = 0; i < t.partitions.size() && i < count; ++i) {
    const PartitionEntry& p = t.partitions[i];
    PARTITION_INFORMATION_EX e{};
    e.StartingOffset.QuadPart = static_cast<LONGLONG>(p.startSector * 512);
    e.PartitionLength.QuadPart = static_cast<LONGLONG>(p.sectors * 512);
    e.PartitionNumber = p.number;
    if (t.style == PartitionTable::Style::Gpt) {
      e.PartitionStyle = PARTITION_STYLE_GPT;
      e.Gpt.PartitionType = toGuid(p.typeGuid);
      e.Gpt.PartitionId = toGuid(p.uuid);
      e.Gpt.Attributes = p.gptAttributes;
      // The field holds 36 characters. A shorter name is ended by the zeros already there; one of
      // 36 or more fills the field with no terminator.
      for (size_t c = 0; c < 36 && c < p.name.size(); ++c) e.Gpt.Name[c] = static_cast<char16_t>(p.name[c]);
    } else {
      e.PartitionStyle = PARTITION_STYLE_MBR;
      e.Mbr.PartitionType = p.mbrType;
      e.Mbr.BootIndicator = p.bootable ? 1 : 0;
      e.Mbr.RecognizedPartition = p.mbrType != 0 ? 1 : 0;
      e.Mbr.HiddenSectors = static_cast<DWORD>(p.startSector);
    }
    std::memcpy(
        r.out.data() + offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + i * sizeof(PARTITION_INFORMATION_EX), &e,
        sizeof(e));
  }
  r.returned = static_cast<uint32_t>(need);
  return ERROR_SUCCESS;
}

}  // namespace sim::transport
