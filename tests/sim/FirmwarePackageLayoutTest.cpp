// The code images and firmware packages the update's tests build: read back by a small walker of
// their own (the image, "ORV_AFS", then files each followed by its 32-byte "ORV_AFE" trailer, read
// from the end), every helper and malformed variant lays out what its name says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FirmwarePackage.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct File {
  std::string name;
  Bytes content;
};

// The files from the last one backwards, then the marker's place: the walk stops at the first
// 32 bytes that are not a trailer, or at a trailer declaring more than lies before it.
struct Walk {
  std::vector<File> files;  // in package order
  size_t end = 0;           // where the walk stopped
  bool overlong = false;    // it stopped at a trailer declaring too much
  bool marker() const { return end >= 7 && std::memcmp(bytes->data() + end - 7, "ORV_AFS", 7) == 0; }
  const Bytes* bytes = nullptr;
};

Walk walk(const Bytes& p) {
  Walk w;
  w.bytes = &p;
  size_t at = p.size();
  while (at >= 32 && std::memcmp(&p[at - 32], "ORV_AFE", 7) == 0) {
    const size_t t = at - 32;
    for (size_t i = 7; i < 12; ++i) EXPECT_EQ(p[t + i], 0) << "trailer byte " << i;
    const uint32_t length = le32(p, t + 12);
    if (length > t) {
      w.overlong = true;
      break;
    }
    const char* name = reinterpret_cast<const char*>(&p[t + 16]);
    File f{std::string(name, strnlen(name, 16)), Bytes(p.begin() + long(t - length), p.begin() + long(t))};
    // The name field is NUL-padded: nothing follows the name.
    for (size_t i = f.name.size(); i < 16; ++i) EXPECT_EQ(p[t + 16 + i], 0) << f.name;
    w.files.insert(w.files.begin(), f);
    at = t - length;
  }
  w.end = at;
  return w;
}

std::vector<std::pair<std::string, size_t>> shape(const Walk& w) {
  std::vector<std::pair<std::string, size_t>> s;
  for (const File& f : w.files) s.emplace_back(f.name, f.content.size());
  return s;
}

const Bytes kImage = testsupport::codeImage("PKG0001", {8, 4});

}  // namespace

TEST(FirmwarePackageLayout, ACodeImageHasItsMarkVersionTableSectionsAndTrailer) {
  const Bytes image = testsupport::codeImage("V1.2", {3, 0, 5}, 2, 0x1234);
  ASSERT_EQ(image.size(), 512u + 8 * 512 + 2560);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 16),
            (Bytes{'C', 'O', 'D', 'E', ' ', 'B', 'L', 'O', 'C', 'K', 0x55, 0xAA, 0xAA, 0x55, 0x00, 0xFF}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[16]), 10), std::string("V1.2\0\0\0\0\0\0", 10));
  const uint16_t table[6] = {3, 0, 5, 0, 0, 0x1234};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(image[128 + 2 * i] | image[129 + 2 * i] << 8, table[i]) << i;
  EXPECT_EQ(image[140], 0);
  EXPECT_EQ(testsupport::codeSectionOffset(image, 0), 512u);
  EXPECT_EQ(testsupport::codeSectionOffset(image, 2), 512u + 3 * 512);
  EXPECT_EQ(testsupport::codeSectionOffset(image, 3), 512u + 8 * 512);
  // Sections differ from each other and from another seed's.
  const Bytes other = testsupport::codeImage("V1.2", {3, 0, 5}, 3, 0x1234);
  EXPECT_NE(Bytes(image.begin() + 512, image.begin() + 1024), Bytes(image.begin() + 2048, image.begin() + 2560));
  EXPECT_NE(Bytes(image.begin() + 512, image.end()), Bytes(other.begin() + 512, other.end()));
  EXPECT_THROW(testsupport::codeImage("ELEVEN_CHAR", {1}), std::invalid_argument);
}

