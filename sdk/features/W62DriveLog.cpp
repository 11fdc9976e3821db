// The W62 drive-log dump: log pages of the flash, found by their spare words, copied into dated
// folders and files of the process's current folder.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/ExportFrame.h"
#include "api/LibraryState.h"
#include "api/UdvResult.h"
#include "features/ScsiFunction.h"
#include "features/W62Device.h"
#include "features/W62Maintenance.h"
#include "platform/win32.h"
#include "transport/NvmeTunnel.h"

namespace {

constexpr uint32_t kSystemBytes = 4096;
// A page read brings 16896 bytes: 16384 up to kSpareAt and 512 from there on. The first four of
// those 512 are the spare word that the dumps compare.
constexpr uint32_t kPageBytes = 16896;
constexpr uint32_t kSpareAt = 16384;
// 2048 entries of 8 bytes fill the 16384 bytes exactly, so a table without an end marker is still
// read inside its buffer.
constexpr uint32_t kBlockTableBytes = 16384;
constexpr uint32_t kBlockTableEntries = 2048;

constexpr uint32_t kDriveLog = 0xDFAAAAAE;
constexpr uint32_t kDriveLogHigh = 0xDFAAAAC3;
constexpr uint32_t kVthLog = 0xDFAAAAC7;
constexpr uint32_t kRmaLog = 0xDFFF0000;
constexpr uint32_t kMissesPerPlane = 3;

constexpr int kFailed = UDV_ERR_COMMAND_FAILED;
constexpr int kFileFailed = UDV_ERR_OS_VERSION;  // 1: a page file could not be opened or written
constexpr int kLogFileFailed = UDV_ERR_FILE;

// The result is narrowed to 32 bits, so n may be 4 at most without losing bytes.
uint32_t le(const uint8_t* p, int n) {
  return static_cast<uint32_t>(CNvmeAdapter::ReadLittleEndian(p, 0, n));
}

// A FILE closed on every way out.
struct File {
  // Not to be copied: both copies would close the same FILE. close() clears the pointer, so the
  // destructor does nothing after an explicit close.
  FILE* f = nullptr;
  ~File() { close(); }
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
};

// The page command: the 0xC0 parameter record for one flash page, its 16896 bytes in.
int readPage(CNvmeAdapter& a, uint8_t drive, uint8_t sf, HANDLE handle, uint32_t ldpc, uint32_t page, uint32_t block,
             uint32_t ce, std::vector<uint8_t>& out) {
  // The length goes out in four-byte units, 16896 / 4 = 4224. The LDPC mode is split: its low byte
  // stands at 183 and the value shifted right by 4 at 208, so mode 12 gives 12 and 0. The CE
  // number must fit one byte.
  uint8_t r[224] = {};
  r[128] = 0xD2;
  const uint32_t dwords = kPageBytes / 4;
  std::memcpy(&r[168], &dwords, 4);
  r[174] = 1;
  r[179] = 0xC0;
  r[180] = 2;
  r[183] = static_cast<uint8_t>(ldpc);
  std::memcpy(&r[196], &page, 4);
  std::memcpy(&r[200], &block, 4);
  r[206] = static_cast<uint8_t>(ce);
  const uint32_t high = ldpc >> 4;
  std::memcpy(&r[208], &high, 4);
  // The caller reuses one buffer for many pages; refilling it with zeros keeps bytes of the
  // previous page out of this one.
  out.assign(kPageBytes, 0);
  return a.SendC0(drive, r, kPageBytes, out.data(), sf, handle) == 0 ? 0 : kFailed;
}

// 0, or 1 after its line when the page file cannot be opened or fully written.
int writePageFile(const std::string& name, const std::vector<uint8_t>& page) {
  // close() drops the result of fclose, so the fflush before the return is what brings a late
  // write error to light.
  File file;
  file.f = std::fopen(name.c_str(), "wb");
  if (!file.f) {
    std::printf("Unable to open file\n");
    return kFileFailed;
  }
  // A page file cut short (a full disk) fails the dump; which file it was goes to the standard
  // error beside the printed line.
  if (std::fwrite(page.data(), 1, page.size(), file.f) < page.size() || std::fflush(file.f) != 0) {
    // Saved at once, because the printf below may change errno.
    const int error = errno;
    std::printf("Error writing to file\n");
    std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(error));
    return kFileFailed;
  }
  return 0;
}

