// The run frame of the Hynix and YMTC leaves: erase, and the page-program runs whose pages each
// leaf names.
#include <string>
#include <vector>

#include "NewSQLCmd.h"
#include "SqlLeafRun.h"
#include "UFWCheck.h"
#include "UFWSCSICmd.h"

template <class Maker>
void MakerLeafSQLCmd<Maker>::LogOperation(const char* operation) {
  if (this->_scsi) this->_scsi->Log(1, "%s:\n", (std::string(_name) + "::" + operation).c_str());
}

template <class Maker>
uint32_t MakerLeafSQLCmd<Maker>::Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) {
  return this->BlockErase(ce, block, d1 ? 1 : 0, planes, this->_erasePrefix, static_cast<int8_t>(this->_eraseWaitMode),
                          this->_sixAddress);
}

template <class Maker>
uint32_t MakerLeafSQLCmd<Maker>::PlaneEraseD1(uint8_t ce, uint32_t block, uint8_t planes) {
  LogOperation("PlaneEraseD1");
  return Erase(true, ce, block, planes);
}

template <class Maker>
uint32_t MakerLeafSQLCmd<Maker>::PlaneErase(uint8_t ce, uint32_t block, uint8_t planes) {
  LogOperation("PlaneErase");
  return Erase(false, ce, block, planes);
}

template <class Maker>
uint32_t MakerLeafSQLCmd<Maker>::DumpWriteD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                                             uint32_t pageLength, uint8_t planes, int8_t cache) {
  return Write("DumpWriteD1", true, false, ce, block, first, count, data, static_cast<int32_t>(pageLength), 2, planes,
               cache);
}

template <class Maker>
uint32_t MakerLeafSQLCmd<Maker>::DumpWrite(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                                           uint32_t pageLength, uint8_t planes, int8_t cache) {
  return Write("DumpWrite", false, false, ce, block, first, count, data, static_cast<int32_t>(pageLength), 2, planes,
               cache);
}

template <class Maker>
uint32_t MakerLeafSQLCmd<Maker>::GroupWriteD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                                              int32_t pageLength, uint8_t pattern, uint8_t planes, int8_t cache) {
  return Write("GroupWriteD1", true, true, ce, block, first, count, data, pageLength, pattern, planes, cache);
}

template <class Maker>
uint32_t MakerLeafSQLCmd<Maker>::GroupWrite(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                                            int32_t pageLength, uint8_t pattern, uint8_t planes, int8_t cache) {
  return Write("GroupWrite", false, true, ce, block, first, count, data, pageLength, pattern, planes, cache);
}

template <class Maker>
uint32_t MakerLeafSQLCmd<Maker>::Write(const char* operation, bool d1, bool group, uint8_t ce, uint32_t block,
                                       uint32_t first, uint32_t count, uint8_t* data, int32_t pageLength,
                                       uint8_t pattern, uint8_t planes, int8_t cache) {
  LogOperation(operation);
  if (pageLength < 0 || !Writable(d1)) return 1;
  const uint32_t bound = Bound(d1);
  // A run that starts past the block has no pages, rather than a count that wraps.
  if (first >= bound) return 0;
  if (count == 0 || uint64_t(first) + count > bound) count = bound - first;
  if (group) sqlscript::fillPattern(data, pageLength, pattern, d1);
  const bool stamped = group && (pattern == 0 || pattern == 1);
  const size_t length = static_cast<size_t>(pageLength);

  std::vector<Program> programs;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = first + i;
    // The last flag ends a cached sequence; a dump run over the whole block ends with it too.
    uint8_t last;
    if (group)
      last = cache && i == count - 1;
    else
      last = (cache && i == count - 1 && count > 1) || i == bound - 1;
    programs.clear();
    Programs(d1, group, v, i, programs);
    for (const Program& g : programs) {
      for (uint32_t p = 0; p < planes; ++p) {
        if (stamped) sqlscript::stampPattern(data, pageLength, block, v);
        uint8_t* source = !group || pattern == 2 ? data + size_t(g.slot) * length : data;
        const uint32_t r =
            this->PageProgram(ce, block + p, g.page, group ? 1 : 0, g.slc, source, static_cast<uint32_t>(pageLength),
                              planes, g.type, static_cast<uint8_t>(cache), last, 1, this->_sixAddress);
        if (r) return r;
      }
    }
  }
  return 0;
}

template class MakerLeafSQLCmd<HynixSQLCmd>;
template class MakerLeafSQLCmd<YMTCSQLCmd>;

uint32_t HynixLeafSQLCmd::Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) {
  // No planes: the block alone.
  return MakerLeafSQLCmd::Erase(d1, ce, block, planes ? planes : 1);
}

uint32_t YmtcLeafSQLCmd::Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) {
  // Without a plane the erase would confirm no setup at all.
  if (!UFW_CHECK(planes != 0)) return 1;
  return MakerLeafSQLCmd::Erase(d1, ce, block, planes);
}
