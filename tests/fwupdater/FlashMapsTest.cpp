// The fast and pair pages of the 2-D MLC page maps and the die size decoded from flash IDs.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "USBSCSI7871.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each map is probed where its rule changes, so an off-by-one at a seam shows. Map '!' runs 0, 1,
// 3 and reaches 253 at index 127, which is 2 x index - 1 from index 1 on. Map 'F' goes from 63 at
// index 63 back to 32 at index 64, so a map need not rise with its index, and 'C' answers 0 at
// index 254, just after 503.
TEST(FlashMaps, TheFastPageOfEveryMapAtItsBoundaries) {
  struct Case {
    unsigned char map;
    std::vector<std::pair<int, int>> pages;  // index, page
  };
  const Case cases[] = {
      {'!', {{0, 0}, {1, 1}, {2, 3}, {127, 253}}},
      {'"', {{0, 0}, {1, 2}, {2, 3}, {3, 5}}},
      {'5', {{0, 1}, {1, 1}, {2, 3}, {3, 6}}},
      {'B', {{5, 5}, {6, 6}, {7, 7}, {8, 10}}},
      {'C', {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 6}, {253, 503}, {254, 0}}},
      {'D', {{3, 3}, {4, 4}, {5, 5}, {6, 8}}},
      {'E', {{5, 5}, {6, 7}, {7, 8}, {8, 10}, {257, 507}, {258, 509}}},
      {'F', {{63, 63}, {64, 32}, {127, 63}, {128, 65}, {129, 129}}},
      {'H', {{15, 15}, {16, 16}, {17, 16}, {495, 494}, {496, 496}}},
      {'I', {{3, 3}, {4, 5}}},
      {'J', {{0, 0}, {127, 254}}},
      {'a', {{5, 5}, {6, 8}, {7, 9}, {8, 14}}},
      {'Z', {{0, 0}, {300, 300}}},
  };
  for (const Case& k : cases) {
    for (const auto& [index, page] : k.pages)
      EXPECT_EQ(USBSCSI7871::GetFastPage(index, k.map), page) << k.map << " " << index;
  }
}

TEST(FlashMaps, PairPagesByTheFastPageBitmap) {
  for (const int pages : {256, 512}) {
    SCOPED_TRACE(pages);
    auto r = std::make_unique<FH_Paramater>();
    r->MapPageCount = static_cast<uint32_t>(pages);
    // Map '!': pages 0, 1, 3, 5, ... are fast.
    for (int i = 0; i < pages / 2; ++i) {
      const int p = USBSCSI7871::GetFastPage(i, '!');
      // Page p is bit p % 8 of byte p / 8, so page 11 is bit 3 of byte 1. The |= counts on the
      // bitmap starting at zero.
      r->FastPageMap[p / 8] |= static_cast<unsigned char>(1 << (p % 8));
    }
    // With this bitmap the nth fast page pairs with the nth page that is not fast. The slow pages
    // are 2, 4, 6 and so on, hence 0 goes to 2, 1 to 4 and 3 to 6. For 256 pages the last fast
    // page is 253, and its partner is 255, the only odd slow page.
    EXPECT_EQ(USBSCSI7871::GetPairPage(0, '!', r.get()), 2);
    EXPECT_EQ(USBSCSI7871::GetPairPage(1, '!', r.get()), 4);
    EXPECT_EQ(USBSCSI7871::GetPairPage(3, '!', r.get()), 6);
    EXPECT_EQ(USBSCSI7871::GetPairPage(pages - 3, '!', r.get()), pages - 1);
    EXPECT_EQ(USBSCSI7871::GetPairPage(pages - 3, 'C', r.get()), pages - 1);
    // Map '!' pairs the third page from the end with the last whatever the bitmap says.
    auto empty = std::make_unique<FH_Paramater>();
    empty->MapPageCount = static_cast<uint32_t>(pages);
    EXPECT_EQ(USBSCSI7871::GetPairPage(pages - 3, '!', empty.get()), pages - 1);
    // Map 'C' has no such exception: with no bit set the search finds no partner and the answer is
    // 0, which a caller cannot tell from page 0.
    EXPECT_EQ(USBSCSI7871::GetPairPage(pages - 3, 'C', empty.get()), 0);
  }
  auto r = std::make_unique<FH_Paramater>();
  // Map 'H' gets its pairs without a bitmap, since this record has none filled in. Inside the
  // range an even page and the odd one after it name each other, 16 and 17; at the ends, 15 and
  // 496, a page is its own pair.
  for (const auto& [page, pair] : std::vector<std::pair<int, int>>{{15, 15}, {16, 17}, {17, 16}, {495, 494}, {496, 496}})
    EXPECT_EQ(USBSCSI7871::GetPairPage(page, 'H', r.get()), pair) << page;
  EXPECT_EQ(USBSCSI7871::GetPairPage(9, 'B', r.get()), 0);
}