// The attribute lets the compiler check the arguments against the pattern. It stands on a separate
// declaration because GCC refuses it after the parameter list of a definition.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // Text beyond 511 characters is cut, and the buffer stays terminated.
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

// Creates a folder of the current folder: 0 when made, 1 when it existed, -1 (reported on
// standard error) when it could not be made.
int makeFolder(const std::string& name) {
  if (_mkdir(name.c_str()) == 0) {
    std::printf("success to create folder: %s\n", name.c_str());
    return 0;
  }
  // An existing folder is a normal case for scanAll, which asks for the same RMA folder again for
  // each matching page of a plane.
  if (errno == EEXIST) return 1;
  std::perror("fail to create folder.");
  return -1;
}

// Counts taken from the system page. `ces` covers all channels together, which is why the scan
// divides it by `channels`; `divisor` reduces the pages of a block to the page slots that are
// read.
struct Geometry {
  uint32_t ldpc, divisor, pagesPerBlock, blocksPerCe, planes, dies, channels, ces, firstLdpc;
};

// The highest offset used is 2612, so the page must be read in full before this. The page and
// block counts are two bytes each, low byte first: 0x00, 0x08 gives 2048.
Geometry geometryOf(const std::vector<uint8_t>& s) {
  Geometry g;
  g.ldpc = s[2612];
  g.divisor = s[6];
  g.pagesPerBlock = le(&s[8], 2);
  g.blocksPerCe = le(&s[10], 2);
  g.planes = s[15];
  g.dies = s[14];
  g.channels = s[1];
  g.ces = s[0];
  g.firstLdpc = s[798];
  return g;
}

// Called before the zero checks in W62_DumpDriveLog, so a geometry that is refused still shows its
// values.
void printGeometry(const Geometry& g, const std::vector<uint8_t>& s) {
  std::printf("LDPC_ECC_Mode %d\n", static_cast<int>(g.ldpc));
  std::printf("btSupportpSLCFW %d\n", static_cast<int>(g.divisor));
  std::printf("uwPageNumPerBlock %d\n", static_cast<int>(g.pagesPerBlock));
  std::printf("ubFlashType %d\n", static_cast<int>(g.divisor));
  std::printf("W62_readSysInfoPage[10] %d\n", s[10]);
  std::printf("W62_readSysInfoPage[11] %d\n", s[11]);
  std::printf("uwPhyBlockNumPerCE %d\n", static_cast<int>(g.blocksPerCe));
  std::printf("ubPlaneNumSupport %d\n", static_cast<int>(g.planes));
  std::printf("ubDieNumPerCE %d\n", static_cast<int>(g.dies));
  std::printf("ubCH_num %d\n", static_cast<int>(g.channels));
  std::printf("ubCE_num %d\n", static_cast<int>(g.ces));
}

// Indexed by the sub-type, which W62_DumpDriveLog limits to 0-2. The order has to match the
// sub-type tests in scanAll.
const char* const kFolderSuffix[] = {"driveLog", "vthLog", "rmaLog"};

std::string slcOrTlc(const std::string& base, const std::vector<uint8_t>& page) {
  return base + (page[8] == 1 ? "_SLC.bin" : "_TLC.bin");
}

// Holds references and a borrowed log FILE, so it must not outlive the flow body that builds it.
// The braces there fill the members in this order.
struct Dump {
  uint8_t drive;
  uint8_t sf;
  uint32_t subType;
  CNvmeAdapter& a;
  const Geometry& g;
  const std::string& folder;
  FILE* log;

