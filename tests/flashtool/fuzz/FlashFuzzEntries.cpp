#include "FlashFuzzEntries.h"

#include <cstring>
#include <memory>
#include <vector>

#include "FH_Paramater.h"
#include "MyFlashInfo.h"
#include "ParamToBuffer.h"
#include "utils/MicronInfo.h"

int FuzzFlashInfo(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the text shows in the sanitizer build.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  MyFlashInfo db;
  db.LoadBuf(text.get(), static_cast<uint32_t>(size));
  // Lookups with slots made of the input's bytes (the IDs of the rows, when there are any).
  std::vector<uint8_t> slots(FH_SLOT_BYTES * 63, 0);
  for (size_t i = 0; i < slots.size() && i < size; ++i) slots[i] = data[size - 1 - i];
  auto fh = std::make_unique<FH_Paramater>();
  std::memset(fh.get(), 0, sizeof *fh);
  if (db.GetParameter(slots.data(), fh.get(), nullptr)) {
    uint8_t block[FH_PARAM_BLOCK_BYTES];
    ParamToBufferDefault(&db, fh.get(), block);
  }
  db.GetParameterAnyCE(slots.data(), fh.get(), nullptr);
  db.GetParameterBasic(slots.data(), fh.get());
  return 0;
}

int FuzzMicronTable(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  MicronInfo table;
  table.Parse(text.get(), size);
  for (int index : {0, 11, 16, 200}) table.GetValue("KV7853", "B27B", "DDR2", index);
  table.GetValue("", "", "", 0);
  return 0;
}

#if defined(QSTEN2_FUZZ_ENTRY_flashinfo)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzFlashInfo(data, size);
}
#elif defined(QSTEN2_FUZZ_ENTRY_micron)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzMicronTable(data, size);
}
#endif
