// The kit's fixed-size annotation dictionary.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/CrashKit.h"
#include "platform/win32.h"

using Dict = crashpad::SimpleStringDictionary;

// The rows run against one dictionary in order, so each expected count rests on the rows above it:
// two keys set, one replaced in place, one removed, a second removal that changes nothing, then
// "c" added, giving 1, 2, 2, 1, 1, 2. Inserting or reordering a row shifts the counts after it.
TEST(SimpleStringDictionary, SetReplaceRemoveAndCutAsATable) {
  const std::string k300(300, 'k'), v300(300, 'v');
  const struct {
    const char* step;
    const char* key;
    const char* value;  // null: remove
    const char* lookup;
    const char* expected;  // null: absent
    size_t count;
  } cases[] = {
      {"set", "a", "1", "a", "1", 1},
      {"set another", "b", "2", "b", "2", 2},
      {"replace", "a", "one", "a", "one", 2},
      {"remove", "a", nullptr, "a", nullptr, 1},
      {"remove again", "a", nullptr, "b", "2", 1},
      {"empty value stays a key", "c", "", "c", "", 2},
  };
  Dict d;
  EXPECT_EQ(d.GetCount(), 0u);
  for (const auto& c : cases) {
    if (c.value)
      d.SetKeyValue(c.key, c.value);
    else
      d.RemoveKey(c.key);
    const char* got = d.GetValueForKey(c.lookup);
    if (c.expected) {
      ASSERT_NE(got, nullptr) << c.step;
      EXPECT_STREQ(got, c.expected) << c.step;
    } else {
      EXPECT_EQ(got, nullptr) << c.step;
    }
    EXPECT_EQ(d.GetCount(), c.count) << c.step;
  }

  // Texts of 300 bytes are cut to 255, the key both when set and when looked up.
  d.SetKeyValue(k300.c_str(), v300.c_str());
  // A lookup by exactly 255 characters finds the entry, so the key was cut when set; the
  // 300-character lookup below must then be cut the same way to match it.
  ASSERT_NE(d.GetValueForKey(k300.substr(0, 255).c_str()), nullptr);
  EXPECT_EQ(std::string(d.GetValueForKey(k300.c_str())), v300.substr(0, 255));
  bool found = false;
  for (size_t i = 0; i < Dict::num_entries; ++i)
    if (d.entries()[i].is_active() && d.entries()[i].key[0] == 'k') {
      found = true;
      EXPECT_EQ(std::string(d.entries()[i].key).size(), 255u);
      // 255 characters fill indices 0 to 254, so the terminator sits at 255.
      EXPECT_EQ(d.entries()[i].value[255], '\0');
    }
  // Without this, a loop that matched no entry would pass having checked nothing.
  EXPECT_TRUE(found);
}

TEST(SimpleStringDictionary, SixtyFourEntriesFullDropTheSixtyFifthKeyButStillReplace) {
  auto d = std::make_unique<Dict>();
  for (int i = 0; i < 64; ++i) d->SetKeyValue(("key" + std::to_string(i)).c_str(), "x");
  EXPECT_EQ(d->GetCount(), 64u);
  d->SetKeyValue("key64", "dropped");
  EXPECT_EQ(d->GetValueForKey("key64"), nullptr);
  EXPECT_EQ(d->GetCount(), 64u);
  // Replacing needs no free entry, so it works while the dictionary is full.
  d->SetKeyValue("key63", "replaced");
  EXPECT_STREQ(d->GetValueForKey("key63"), "replaced");
  // A freed entry takes the next new key.
  d->RemoveKey("key10");
  d->SetKeyValue("key64", "now");
  EXPECT_STREQ(d->GetValueForKey("key64"), "now");
  // Keys fill the entries in order from index 0, so "key10" had index 10, the only one free when
  // "key64" comes again.
  EXPECT_STREQ(d->entries()[10].key, "key64");
}

TEST(SimpleStringDictionary, EachModuleHasOneRecordAndDumpsTakeItsDictionary) {
  auto* info = crashpad::CrashpadInfo::GetCrashpadInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(crashpad::CrashpadInfo::GetCrashpadInfo(), info);
  // Another module's record is another one.
  int otherModule = 0;
  EXPECT_NE(crashpad::CrashpadInfo::ForModule(&otherModule), info);

  // Static because the module's record keeps this pointer after the test returns; a local
  // dictionary would leave it dangling.
  static Dict dict;
  info->set_simple_annotations(&dict);
  dict.SetKeyValue("module", "tests");
  EXPECT_EQ(platform::collectSimpleAnnotations().at("module"), "tests");
  dict.RemoveKey("module");
  // Each collection reads the dictionary as it is at that moment, so a removed key is gone from
  // the next one.
  EXPECT_EQ(platform::collectSimpleAnnotations().count("module"), 0u);
}
