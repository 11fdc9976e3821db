/*
 * Carries a crash description between processes and turns it into a minidump. encodeDumpRequest
 * flattens a DumpRequest into a little-endian frame, decodeDumpRequest checks and rebuilds it, and
 * writeMinidump lays out a file with system information, one exception and one thread. Encoder and
 * decoder must name the same fields in the same order and widths, as the frame carries no field
 * tags. The dump is written front to back, with sizes and offsets patched in once the parts they
 * describe have been placed.
 */
#include "sim/Minidump.h"

#include <cstring>

namespace sim {

namespace {

class Out {
 public:
  // Also serves as the position: at() is its size, so offsets count from the start of the output.
  std::vector<uint8_t> bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void align(size_t to) {
    while (bytes.size() % to) bytes.push_back(0);
  }
  uint32_t at() const { return static_cast<uint32_t>(bytes.size()); }
  // Overwrites four bytes already written; the place must have been reserved with u32(0) before.
  void patch32(size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  void put(uint64_t v, int n) {
    // Lowest byte first whatever the host's order: 0x1234 in two bytes becomes 34 12.
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

// Reads a frame with a sticky error: after the first read past the end ok stays false and later
// reads give zero or nothing, so a caller can read several fields and test once. It keeps a
// reference, so the vector must outlive it.
class In {
 public:
  explicit In(const std::vector<uint8_t>& b) : b_(b) {}
  bool ok = true;
  uint64_t get(int n) {
    if (!ok || pos_ + n > b_.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    // Compared by subtraction because pos_ + n could wrap for a huge n; pos_ does not pass the
    // size, so the difference cannot.
    if (!ok || n > b_.size() - pos_) {
      ok = false;
      return {};
    }
    std::vector<uint8_t> v(b_.begin() + static_cast<long>(pos_), b_.begin() + static_cast<long>(pos_ + n));
    pos_ += n;
    return v;
  }
  std::string text(size_t limit) {
    const auto n = get(4);
    // An excessive length marks the whole frame bad before anything is allocated for it.
    if (n > limit) ok = false;
    const auto v = bytes(ok ? n : 0);
    return std::string(v.begin(), v.end());
  }
  bool atEnd() const { return pos_ == b_.size(); }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

constexpr uint32_t kFrameMagic = 0x51524451;  // "QDRQ"
// Bounds the annotation count that a frame may announce to decodeDumpRequest.
constexpr size_t kMaxAnnotations = 4096;

// Documented values of the minidump layout.
constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformWin32Nt = 2;

}  // namespace

std::vector<uint8_t> encodeDumpRequest(const DumpRequest& r) {
  Out o;
  o.u32(kFrameMagic);
  o.u32(r.exceptionCode);
  o.u32(r.exceptionFlags);
  o.u64(r.exceptionAddress);
  o.u32(r.threadId);
  o.u32(r.processId);
  o.u8(r.withoutCrash ? 1 : 0);
  o.u32(static_cast<uint32_t>(r.context.size()));
  o.raw(r.context.data(), r.context.size());
  o.u64(r.stackStart);
  o.u32(static_cast<uint32_t>(r.stack.size()));
  o.raw(r.stack.data(), r.stack.size());
  o.u32(static_cast<uint32_t>(r.simpleAnnotations.size()));
  for (const auto& [k, v] : r.simpleAnnotations) {
    o.text(k);
    o.text(v);
  }
  return o.bytes;
}

// On false, r may already hold some of the frame's fields. The sizes are checked against their
// limits before the bytes are taken.
bool decodeDumpRequest(const std::vector<uint8_t>& frame, DumpRequest& r) {
  In in(frame);
  if (in.get(4) != kFrameMagic) return false;
  r.exceptionCode = static_cast<uint32_t>(in.get(4));
  r.exceptionFlags = static_cast<uint32_t>(in.get(4));
  r.exceptionAddress = in.get(8);
  r.threadId = static_cast<uint32_t>(in.get(4));
  r.processId = static_cast<uint32_t>(in.get(4));
  r.withoutCrash = in.get(1) != 0;
  const auto contextSize = in.get(4);
  if (contextSize != kDumpContextSize) return false;
  r.context = in.bytes(contextSize);
  r.stackStart = in.get(8);
  const auto stackSize = in.get(4);
  if (stackSize > kDumpStackLimit) return false;
  r.stack = in.bytes(stackSize);
  const auto count = in.get(4);
  if (count > kMaxAnnotations) return false;
  r.simpleAnnotations.clear();
  // Stops at the first failed read, so a large count in a short frame does not keep the loop
  // going. A repeated key keeps its last value.
  for (uint64_t i = 0; i < count && in.ok; ++i) {
    std::string k = in.text(4096);
    std::string v = in.text(4096);
    r.simpleAnnotations[k] = v;
  }
  // Bytes left over after the last annotation make the frame invalid too.
  return in.ok && in.atEnd();
}

std::vector<uint8_t> writeMinidump(const DumpRequest& r, uint32_t timeDateStamp) {
  Out o;
  // Header.
  o.u32(kSignature);
  o.u32(kVersion);
  o.u32(3);   // streams
  o.u32(32);  // directory right after the header
  o.u32(0);   // checksum
  o.u32(timeDateStamp);
  o.u64(0);  // flags: a normal dump
  // Stream directory: type, size, offset; offsets filled in as the streams are placed.
  const size_t directory = o.at();
  // This order fixes the index that place() takes: 0 system information, 1 exception, 2 threads.
  for (uint32_t type : {kSystemInfoStream, kExceptionStream, kThreadListStream}) {
    o.u32(type);
    o.u32(0);
    o.u32(0);
  }
  // Call it right after the stream's last byte, since the size runs from start to the present end.
  // The system information starts at 72 and takes 56 bytes, so place(0, 72) writes 56 at offset 36
  // and 72 at offset 40.
  auto place = [&](int index, uint32_t start) {
    o.patch32(directory + 12 * index + 4, o.at() - start);
    o.patch32(directory + 12 * index + 8, start);
  };

  // System information: 64-bit x86 on Windows 10.
  o.align(8);
  const uint32_t systemInfo = o.at();
  o.u16(kArchitectureAmd64);
  o.u16(6);  // processor level
  o.u16(0);  // revision
  o.u8(1);   // processors
  o.u8(1);   // a workstation
  o.u32(10);
  o.u32(0);
  o.u32(19045);
  o.u32(kPlatformWin32Nt);
  const size_t csdVersionRva = o.at();
  o.u32(0);
  o.u16(0);  // suite mask
  o.u16(0);
  for (int i = 0; i < 24; ++i) o.u8(0);  // processor identification
  place(0, systemInfo);
  // The service-pack text it points to: an empty counted UTF-16 string.
  o.align(4);
  o.patch32(csdVersionRva, o.at());
  // Zero bytes of text, followed by the terminating 16-bit zero.
  o.u32(0);
  o.u16(0);

  // Exception stream; its context location is filled in once the context is placed.
  o.align(8);
  const uint32_t exception = o.at();
  o.u32(r.threadId);
  o.u32(0);  // alignment
  o.u32(r.exceptionCode);
  o.u32(r.exceptionFlags);
  o.u64(0);  // no nested record
  o.u64(r.exceptionAddress);
  o.u32(0);  // parameters
  o.u32(0);
  for (int i = 0; i < 15; ++i) o.u64(0);
  const size_t exceptionContext = o.at();
  o.u32(0);
  o.u32(0);
  place(1, exception);

  // Thread list with the one thread.
  o.align(8);
  const uint32_t threads = o.at();
  o.u32(1);
  o.u32(r.threadId);
  o.u32(0);  // suspend count
  o.u32(0);  // priority class
  o.u32(0);  // priority
  o.u64(0);  // environment block
  o.u64(r.stackStart);
  const size_t stackLocation = o.at();
  o.u32(0);
  o.u32(0);
  const size_t threadContext = o.at();
  o.u32(0);
  o.u32(0);
  place(2, threads);

  o.align(16);
  const uint32_t context = o.at();
  o.raw(r.context.data(), r.context.size());
  // The exception and the thread share one copy of the context: both locations get the same size
  // and offset.
  for (size_t at : {exceptionContext, threadContext}) {
    o.patch32(at, static_cast<uint32_t>(r.context.size()));
    o.patch32(at + 4, context);
  }
  o.align(16);
  const uint32_t stack = o.at();
  o.raw(r.stack.data(), r.stack.size());
  o.patch32(stackLocation, static_cast<uint32_t>(r.stack.size()));
  o.patch32(stackLocation + 4, stack);
  return o.bytes;
}

}  // namespace sim
