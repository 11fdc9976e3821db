// Trimming of identity texts and the split of a firmware file's path.
#include <gtest/gtest.h>

#include <string>

#include "cmn/StringUtil.h"

TEST(StringUtil, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"  VS560\t\t", "VS560"},
      {"\t \t  ", ""},
      {"", ""},
      {"\r\n\v\fVM2310A0001234\n", "VM2310A0001234"},
      {"Velmora VS560 1TB", "Velmora VS560 1TB"},
      {"\xA0word\xA0", "\xA0word\xA0"},  // bytes of 80h and above are never white space
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // Trim changes its argument and also returns the text, so both are compared; callers may use
    // either.
    EXPECT_EQ(Trim(text), c.trimmed) << "[" << c.text << "]";
    EXPECT_EQ(text, c.trimmed) << "[" << c.text << "]";
  }
}

// In "C:\\a.b\\file" the last full stop is in the folder name, so the result is "b\\file".
TEST(StringUtil, GetFileExtensionIsTheTextAfterTheLastFullStop) {
  const struct {
    const char* path;
    const char* extension;
  } cases[] = {
      {"C:\\fw\\pkg.ZIP", "ZIP"}, {"C:\\fw\\pkg.tar.zip", "zip"},
      {"C:\\fw\\pkg.", ""},       {"C:\\a.b\\file", "b\\file"},  // separators are not looked at
      {"C:\\fw\\firmware", ""},   {"", ""},
  };
  for (const auto& c : cases) {
    // The stale text must be replaced even when there is no extension, so the output is written in
    // each case.
    std::string extension = "stale";
    GetFileExtension(c.path, extension);
    EXPECT_EQ(extension, c.extension) << c.path;
  }
}

// Both kinds of slash count and the later one wins, whichever it is. A path without a separator,
// or with its only one at the start, gives an empty folder.
TEST(StringUtil, GetDirectoryIsTheTextBeforeTheLastSeparator) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"C:\\fw\\pkg.zip", "C:\\fw"},
      {"C:/fw/sub\\pkg.zip", "C:/fw/sub"},
      {"C:\\fw\\sub/pkg.zip", "C:\\fw\\sub"},
      {"pkg.zip", ""},
      {"\\pkg.zip", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // As above, an empty answer must still overwrite the old text.
    std::string folder = "stale";
    GetDirectory(c.path, folder);
    EXPECT_EQ(folder, c.folder) << c.path;
  }
}
