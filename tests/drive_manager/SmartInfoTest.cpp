/*
 * Checks how SmartInfo turns a raw S.M.A.R.T. attribute record into its status, its plain fields
 * and its value text. The tests build records with attribute(), change the fields that matter to
 * them and read the result back through the getters.
 */
#include <gtest/gtest.h>

#include "SmartInfo.h"

namespace {

StorageApi::sSmartAttribute attribute(uint16_t id, uint8_t value, uint8_t threshold) {
  StorageApi::sSmartAttribute a;
  a.ID = id;
  a.value = value;
  a.worst = 90;
  a.threshold = threshold;
  a.rawLow = 1234;
  a.rawHigh = 0;
  a.name = "Some attribute";
  // The kind is the high byte of the id: 0x0105 gives 1, 0x00C2 gives 0.
  a.kind = id >> 8;
  return a;
}

}  // namespace

// A zero threshold means Information whatever the value is. Otherwise the value must be strictly
// above the threshold: 10 against 10 fails, 11 against 10 passes.
TEST(SmartInfo, StatusFromTheThresholdAndTheCurrentValue) {
  const struct {
    uint16_t id;
    uint8_t value, threshold;
    int status;
    const char* text;
  } cases[] = {
      {0x0105, 100, 0, SmartInfo::Information, "N/A"},  // NVMe: no threshold
      {0x0005, 0, 0, SmartInfo::Information, "N/A"},   {0x0005, 10, 10, SmartInfo::Fail, "Fail"},
      {0x0005, 9, 10, SmartInfo::Fail, "Fail"},        {0x0005, 11, 10, SmartInfo::Pass, "OK"},
      {0x00C2, 255, 254, SmartInfo::Pass, "OK"},
  };
  for (const auto& c : cases) {
    SmartInfo s(attribute(c.id, c.value, c.threshold), nullptr);
    EXPECT_EQ(s.status(), c.status) << c.id << " " << int(c.value);
    EXPECT_EQ(s.statusString(), QString::fromUtf8(c.text));
  }
}

TEST(SmartInfo, KeepsIdNameRawThresholdWorstAndCopiesWithoutParent) {
  QObject owner;
  auto a = attribute(0x0109, 98, 0);
  a.rawLow = 0xFFFFFFF0u;
  a.rawHigh = 0x12;
  // Declared after owner, so it is destroyed first and leaves the parent's child list; a parent
  // deletes the children it still has.
  SmartInfo s(a, &owner);
  EXPECT_EQ(s.parent(), &owner);
  EXPECT_EQ(s.id(), 0x0109u);
  EXPECT_EQ(s.attributeName(), "Some attribute");
  EXPECT_EQ(s.rawValue(), 0xFFFFFFF0u);  // the low half only
  EXPECT_EQ(s.threshold(), 0u);
  EXPECT_EQ(s.worst(), 90u);
  EXPECT_FALSE(s.currentValue().isEmpty());

  SmartInfo copy(s);
  EXPECT_EQ(copy.parent(), nullptr);
  EXPECT_EQ(copy.id(), s.id());
  EXPECT_EQ(copy.attributeName(), s.attributeName());
  EXPECT_EQ(copy.currentValue(), s.currentValue());
  EXPECT_EQ(copy.rawValue(), s.rawValue());
  EXPECT_EQ(copy.worst(), s.worst());
  EXPECT_EQ(copy.status(), s.status());
  SmartInfo assigned;
  assigned = SmartInfo(attribute(5, 10, 10), nullptr);
  EXPECT_EQ(assigned.id(), 5u);
  EXPECT_EQ(assigned.status(), SmartInfo::Fail);
}

TEST(SmartInfo, ValueTextIsTheLayersRenderingOfTheWholeRawValue) {
  const struct {
    uint16_t id;
    uint32_t low, high;
    const char* text;
  } cases[] = {
      {0x0009, 900, 0, "900"},
      {0x00C2, 0x24, 0x3C, "36"},  // temperature: the low half, the upper bytes hold minimum and maximum
  };
  for (const auto& c : cases) {
    auto a = attribute(c.id, 100, 0);
    // For 0x00C2 the low half 0x24 is shown as 36, and the 0x3C in the high half must not change
    // that.
    a.rawLow = c.low;
    a.rawHigh = c.high;
    EXPECT_EQ(SmartInfo(a, nullptr).currentValue(), QString::fromUtf8(c.text)) << c.id;
  }
}
