/*
 * Decodes a minidump held in memory and stops at the first part that does not fit, giving a reason
 * instead of a partial result. The file variant loads the whole file and hands it to the same
 * decoder, which checks the header, then walks the stream directory once: each stream's type is
 * recorded, but only three kinds are decoded. Positions count from the start of the file. Stacks
 * and contexts are copied out, so the result does not depend on the input buffer.
 */
#include "MinidumpReader.h"

#include <fstream>
#include <iterator>

namespace testsupport {

namespace {

class Bytes {
 public:
  explicit Bytes(const std::vector<uint8_t>& b) : b_(b) {}
  // Compares by subtraction because at + n could wrap; the first test keeps size - at from going
  // below zero. With 100 bytes, 20 bytes at 90 fail, since 20 > 10.
  bool has(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  // Little-endian and unchecked: the caller must have tested the range first, and n may be at most
  // 8. Bytes 4D 44 4D 50 give 0x504D444D.
  uint64_t get(uint64_t at, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(b_[at + i]) << (8 * i);
    return v;
  }
  std::vector<uint8_t> slice(uint64_t at, uint64_t n) const {
    return std::vector<uint8_t>(b_.begin() + static_cast<long>(at), b_.begin() + static_cast<long>(at + n));
  }

 private:
  // Borrowed, so the vector must outlive this object.
  const std::vector<uint8_t>& b_;
};

// Stream types and values of the published layout.
constexpr uint32_t kThreadList = 3;
constexpr uint32_t kException = 6;
constexpr uint32_t kSystemInfo = 7;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntry = 12;
constexpr uint32_t kThreadEntry = 48;
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kSystemInfoSize = 56;

std::optional<Minidump> fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return std::nullopt;
}

}  // namespace

// The register fills bytes 0xF8 to 0xFF of an x64 context; a context shorter than 0x100 gives 0.
uint64_t Minidump::rip(const std::vector<uint8_t>& c) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && c.size() >= 0x100; ++i) v |= static_cast<uint64_t>(c[0xF8 + i]) << (8 * i);
  return v;
}

uint64_t Minidump::rsp(const std::vector<uint8_t>& c) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && c.size() >= 0xA0; ++i) v |= static_cast<uint64_t>(c[0x98 + i]) << (8 * i);
  return v;
}

std::optional<Minidump> readMinidump(const std::vector<uint8_t>& bytes, std::string* error) {
  const Bytes b(bytes);
  if (!b.has(0, kHeaderSize)) return fail(error, "shorter than the header");
  if (b.get(0, 4) != 0x504D444D) return fail(error, "no MDMP signature");
  Minidump d;
  d.version = static_cast<uint32_t>(b.get(4, 4));
  if ((d.version & 0xFFFF) != 0xA793) return fail(error, "unknown version");
  d.streamCount = static_cast<uint32_t>(b.get(8, 4));
  const uint64_t directory = b.get(12, 4);
  // The count is widened before multiplying: 0x20000000 entries of 12 bytes would wrap to
  // 0x80000000 in 32 bits and could pass the check.
  if (!b.has(directory, uint64_t{d.streamCount} * kDirectoryEntry)) return fail(error, "directory out of the file");
  for (uint32_t i = 0; i < d.streamCount; ++i) {
    const uint64_t e = directory + uint64_t{i} * kDirectoryEntry;
    const auto type = static_cast<uint32_t>(b.get(e, 4));
    const uint64_t size = b.get(e + 4, 4), rva = b.get(e + 8, 4);
    d.streamTypes.push_back(type);
    // Applies to skipped types too, and lets the branches below read fixed offsets after checking
    // only the stream's size.
    if (!b.has(rva, size)) return fail(error, "stream out of the file");
    if (type == kSystemInfo) {
      if (size < kSystemInfoSize) return fail(error, "short system information");
      d.processorArchitecture = static_cast<uint16_t>(b.get(rva, 2));
      d.platformId = static_cast<uint32_t>(b.get(rva + 20, 4));
    } else if (type == kException) {
      if (size < kExceptionStreamSize) return fail(error, "short exception stream");
      d.hasException = true;
      d.exceptionThreadId = static_cast<uint32_t>(b.get(rva, 4));
      d.exceptionCode = static_cast<uint32_t>(b.get(rva + 8, 4));
      d.exceptionFlags = static_cast<uint32_t>(b.get(rva + 12, 4));
      d.exceptionAddress = b.get(rva + 24, 8);
      // The context's size and position are the last eight bytes of the 168-byte stream.
      const uint64_t cSize = b.get(rva + 160, 4), cRva = b.get(rva + 164, 4);
      if (!b.has(cRva, cSize)) return fail(error, "exception context out of the file");
      d.exceptionContext = b.slice(cRva, cSize);
    } else if (type == kThreadList) {
      if (size < 4) return fail(error, "short thread list");
      const uint64_t count = b.get(rva, 4);
      // Two threads need 4 + 2 * 48 = 100 bytes; a longer stream is accepted.
      if (size < 4 + count * kThreadEntry) return fail(error, "thread list longer than its stream");
      for (uint64_t t = 0; t < count; ++t) {
        const uint64_t at = rva + 4 + t * kThreadEntry;
        MinidumpThread th;
        th.id = static_cast<uint32_t>(b.get(at, 4));
        th.stackStart = b.get(at + 24, 8);
        const uint64_t sSize = b.get(at + 32, 4), sRva = b.get(at + 36, 4);
        const uint64_t cSize = b.get(at + 40, 4), cRva = b.get(at + 44, 4);
        if (!b.has(sRva, sSize) || !b.has(cRva, cSize)) return fail(error, "thread memory out of the file");
        th.stack = b.slice(sRva, sSize);
        th.context = b.slice(cRva, cSize);
        d.threads.push_back(std::move(th));
      }
    }
  }
  return d;
}

std::optional<Minidump> readMinidumpFile(const std::filesystem::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(error, "cannot open " + file.string());
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return readMinidump(bytes, error);
}

}  // namespace testsupport
