#include "FlashFuzzEntries.h"

#include <cstring>
#include <memory>
#include <vector>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "FH_Paramater.h"
#include "UFW_ST/USBSCSICmd_ST.h"
#include "MyFlashInfo.h"
#include "UFW_ST/TTTable.h"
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

int FuzzBankImage(const uint8_t* data, size_t size) {
  // The loader reads a file: the input becomes one in the temporary folder, which a fuzz run
  // keeps in memory.
  std::error_code ec;
  static const std::string path =
      (std::filesystem::temp_directory_path(ec) / ("qsten2-fuzz-bank-" + std::to_string(::getpid()) + ".bin")).string();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  struct BankCmd : USBSCSICmd_ST {
    using USBSCSICmd_ST::_fhRef;
    // The bank table as a new command object holds it: the adoption only writes the entries the
    // image names.
    void clearBankTable() {
      for (int c = 0; c < kBankCount; ++c) std::memset(_bankTable[c], 0xFF, kBankRecordBytes);
    }
  };
  // Made once: a command object clears some hundreds of kilobytes of buffers as it is made, most
  // of an input's time. What the loader, the adoption and the look-ups read is set afresh below:
  // the image (cleared by the loader), the bank table and the parameter record.
  static BankCmd& cmd = *new BankCmd;
  static std::vector<uint8_t>& image = *new std::vector<uint8_t>(USBSCSICmd_ST::kBankImageBytes);
  cmd.clearBankTable();
  cmd._fhRef = nullptr;
  cmd.LoadBankFile(path.c_str());
  std::remove(path.c_str());
  // The image as loaded, copied so that the adoption reads a buffer of its own.
  std::memcpy(image.data(), cmd.GetBankImage(), image.size());
  if (cmd.AdoptBankImage(image.data()) == 0) {
    auto fh = std::make_unique<FH_Paramater>();
    std::memset(fh.get(), 0, sizeof *fh);
    for (uint8_t maker : {0x98, 0x2C, 0x9B}) {
      fh->id[0] = maker;
      fh->ED3() = 1;
      fh->b3D() = 1;
      fh->bMicron3DTLC = maker == 0x2C;
      fh->bB27A = maker == 0x2C;
      cmd._fhRef = fh.get();
      for (int sub = 0; sub < 256; ++sub) {
        const uint8_t cdb[16] = {0x06, 0xF6, static_cast<uint8_t>(sub)};
        cmd.GetCmdBank(cdb);
      }
    }
    cmd._fhRef = nullptr;
  }
  return 0;
}

int FuzzRowTable(const uint8_t* data, size_t size) {
  // The loader reads a file: the input becomes one in the current folder.
  const std::string path = "fuzz_rowtable.txt";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  TTTable::ReleaseInstance();
  const TTTable* table = TTTable::Load(path.c_str());
  std::remove(path.c_str());
  if (!table) return 0;
  unsigned sum = 0;
  for (int row = 0; row < table->RowCount(); ++row) {
    sum += static_cast<unsigned>(std::strlen(table->GetKey(row)));
    const uint8_t* bytes = table->GetData(row);
    for (size_t i = 0; i < table->GetDataLength(row); ++i) sum += bytes[i];
  }
  // The first key's fields, split at its commas, and wildcards.
  std::string fields[3];
  if (table->RowCount() > 0) {
    const std::string key = table->GetKey(0);
    size_t field = 0;
    for (char ch : key) {
      if (ch == ',' && field < 2)
        ++field;
      else
        fields[field] += ch;
    }
  }
  int row = -1;
  for (int b : {255, 0, 1})
    for (int c : {255, 0})
      table->Lookup(fields[0].c_str(), fields[1].c_str(), fields[2].c_str(), sum & 0xFF, b, c, &row);
  table->Lookup("", "", "", 0, 255, 255, &row);
  TTTable::ReleaseInstance();
  return 0;
}

#if defined(QSTEN2_FUZZ_ENTRY_flashinfo)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzFlashInfo(data, size);
}
#elif defined(QSTEN2_FUZZ_ENTRY_banks)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzBankImage(data, size);
}
#elif defined(QSTEN2_FUZZ_ENTRY_rowtable)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzRowTable(data, size);
}
#elif defined(QSTEN2_FUZZ_ENTRY_micron)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzMicronTable(data, size);
}
#endif
