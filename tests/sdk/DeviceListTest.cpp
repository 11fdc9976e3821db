// Device records, the device list's lookups and copies, and the double buffer of the two
// process-wide lists.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "SdkTestSupport.h"
#include "device/DeviceList.h"

namespace {

// The pointer leads into the list's own storage, so the tests plant records by writing through it.
// A failed GetAt is reported but does not stop the test, and null comes back.
DeviceRecord* slot(CDeviceList& list, uint32_t i) {
  DeviceRecord* r = nullptr;
  EXPECT_EQ(list.GetAt(i, &r), 0);
  return r;
}

// Nothing bounds the letters, so a caller must not pass more than lunLetters holds. The serial
// copy stops one byte short of the field, which leaves the final zero of a cleared record in
// place.
void setDevice(DeviceRecord* r, const char* serial, std::initializer_list<uint8_t> luns) {
  r->lunCount = static_cast<uint32_t>(luns.size());
  uint32_t i = 0;
  for (uint8_t l : luns) r->lunLetters[i++] = l;
  std::strncpy(r->serial, serial, sizeof r->serial - 1);
}

}  // namespace

// An unused letter or mount entry is 0xFF, not 0, so Clear has to put that filler back while it
// zeroes the other fields checked here. Planting the last bytes, 527 and 2047, shows that it
// reaches the end of both arrays.
TEST(DeviceRecord, ClearedFieldsAndKeptBridgeFlag) {
  auto r = std::make_unique<DeviceRecord>();
  for (uint8_t l : r->lunLetters) EXPECT_EQ(l, 0xFF);
  for (auto& e : r->mountEntries)
    for (uint8_t b : e) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(r->bridge, 0);
  setDevice(r.get(), "S1", {'E', 'F'});
  r->mode = 21;
  r->bridge = 1;
  r->rdPage[527] = 0x5A;
  r->hidPath[2047] = 'x';
  r->Clear();
  // The records are packed, so their wide fields are compared by value (unary +), never bound to
  // a reference at an unaligned address.
  EXPECT_EQ(+r->lunCount, 0u);
  EXPECT_EQ(+r->mode, 0u);
  EXPECT_EQ(r->rdPage[527], 0);
  EXPECT_EQ(r->hidPath[2047], 0);
  EXPECT_EQ(r->lunLetters[0], 0xFF);
  EXPECT_EQ(r->bridge, 1);  // Clear keeps it
}

