// The firmware helper of the maker's older USB models in the program's folder: the stand-in
// program, placed as the installer would place it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "FirmwareUpdateCmd.h"
#include "sim/StandIns.h"

namespace dmtest {

inline void installHoistlibHelper() {
  const auto standIn = sim::findStandIn("hoistlib");
  ASSERT_TRUE(standIn);
  const std::filesystem::path helper = FirmwareUpdateCmd::helperProgram().toStdString();
  std::error_code ec;
  std::filesystem::create_directories(helper.parent_path(), ec);
  // Several test processes may get here at once: whoever links first, the link is the same.
  std::filesystem::create_symlink(*standIn, helper, ec);
  ASSERT_TRUE(std::filesystem::exists(helper));
}

}  // namespace dmtest
