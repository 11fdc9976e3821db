#include "PackageFuzzEntry.h"

#include <cstring>
#include <memory>

#include "CuvsISP7871.h"
#include "FH_Paramater.h"
#include "W35FWUpdater.h"

int FuzzUpdaterPackage(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read outside the package shows in the sanitizer build.
  std::unique_ptr<char[]> package(new char[size ? size : 1]);
  if (size) std::memcpy(package.get(), data, size);
  const auto length = static_cast<unsigned>(size);
  for (const unsigned char maker : {0xAD, 0x2C}) {
    auto record = std::make_unique<FH_Paramater>();
    record->ID[0] = maker;
    record->PageSizeSpare[0] = 0xA0;
    record->PageSizeSpare[1] = 0x48;
    record->PageSizeK = 16;
    record->PageSize = 18592;
    record->PagePerBlock = 64;
    record->Plane = 1;
    record->FlhNumber = record->DieNumber = record->ChannelNumber = 2;
    W35FWUpdater updater;
    auto* writer = new CuvsISP7871(nullptr, 2);
    writer->takeFlashRecord(record.get());
    updater.adoptWriter(writer);
    // The writer of no drive has no firmware blocks: a package that split stops there.
    if (updater.Load_FW_7871(package.get(), length) != CuvsISP7871::kNotFourBlocks) continue;
    // The pages of the image the split took.
    auto* image = reinterpret_cast<unsigned char*>(package.get());
    if (!writer->ParsingBinFile(image)) return 1;
    std::unique_ptr<unsigned char[]> page(new unsigned char[CuvsISP7871::kPageBytes]);
    writer->InitialCodePointer(page.get());
    writer->idPageValues().snapshot = 0x33;
    writer->PrepareIDpage(page.get(), 0, -1, -1);
    writer->finishIDpage();
  }
  for (const char* name : {"id_page.bin", "pad_page.bin", "HynixV5HT.bin", ""}) {
    unsigned char* file = nullptr;
    unsigned long fileSize = 0;
    W35FWUpdater::FindAppendile(package.get(), length, const_cast<char*>(name), static_cast<int>(std::strlen(name)),
                                &file, fileSize);
    delete[] file;
  }
  return 0;
}

#if defined(QSTEN2_FUZZ_ENTRY_updaterpackage)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzUpdaterPackage(data, size);
}
#endif