TEST(DeviceRecord, HasLetterLooksAtTheFirstLunCountLetters) {
  DeviceRecord r;
  setDevice(&r, "S", {'E', 'F'});
  r.lunLetters[2] = 'G';  // beyond the LUN count
  const struct {
    uint8_t drive;
    int found;
  } cases[] = {{'E', 1}, {'e', 1}, {'F', 1}, {'f', 1}, {'G', 0}, {'D', 0}, {0xFF, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    EXPECT_EQ(r.HasLetter(c.drive), c.found);
  }
}

// The lookups return 0 for a match, 1 for a byte that is no valid drive in the current mode, 2 for
// a null output pointer and 3 for a valid drive that no counted record holds.
TEST(CDeviceList, LookupsAsATable) {
  sdktest::LibraryReset reset;
  auto list = std::make_unique<CDeviceList>();
  setDevice(slot(*list, 0), "ONE", {'E'});
  setDevice(slot(*list, 1), "TWO", {'F', 'G'});
  setDevice(slot(*list, 2), "NUMBERS", {3, 5});
  setDevice(slot(*list, 3), "UNUSED", {'H'});  // beyond the count
  DeviceRecord* table[32];
  for (uint32_t i = 0; i < 32; ++i) table[i] = slot(*list, i);
  auto current = std::make_unique<CDeviceList>();
  // All 32 records are handed over but the count is 3, so the record with 'H' in slot 3 stays out
  // of reach of the lookups and gives 3.
  ASSERT_EQ(current->Assign(table, 32, 3), 0);

  const struct {
    uint8_t indexMode;
    uint8_t drive;
    int result;
    uint32_t index;
  } cases[] = {
      {0, 'E', 0, 0}, {0, 'e', 0, 0},  // lower case finds the upper-case letter
      {0, 'G', 0, 1},                  // the second LUN's letter finds its device
      {0, 'g', 0, 1}, {0, 'H', 3, 0},  // a record beyond the count is not looked at
      {0, 'Z', 3, 0}, {0, 3, 1, 0},    // a number outside index mode is no letter
      {0, '1', 1, 0}, {1, 3, 0, 2},    // index mode compares numbers
      {1, 5, 0, 2},   {1, 4, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.indexMode) << " " << int(c.drive));
    // The lookups read the mode from the shared library state. Drive 3 is refused with 1 in mode
    // 0, and in mode 1 it finds record 2, whose letters are the numbers 3 and 5.
    sdk::state().indexMode = c.indexMode;
    // 99 is no valid index. The output is compared after a match, so what a failed lookup leaves
    // in it is not fixed here.
    uint32_t index = 99;
    EXPECT_EQ(current->FindIndex(c.drive, &index), c.result);
    if (c.result == 0) {
      EXPECT_EQ(index, c.index);
    }
    DeviceRecord* found = nullptr;
    uint32_t foundIndex = 99;
    EXPECT_EQ(current->FindByDrive(c.drive, &found, &foundIndex), c.result);
    if (c.result == 0) {
      EXPECT_EQ(foundIndex, c.index);
      // FindByDrive gives the address of the record inside the list, not a copy, so a change
      // through it changes the list.
      EXPECT_EQ(found, slot(*current, c.index));
    }
  }
  // Back to letters first, so that 'E' is a valid drive and the 2 can come from the null pointer
  // alone.
  sdk::state().indexMode = 0;
  EXPECT_EQ(current->FindIndex('E', nullptr), 2);
}