  // Every page slot of every block, by plane, until three pages of a plane are not the
  // sub-type's.
  int scanAll(HANDLE handle) {
    // Blocks of one plane of one die: 2048 blocks per CE with 2 planes and 2 dies give 512. The
    // block count was read from two bytes, so the cast loses nothing.
    const uint16_t perGroup = static_cast<uint16_t>(g.blocksPerCe / g.planes / g.dies);
    const uint32_t blockBits = CNvmeAdapter::CeilLog2(perGroup);
    const uint32_t planeBits = CNvmeAdapter::CeilLog2(g.planes);
    const uint32_t pages = g.pagesPerBlock / g.divisor;
    std::vector<uint8_t> page;
    // The block number is the outermost loop, so the same block is visited on every channel, CE,
    // die and plane before the next one. `k` counts the CEs inside one channel.
    for (uint32_t b = 0; b < perGroup; ++b)
      for (uint32_t ch = 0; ch < g.channels; ++ch)
        for (uint32_t k = 0; k < g.ces / g.channels; ++k)
          for (uint32_t die = 0; die < g.dies; ++die)
            for (uint32_t plane = 0; plane < g.planes; ++plane) {
              // Starts again for each plane, but a matching page does not reset it. With page 0
              // matching, 1 missing, 2 matching, and 3 and 4 missing, the plane ends after page 4.
              uint32_t misses = 0;
              for (uint32_t p = 0; p < pages; ++p) {
                // Page 0 of an RMA scan is read with its own LDPC mode from the system page; the
                // other reads use the general one.
                const uint32_t ldpc = subType == 2 && p == 0 ? g.firstLdpc : g.ldpc;
                // Die, block and plane are packed from the high bits down. With 9 block bits and 1
                // plane bit, die 1, block 3 and plane 1 give ((512 + 3) << 1) + 1 = 1031.
                const uint32_t address = (((die << blockBits) + b) << planeBits) + plane;
                // The CE number across all channels: with 4 channels, channel 1 and k 2 give 9.
                // The log and the file names show k instead.
                const uint32_t ce = (ch + g.channels * k) & 0xFF;
                // One failed read ends the whole dump; the files written so far stay.
                if (const int r = readPage(a, drive, sf, handle, ldpc, p, address, ce, page)) return r;
                const uint32_t spare = le(&page[kSpareAt], 4);
                // Written for each page that was read, matching or not, so the log also shows
                // where a plane was given up.
                std::fprintf(log, "Blk: %d CE: %d CH: %d Die: %d Plane: %d Page: %d Spare: 0x%x\n", int(b), int(k),
                             int(ch), int(die), int(plane), int(p), spare);
                const std::string place = format("Blk%d_CE%d_CH%d_Die%d_Plane%d_Page%d", int(b), int(k), int(ch),
                                                 int(die), int(plane), int(p));
                int r = 0;
                // The spare word and the sub-type must both fit: a page of another log kind counts
                // as a miss too.
                if ((spare == kDriveLog || spare == kDriveLogHigh) && subType == 0) {
                  r = writePageFile(folder + "/" + place + ".bin", page);
                } else if (spare == kVthLog && subType == 1) {
                  r = writePageFile(slcOrTlc(folder + "/" + place, page), page);
                } else if (spare == kRmaLog && subType == 2) {
                  const std::string rma = format("Dump_RMALOG_Blk%d_CE%d_CH%d_Die%d_Plane%d", int(b), int(k), int(ch),
                                                 int(die), int(plane));
                  // This folder lies in the current folder, not in the dated one, and carries no
                  // time. A later run that finds the same plane writes into it again and replaces
                  // files of the same name.
                  const int made = makeFolder(rma);
                  if (made < 0) return kLogFileFailed;
                  if (made == 1) std::printf("folder already exists: %s\n", rma.c_str());
                  r = writePageFile(slcOrTlc(rma + "/" + place, page), page);
                } else if (++misses == kMissesPerPlane) {
                  break;
                }
                if (r) return r;
              }
            }
    return 0;
  }

