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

// Splits one bcdedit enumeration into the boot manager's elements and those of the boot
// loaders (several loaders share one map; a later value replaces an earlier one).
void ParseBcdEnum(BcdElements& bootManager, BcdElements& bootLoader, std::istream& text);
// Stores "name  value" (at least two blanks between them) of one line; anything else is ignored.
void ParseBcdLine(BcdElements& elements, const std::string& line);
// The text without leading and trailing blanks, tabs, line feeds, carriage returns, form feeds
// and vertical tabs.
std::string TrimWhitespace(const std::string& text);

}  // namespace DiskCloneUtil
