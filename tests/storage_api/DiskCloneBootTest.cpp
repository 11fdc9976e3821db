// The boot repair of a cloned disk: reading bcdedit's enumeration of a store.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cmn/DiskCloneBoot.h"

namespace {

using DiskCloneUtil::BcdElements;

// "bcdedit /enum" of a store as Windows prints it: CRLF line ends, names padded to 24 columns.
const char kEnumeration[] =
    "\r\n"
    "Windows Boot Manager\r\n"
    "--------------------\r\n"
    "identifier              {bootmgr}\r\n"
    "device                  partition=\\Device\\HarddiskVolume1\r\n"
    "path                    \\EFI\\Microsoft\\Boot\\bootmgfw.efi\r\n"
    "description             Windows Boot Manager\r\n"
    "locale                  en-US\r\n"
    "default                 {default}\r\n"
    "displayorder            {default}\r\n"
    "timeout                 30\r\n"
    "\r\n"
    "Windows Boot Loader\r\n"
    "-------------------\r\n"
    "identifier              {default}\r\n"
    "device                  partition=E:\r\n"
    "path                    \\Windows\\system32\\winload.efi\r\n"
    "description             Windows 10\r\n"
    "osdevice                partition=E:\r\n"
    "systemroot              \\Windows\r\n";

}  // namespace

TEST(TrimWhitespace, DropsEveryKindOfBlankAtBothEndsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"value", "value"},
      {"  partition=E:\r", "partition=E:"},
      {"\va  b\f", "a  b"},
      {"\t{default}\n", "{default}"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskCloneUtil::TrimWhitespace(c.in), c.out) << '"' << c.in << '"';
}

TEST(ParseBcdLine, StoresNameAndValueSplitAtTheFirstDoubleBlank) {
  const struct {
    const char* line;
    BcdElements stored;
  } cases[] = {
      {"device                  partition=E:", {{"device", "partition=E:"}}},
      {"device                  partition=E:\r", {{"device", "partition=E:"}}},
      {"description  Windows  10", {{"description", "Windows  10"}}},
      {"device partition=E:", {}},                 // one blank: no element
      {"  leading text", {{"", "leading text"}}},  // the whole trimmed text under an empty key
      {"Windows Boot Loader", {}},
      {"-------------------", {}},
      {"x", {}},
      {"", {}},
      {"  ", {{"", ""}}},
  };
  for (const auto& c : cases) {
    BcdElements elements;
    DiskCloneUtil::ParseBcdLine(elements, c.line);
    EXPECT_EQ(elements, c.stored) << '"' << c.line << '"';
  }
  // A later value of a name replaces the earlier one.
  BcdElements elements;
  DiskCloneUtil::ParseBcdLine(elements, "device  partition=C:");
  DiskCloneUtil::ParseBcdLine(elements, "device  partition=E:");
  EXPECT_EQ(elements, (BcdElements{{"device", "partition=E:"}}));
}

TEST(ParseBcdEnum, SplitsTheBootManagerFromTheBootLoaders) {
  BcdElements manager, loader;
  std::istringstream text(kEnumeration);
  DiskCloneUtil::ParseBcdEnum(manager, loader, text);
  EXPECT_EQ(manager, (BcdElements{{"identifier", "{bootmgr}"},
                                  {"device", "partition=\\Device\\HarddiskVolume1"},
                                  {"path", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi"},
                                  {"locale", "en-US"},
                                  {"default", "{default}"},
                                  {"displayorder", "{default}"},
                                  {"timeout", "30"}}));
  // The manager's description names "Windows Boot Manager" and so goes with the loaders, where
  // the loader's own description replaces it.
  EXPECT_EQ(loader, (BcdElements{{"identifier", "{default}"},
                                 {"device", "partition=E:"},
                                 {"path", "\\Windows\\system32\\winload.efi"},
                                 {"description", "Windows 10"},
                                 {"osdevice", "partition=E:"},
                                 {"systemroot", "\\Windows"}}));
}

TEST(ParseBcdEnum, SeveralLoadersShareOneMapAndTheLastValueWins) {
  const std::string text = std::string(kEnumeration) +
                           "\r\nWindows Boot Loader\r\n-------------------\r\n"
                           "identifier              {6f1c8e2a-0000-4000-8000-000000000001}\r\n"
                           "device                  partition=F:\r\n";
  BcdElements manager, loader;
  std::istringstream in(text);
  DiskCloneUtil::ParseBcdEnum(manager, loader, in);
  EXPECT_EQ(loader.at("device"), "partition=F:");
  EXPECT_EQ(loader.at("identifier"), "{6f1c8e2a-0000-4000-8000-000000000001}");
  EXPECT_EQ(loader.at("osdevice"), "partition=E:");
  EXPECT_EQ(manager.at("device"), "partition=\\Device\\HarddiskVolume1");

  // Without a loader section everything stays with the manager.
  BcdElements onlyManager, noLoader;
  std::istringstream managerOnly("Windows Boot Manager\n--------------------\nidentifier  {bootmgr}\n");
  DiskCloneUtil::ParseBcdEnum(onlyManager, noLoader, managerOnly);
  EXPECT_EQ(onlyManager, (BcdElements{{"identifier", "{bootmgr}"}}));
  EXPECT_TRUE(noLoader.empty());
}