// Slots run from 0 to 31 whatever the count is. Index 32 gives 1 and leaves the caller's pointer
// as it was, and slot 31 of a new list is readable and holds a cleared record.
TEST(CDeviceList, GetAtBoundsAndCapacity) {
  auto list = std::make_unique<CDeviceList>();
  DeviceRecord* r = nullptr;
  EXPECT_EQ(list->GetAt(32, &r), 1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(list->GetAt(31, nullptr), 2);
  ASSERT_EQ(list->GetAt(31, &r), 0);
  EXPECT_EQ(r->lunLetters[0], 0xFF);
  EXPECT_EQ(+r->lunCount, 0u);
  uint32_t capacity = 0;
  EXPECT_EQ(list->GetCapacity(&capacity), 0);
  EXPECT_EQ(capacity, 32u);
  EXPECT_EQ(list->GetCapacity(nullptr), 2);
}

TEST(CDeviceList, AssignCopiesEverySlotAndRefusesACountAboveN) {
  auto source = std::make_unique<CDeviceList>();
  DeviceRecord* table[32];
  for (uint32_t i = 0; i < 32; ++i) {
    table[i] = slot(*source, i);
    setDevice(table[i], "S", {static_cast<uint8_t>('A' + (i % 26))});
    // Mode and page byte 100 carry the slot number, so a record copied into the wrong slot shows
    // up.
    table[i]->mode = i;
    table[i]->firmwareCode = 0xFF02;
    table[i]->layoutVariant = 1;
    table[i]->w62Path = 1;
    table[i]->bridge = 1;
    table[i]->hidReportMode = 2;
    table[i]->hidPath[0] = 'p';
    table[i]->rdPage[100] = static_cast<uint8_t>(i);
    table[i]->mountEntries[0][0] = 0x11;  // not a field the copy carries
  }
  auto target = std::make_unique<CDeviceList>();
  // n says how many records are copied and count how many are in use. With 32 and 2 the target
  // holds all 32 records but reports 2.
  ASSERT_EQ(target->Assign(table, 32, 2), 0);
  EXPECT_EQ(target->count(), 2u);
  for (uint32_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    DeviceRecord* r = slot(*target, i);
    EXPECT_EQ(+r->mode, i);
    EXPECT_EQ(+r->lunCount, 1u);
    EXPECT_EQ(+r->firmwareCode, 0xFF02);
    EXPECT_EQ(r->layoutVariant, 1);
    EXPECT_EQ(r->w62Path, 1);
    EXPECT_EQ(r->bridge, 1);
    EXPECT_EQ(r->hidReportMode, 2);
    EXPECT_EQ(r->hidPath[0], 'p');
    EXPECT_EQ(r->rdPage[100], i);
    EXPECT_STREQ(r->serial, "S");
    EXPECT_EQ(r->mountEntries[0][0], 0xFF);
  }

  // A count above n: refused, nothing changed.
  auto other = std::make_unique<CDeviceList>();
  setDevice(slot(*other, 0), "KEPT", {'K'});
  DeviceRecord* fresh[32];
  for (uint32_t i = 0; i < 32; ++i) fresh[i] = slot(*source, i);
  ASSERT_EQ(other->Assign(fresh, 1, 1), 0);
  const uint32_t countBefore = other->count();
  // Taken after a good one-record Assign. The refused calls below must leave both the count and
  // slot 1 as they are here.
  const uint32_t modeBefore = slot(*other, 1)->mode;
  // The first two rows have a count above n, the third an n above the 32 slots, and the last an
  // empty table. All four give 1.
  const struct {
    uint32_t n;
    uint32_t count;
    int result;
  } refused[] = {{32, 33, 1}, {2, 3, 1}, {33, 2, 1}, {0, 0, 1}};
  for (const auto& c : refused) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.count);
    EXPECT_EQ(other->Assign(fresh, c.n, c.count), c.result);
    EXPECT_EQ(other->count(), countBefore);
    EXPECT_EQ(+slot(*other, 1)->mode, modeBefore);
  }
  EXPECT_EQ(other->Assign(nullptr, 1, 1), 1);
  // A null entry among the first n records gives 2, while a null table gives 1. The count survives
  // both.
  fresh[1] = nullptr;
  EXPECT_EQ(other->Assign(fresh, 2, 2), 2);
  EXPECT_EQ(other->count(), countBefore);
}

// CommitListing writes into the list that is not current and then switches over. Starting from tag
// 0 with list A current, three commits go to B, A and B, with tags 1, 0 and 1.
TEST(CDeviceList, DoubleBufferFillsBThenAThenB) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard&) {});
  sdk::LibraryState& s = sdk::state();
  s.currentTag = 0;  // as at load
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
  ASSERT_EQ(s.current, &s.listA);
  auto scanned = std::make_unique<CDeviceList>();
  CDeviceList* expected[] = {&s.listB, &s.listA, &s.listB};
  const uint32_t expectedTag[] = {1, 0, 1};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    scanned->Clear();
    setDevice(slot(*scanned, 0), "DEV", {static_cast<uint8_t>('E' + i)});
    // Worked out before the commit, because the commit moves s.current.
    CDeviceList* notCurrent = s.current == &s.listA ? &s.listB : &s.listA;
    CDeviceList* previous = s.current;
    ASSERT_EQ(sdk::CommitListing(*scanned, 1), 0);
    EXPECT_EQ(s.current, expected[i]);
    EXPECT_EQ(s.current, notCurrent);  // never the list in use
    EXPECT_EQ(s.currentTag, expectedTag[i]);
    uint32_t index = 0;
    EXPECT_EQ(s.current->FindIndex(static_cast<uint8_t>('E' + i), &index), 0);
    // The list just replaced keeps its records: after 'F' is committed to list A, list B still
    // finds 'E'. A pointer into the old list therefore outlives one commit, but the commit after
    // that fills the same list again.
    if (i > 0) {
      EXPECT_EQ(previous->FindIndex(static_cast<uint8_t>('E' + i - 1), &index), 0);
    }
  }
}
