// Boot repair of a cloned disk: the copied Windows gets its own registry fix-ups, a freshly
// formatted EFI system partition with new boot files and store from bcdboot, and the store is read
// back with bcdedit until it shows the copy's boot loader.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>

#include "api/StorageTypes.h"
#include "cmn/DiskCloneUtil.h"

namespace DiskCloneUtil {

// Element name to value, as "bcdedit /enum" lists one object's elements.
using BcdElements = std::map<std::string, std::string>;

// Results of RepairPartitions besides OK and 0xFFFFFFFF (store folder not entered, or bcdboot
// failed).
constexpr StorageApi::eRetCode kRepairNoEfiLetter = static_cast<StorageApi::eRetCode>(0x16);
constexpr StorageApi::eRetCode kRepairHiveNotLoaded = static_cast<StorageApi::eRetCode>(0x1A);
constexpr StorageApi::eRetCode kRepairEfiNotFormatted = static_cast<StorageApi::eRetCode>(0x1B);
constexpr StorageApi::eRetCode kRepairStoreNotRead = static_cast<StorageApi::eRetCode>(0x1C);
// The copy's hive, read again, still maps the source's devices or lacks the NVMe driver's edits.
constexpr StorageApi::eRetCode kRepairHiveNotEdited = static_cast<StorageApi::eRetCode>(0x1D);

// How many times the new store is read back before the repair gives up.
constexpr int kBcdCheckAttempts = 1000;
// Limit of each bcdedit (or cd) run of the check, in ms.
constexpr int kBcdCheckWaitMs = 30000;

// Makes the cloned disk bootable on its own. `sourceNotNvme`: the source drive is not on the NVMe
// bus, so the copy cannot start without the NVMe driver's boot start. OK also when the target
// holds no Windows or no EFI system partition (there is nothing to repair).
StorageApi::eRetCode RepairPartitions(sDcDriveInfo& target, bool sourceNotNvme);

// Splits one bcdedit enumeration into the boot manager's elements and those of the boot
// loaders (several loaders share one map; a later value replaces an earlier one).
void ParseBcdEnum(BcdElements& bootManager, BcdElements& bootLoader, std::istream& text);
// Stores "name  value" (at least two blanks between them) of one line; anything else is ignored.
void ParseBcdLine(BcdElements& elements, const std::string& line);
// The text without leading and trailing blanks, tabs, line feeds, carriage returns, form feeds
// and vertical tabs.
std::string TrimWhitespace(const std::string& text);

}  // namespace DiskCloneUtil