TEST(FirmwarePackageLayout, APackageIsTheImageTheMarkerAndTrailedFiles) {
  for (size_t hynix : {size_t(0), size_t(1), size_t(5000)}) {
    SCOPED_TRACE(hynix);
    const Bytes p = testsupport::firmwarePackage(kImage, hynix);
    const Walk w = walk(p);
    ASSERT_FALSE(w.overlong);
    EXPECT_EQ(w.end, kImage.size() + 7);
    EXPECT_TRUE(w.marker());
    EXPECT_EQ(Bytes(p.begin(), p.begin() + long(kImage.size())), kImage);
    ASSERT_EQ(w.files.size(), hynix ? 3u : 2u);
    EXPECT_EQ(w.files[0].name, "id_page.bin");
    EXPECT_EQ(w.files[0].content, testsupport::idPageFile());
    EXPECT_EQ(w.files[1].name, "pad_page.bin");
    EXPECT_EQ(w.files[1].content, testsupport::padPageFile());
    if (hynix) {
      EXPECT_EQ(w.files[2].name, "HynixV5HT.bin");
      EXPECT_EQ(w.files[2].content, testsupport::hynixTableFile(hynix));
    }
  }
  EXPECT_EQ(testsupport::idPageFile().size(), 4096u);
  EXPECT_EQ(testsupport::padPageFile().size(), 8192u);
  // A name of 16 characters fills its field; a longer one is cut there.
  const Bytes t = testsupport::appendedTrailer("abcdefghijklmnopq", 0x01020304);
  ASSERT_EQ(t.size(), 32u);
  EXPECT_EQ(std::string(t.begin() + 16, t.end()), "abcdefghijklmnop");
  EXPECT_EQ(le32(t, 12), 0x01020304u);
}

TEST(FirmwarePackageLayout, EachMalformedPackageHasItsOneDefect) {
  using D = testsupport::PackageDefect;
  using Shape = std::vector<std::pair<std::string, size_t>>;
  struct Case {
    D defect;
    const char* what;
    size_t markerEnd;  // where the files start
    Shape files;
  };
  const size_t i = kImage.size() + 7;
  const Case cases[] = {
      {D::MarkerAtStart, "marker at 0", 7, {{"id_page.bin", 4096}, {"pad_page.bin", 8192}}},
      {D::NoFiles, "no files", i, {}},
      {D::NoIdPage, "no id page", i, {{"pad_page.bin", 8192}}},
      {D::EmptyIdPage, "empty id page", i, {{"id_page.bin", 0}, {"pad_page.bin", 8192}}},
      {D::ShortIdPage, "short id page", i, {{"id_page.bin", 4095}, {"pad_page.bin", 8192}}},
      {D::NoPadPage, "no pad page", i, {{"id_page.bin", 4096}}},
      {D::EmptyPadPage, "empty pad page", i, {{"id_page.bin", 4096}, {"pad_page.bin", 0}}},
      {D::ShortPadPage, "short pad page", i, {{"id_page.bin", 4096}, {"pad_page.bin", 8191}}},
      {D::DuplicateIdPage, "two id pages", i, {{"id_page.bin", 4096}, {"pad_page.bin", 8192}, {"id_page.bin", 4096}}},
      {D::NameWithSuffix, "a name with characters after it", i, {{"id_page.bin.old", 4096}, {"pad_page.bin", 8192}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes p = testsupport::malformedPackage(c.defect, kImage);
    const Walk w = walk(p);
    EXPECT_FALSE(w.overlong);
    EXPECT_EQ(w.end, c.markerEnd);
    EXPECT_TRUE(w.marker());
    EXPECT_EQ(shape(w), c.files);
    if (c.markerEnd == i) {
      EXPECT_EQ(Bytes(p.begin(), p.begin() + long(kImage.size())), kImage);
    }
    // The file contents are the good ones, cut short where the defect says.
    for (const File& f : w.files) {
      const Bytes good = f.name == "pad_page.bin" ? testsupport::padPageFile() : testsupport::idPageFile();
      if (c.defect == D::DuplicateIdPage && &f == &w.files.front()) {
        EXPECT_EQ(f.content, Bytes(4096, 0));
      } else {
        EXPECT_EQ(f.content, Bytes(good.begin(), good.begin() + long(f.content.size()))) << f.name;
      }
    }
  }
  // A trailer declaring more than lies before it, behind a good package.
  const Bytes p = testsupport::malformedPackage(D::OverlongTrailer, kImage);
  const Bytes good = testsupport::firmwarePackage(kImage);
  ASSERT_EQ(p.size(), good.size() + 32);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + long(good.size())), good);
  const Walk w = walk(p);
  EXPECT_TRUE(w.overlong);
  EXPECT_EQ(w.end, p.size());
  EXPECT_EQ(std::string(p.end() - 16, p.end()), std::string("id_page.bin\0\0\0\0\0", 16));
  EXPECT_GT(le32(p, good.size() + 12), good.size());
}
