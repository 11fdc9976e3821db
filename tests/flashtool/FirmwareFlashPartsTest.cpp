// The flash parts the firmware update's tests use, as the flash database reads their rows: each
// part is found on both CEs, has the geometry of the simulated flash the tests give it, and is
// the kind of flash its name says.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "FlashTestSupport.h"
#include "MyFlashInfo.h"
#include "UFWCheck.h"

using testsupport::FlashPart;

TEST(FirmwareFlashParts, TheirRowsGiveTheSimulatedGeometryAndTheirKind) {
  const std::string text = testsupport::flashPartsCsv();
  MyFlashInfo db;
  ASSERT_TRUE(db.LoadBuf(text.data(), static_cast<uint32_t>(text.size())));
  EXPECT_EQ(db.ColumnCount(), 68);
  struct Case {
    FlashPart part;
    const char* name;
    std::function<void(const FH_Paramater&)> kind;
  };
  const auto toshibaMlc = [](const FH_Paramater& fh) {
    EXPECT_EQ(fh.ED3(), 0);
    EXPECT_EQ(fh.b3D(), 0);
    EXPECT_EQ(fh.LevelCount(), 4);
    EXPECT_EQ(fh.bToggle(), 'T');
    EXPECT_EQ(fh.bTSB3D_G1 | fh.isBics3 | fh.bBiCS4 | fh.bTSB3D_G4, 0);
  };
  const Case cases[] = {
      {FlashPart::Hynix3dTlc, "H3DT90",
       [](const FH_Paramater& fh) {
         EXPECT_EQ(fh.ED3(), 1);
         EXPECT_EQ(fh.bHynix3D, 1);
         EXPECT_EQ(fh.bHynix3D_90, 1);
         EXPECT_EQ(fh.bHynixD3, 0);
       }},
      {FlashPart::MicronN28a, "N28A",
       [](const FH_Paramater& fh) {
         EXPECT_EQ(fh.ED3(), 1);
         EXPECT_EQ(fh.bMicron3DTLC, 1);
         EXPECT_EQ(fh.bN28A, 1);
       }},
      {FlashPart::ToshibaMlc, "T2DMLC", toshibaMlc},
      {FlashPart::ToshibaMlc32k, "T2DM32", toshibaMlc},
      {FlashPart::SamsungMlc, "S2DMLC",
       [](const FH_Paramater& fh) {
         EXPECT_EQ(fh.maker(), FH_MAKER_SAMSUNG);
         EXPECT_EQ(fh.ED3(), 0);
         EXPECT_EQ(fh.b3D(), 0);
         EXPECT_EQ(fh.LevelCount(), 4);
       }},
      {FlashPart::IntelB27a, "B27A",
       [](const FH_Paramater& fh) {
         EXPECT_EQ(fh.maker(), FH_MAKER_INTEL);
         EXPECT_EQ(fh.ED3(), 1);
         EXPECT_EQ(fh.bMicron3DTLC, 1);
         EXPECT_EQ(fh.bB27A, 1);
         EXPECT_EQ(fh.bN48R, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> id = testsupport::flashPartId(c.part);
    const nlohmann::json flash = testsupport::firmwareFlash(c.part);
    auto fh = flashtest::zeroRecord();
    const auto s = flashtest::slots({id, id});
    ASSERT_TRUE(db.GetParameter(s.data(), fh.get(), nullptr));
    EXPECT_STREQ(fh->FlashName, c.name);
    EXPECT_EQ(std::vector<uint8_t>(fh->id, fh->id + id.size()), id);
    EXPECT_EQ(flash["id"].get<std::vector<uint8_t>>(), id);
    EXPECT_NE(fh->RowValid(), 0);
    // The geometry the simulated flash of the update's tests has.
    EXPECT_EQ(uint32_t(fh->FlhNumber), flash["ces"].get<uint32_t>());
    EXPECT_EQ(uint32_t(fh->DieNumber), flash["dies"].get<uint32_t>());
    EXPECT_EQ(fh->Block_Per_Die, flash["blocksPerDie"].get<uint32_t>());
    EXPECT_EQ(fh->BlockPerDiePow2, flash["dieStride"].get<uint32_t>());
    EXPECT_EQ(fh->PagePerBlock, flash["pagesPerBlock"].get<uint32_t>());
    EXPECT_EQ(fh->PageSizeK * 1024u, flash["pageBytes"].get<uint32_t>());
    EXPECT_EQ(uint32_t(fh->PageDataBytes()), flash["pageBytes"].get<uint32_t>());
    c.kind(*fh);
  }
  UFWTakeCheckReports();
}