TEST(FlashMaps, TheDieSizeOfEveryDecoder) {
  struct Case {
    unsigned char maker;
    Bytes id;  // from ID byte 1
    unsigned char fallback;
    unsigned size;
  };
  // The maker picks the decoder, and ID byte 5, the last of the five here, separates the Hynix
  // generations. When a decoder has no size for its byte, the fallback code is looked up, and with
  // a fallback of 0 the device code in ID byte 1. The same code can mean different sizes: 0x48 is
  // 2048 for maker 2Ch but 131072 for 98h.
  const Case cases[] = {
      {0xAD, {0x3A, 0x19, 0, 0, 0}, 0x00, 32768},           // Hynix
      {0xAD, {0x3A, 0x30, 0, 0, 0}, 0x5C, 32768},           // Hynix, out of range: the fallback code
      {0xAD, {0x3C, 0x2A, 0, 0, 0x80}, 0x00, 131072},       // 3-D
      {0xAD, {0x3C, 0x40, 0, 0, 0x80}, 0x00, 32768},        // 3-D out of range: the device code
      {0xAD, {0x5E, 0x2B, 0, 0, 0x80}, 0x00, 524288},       // v5
      {0xAD, {0x89, 0x28, 0, 0, 0xB0}, 0x00, 131072},       // v6
      {0xAD, {0x89, 0x28, 0, 0, 0x30}, 0x00, 0},            // no v6, fallback 0, device code unknown
      {0x98, {0x97, 0, 0, 0x80, 0}, 0x00, 65536},           // SmartNand
      {0x98, {0x48, 0, 0, 0x00, 0}, 0x48, 131072},          // Toshiba by code
      {0x45, {0x49, 0, 0, 0x00, 0}, 0x49, 262144},
      {0x9B, {0xD5, 0, 0, 0, 0}, 0x00, 174080},             // YMTC
      {0x9B, {0x49, 0, 0, 0, 0}, 0x00, 8192},
      {0xEF, {0xDC, 0, 0, 0, 0}, 0x00, 512},                // WinBond
      {0x2C, {0x48, 0, 0, 0, 0}, 0x00, 2048},               // Micron
      {0x2C, {0x44, 0, 0, 0, 0}, 0x00, 4096},
      {0x89, {0xCC, 0, 0, 0, 0}, 0x00, 98304},
      {0x2C, {0xD3, 0x94, 0, 0, 0}, 0x00, 1024},
      {0x2C, {0xD7, 0x94, 0, 0, 0}, 0x00, 4096},
      {0x2C, {0xD7, 0x95, 0, 0, 0}, 0x00, 131072},
      {0x2C, {0x35, 0, 0, 0, 0}, 0x00, 32768},              // no Micron rule: the device code
      {0xEC, {0x00, 0, 0, 0, 0}, 0xD7, 4096},               // another maker: the fallback code
      {0xEC, {0x48, 0, 0, 0, 0}, 0x00, 2048},
  };
  for (const Case& k : cases)
    EXPECT_EQ(USBSCSI7871::GetCode2Size(k.maker, k.id.data(), k.fallback), k.size)
        << std::hex << int(k.maker) << " " << int(k.id[0]);
  // The first byte is 0, so the size has to come from the second one, 0x1A.
  const Bytes tsb = {0x00, 0x1A};
  EXPECT_EQ(USBSCSI7871::code2sizeTSB14(tsb.data()), 65536u);
  // A code the maker's table lacks gives 0, so 0 has to be read as unknown and not as a size.
  EXPECT_EQ(USBSCSI7871::code2size(0x49, 0x2C), 0u);
  EXPECT_EQ(USBSCSI7871::code2size(0x48, 0x2C), 2048u);
  EXPECT_EQ(USBSCSI7871::code2size(0xE6, 0x2C), 8u);
  EXPECT_EQ(USBSCSI7871::code2size(0x00, 0x2C), 0u);
}

}  // namespace
