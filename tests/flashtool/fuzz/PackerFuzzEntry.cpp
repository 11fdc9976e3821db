#include "PackerFuzzEntry.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "MemManager.h"

int FuzzUnpack(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path home = fs::current_path(ec);
  // In the temporary folder, which a fuzz run keeps in memory, not in the folder the run started in.
  static const fs::path work = fs::temp_directory_path(ec) / ("qsten2-fuzz-unpack-" + std::to_string(::getpid()));
  fs::remove_all(work, ec);
  fs::create_directories(work / "inner", ec);
  if (FILE* f = std::fopen((work / "archive.pk").c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  fs::current_path(work / "inner", ec);
  FilePacker::Unpack("../archive.pk");
  fs::current_path(home, ec);
  fs::remove_all(work, ec);
  return 0;
}

#if defined(QSTEN2_FUZZ_ENTRY_packer)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzUnpack(data, size);
}
#endif
