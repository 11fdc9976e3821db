// The YMTC program script; its erase and read are the Micron family's, after the plane check.
#include "NewSQLCmd.h"
#include "UFWCheck.h"

// Accepts a single plane on any flash and several planes only where ED3() is set: planes 2 with
// ED3() false reports the failure. It returns nothing, so a caller cannot branch on the outcome.
void YMTCSQLCmd::CheckPlaneMode(uint8_t planes) const {
  // Multi-plane operations are meant for TLC flash; elsewhere the scripts still go out.
  if (!(_fh->ED3() || planes == 1)) UFW_FAIL("(_fh->beD3)||(planemode==1)");
}

uint32_t YMTCSQLCmd::BlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix,
                                int8_t waitMode, uint8_t sixAddress) {
  // The check comes first so that a bad plane count is reported before the base class starts the
  // erase; the arguments then pass on unchanged.
  CheckPlaneMode(planes);
  return MicronFamilySQLCmd::BlockErase(ce, block, slc, planes, prefix, waitMode, sixAddress);
}

uint32_t YMTCSQLCmd::PageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                              int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput,
                              uint8_t eccRead, uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36,
                              int8_t waitMode, uint8_t sixAddress) {
  CheckPlaneMode(planes);
  return MicronFamilySQLCmd::PageRead(ce, block, page, dataPhase, slc, data, dataLength, planes, arrayRead, dataOutput,
                                      eccRead, cache, cacheStart, cacheEnd, prefix36, waitMode, sixAddress);
}

uint32_t YMTCSQLCmd::PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc,
                                 uint8_t* data, uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache,
                                 uint8_t cacheLast, int8_t waitMode, uint8_t sixAddress) {
  CheckPlaneMode(planes);
  // Programming does not go to a base method of the same name, as erase and read do. A set
  // _flashCmdTable takes the table route; without one ProgramScript builds the operation from the
  // same arguments, preceded by true.
  if (_flashCmdTable)
    return TablePageProgram(ce, block, page, dataPhase, slc, data, dataLength, planes, pageType, cache, cacheLast,
                            waitMode, sixAddress);
  return ProgramScript(true, ce, block, page, dataPhase, slc, data, dataLength, planes, pageType, cache, cacheLast,
                       waitMode, sixAddress);
}