  // The pages of the blocks the drive lists as log blocks.
  int listedBlocks() {
    std::vector<uint8_t> table(kBlockTableBytes, 0);
    if (a.Read8120(drive, table.data(), kBlockTableBytes, sf) != 0) return kFailed;
    const uint32_t pages = g.pagesPerBlock / g.divisor;
    std::vector<uint8_t> page;
    for (uint32_t i = 0; i < kBlockTableEntries; ++i) {
      const uint32_t ce = le(&table[8 * i], 4), block = le(&table[8 * i + 4], 4);
      // Either marker ends the list; the entries after it are not looked at.
      if (ce == 0xFFFFFFFF || block == 0x0FFFFFFF) break;
      for (uint32_t p = 0; p < pages; ++p) {
        // This dump takes no volume lock, so there is no locked handle to pass.
        if (const int r = readPage(a, drive, sf, INVALID_HANDLE_VALUE, g.ldpc, p, block, ce & 0xFF, page)) return r;
        const uint32_t spare = le(&page[kSpareAt], 4);
        // Other pages are skipped without counting, so a listed block is read to its last page
        // slot, unlike in scanAll.
        if (spare != kDriveLog && spare != kDriveLogHigh) continue;
        std::printf("SPARE_LCA_DRIVE_LOG or SPARE_LCA_DRIVE_LOG_HIGH_PRIORITY\n");
        const std::string name = folder + format("/BLK%d_CE%d_Page%d.bin", int(block), int(ce), int(p));
        std::printf("%s\n", name.c_str());
        File file;
        file.f = std::fopen(name.c_str(), "wb");
        if (!file.f) {
          std::printf("Unable to open file\n");
          return kFileFailed;
        }
        // A short write is shown and the dump goes on.
        if (std::fwrite(page.data(), 1, page.size(), file.f) < page.size()) std::printf("Error writing to file\n");
      }
    }
    return 0;
  }
};

}  // namespace

// Dump type 1 copies the blocks the drive lists and type 2 scans the whole flash. Both numbers are
// checked before the flow starts, so a wrong one sends no command.
int W62_DumpDriveLog(uint8_t drive, uint32_t dumpType, uint32_t subType) {
  if (!sdk::state().indexMode && !sdk::IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  if ((dumpType != 1 && dumpType != 2) || subType > 2) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction& f, DeviceRecord& record, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> system(kSystemBytes, 0);
    if (a.Read80(drive, system.data(), kSystemBytes, sf) != 0) return kFailed;
    const Geometry g = geometryOf(system);
    printGeometry(g, system);
    // The loops divide by these counts.
    if (g.divisor == 0) return kFailed;
    // Asked of the scan alone: the listed dump divides only by the divisor.
    if (dumpType == 2 && (g.planes == 0 || g.dies == 0 || g.channels == 0)) return kFailed;

    const std::time_t now = static_cast<std::time_t>(CurrentTime(nullptr));
    std::tm t = {};
#ifdef _WIN32
    // Microsoft's localtime_s takes the result first, the reverse of localtime_r.
    localtime_s(&t, &now);
#else
    localtime_r(&now, &t);
#endif
    const std::string folder = format("%04d%02d%02d_%02d%02d%02d_%s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                      t.tm_hour, t.tm_min, t.tm_sec, kFolderSuffix[subType]);
    // The dump goes on without its folder: the page files then fail to open.
    if (_mkdir(folder.c_str()) == 0)
      std::printf("success to create folder: %s\n", folder.c_str());
    else
      std::perror("fail to create folder.");
    // The log lies beside the folder, not in it, so it can open even when the folder could not be
    // made. Only the scan writes lines to it; after a listed dump it is empty.
    File log;
    log.f = std::fopen((folder + ".log").c_str(), "w");
    if (!log.f) {
      std::printf("can not open the file\n");
      return kLogFileFailed;
    }
    Dump dump{drive, sf, subType, a, g, folder, log.f};
    if (dumpType == 1) return dump.listedBlocks();
    // Declared in the body so that the destructor releases the volume after the scan, on failure
    // as well.
    w62detail::VolumeLock lock;
    if (const int r = lock.take(f, record)) return r;
    return dump.scanAll(lock.handle);
  });
}
