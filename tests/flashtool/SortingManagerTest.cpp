// The update's per-logical-CE retry records and its device-information object.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "FH_Paramater.h"
#include "UFW_ST/SortingManager.h"
#include "UFW_ST/UpdateDeviceContext.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<FH_Paramater> flash(uint8_t ces, uint8_t dies, uint8_t channels) {
  auto fh = std::make_unique<FH_Paramater>();
  std::memset(fh.get(), 0, sizeof *fh);
  fh->FlhNumber = ces;
  fh->DieNumber = dies;
  fh->ChannelNumber() = channels;
  return fh;
}

bool allZero(const uint8_t* p) {
  for (uint32_t i = 0; i < SortingManager::kRecordBytes; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

TEST(SortingManager, LogicalCEsCountCEsInnermost) {
  SortingManager m;
  EXPECT_EQ(m.GetLogicalCECnt(), 0);
  EXPECT_EQ(m.GetRetryTable(0, 209), nullptr);
  auto fh = flash(2, 2, 1);
  m.Init(fh.get(), 2);
  EXPECT_EQ(m.Interleave, 1);
  EXPECT_EQ(m.CEPerGroup, 2);
  EXPECT_EQ(m.GetLogicalCECnt(), 4);
  struct Row {
    int ce, die, channel, lce;
  };
  for (const Row r : {Row{0, 0, 0, 0}, Row{1, 0, 0, 1}, Row{0, 1, 0, 2}, Row{1, 1, 0, 3}})
    EXPECT_EQ(m.GetLogicalCEByPhy(99, r.ce, r.die, r.channel), r.lce) << r.ce << r.die;
  auto wide = flash(2, 2, 2);
  m.Init(wide.get(), 2);
  EXPECT_EQ(m.GetLogicalCECnt(), 8);
  EXPECT_EQ(m.GetLogicalCEByPhy(0, 1, 1, 1), 7);
  EXPECT_EQ(m.GetLogicalCEByPhy(0, 0, 0, 1), 4);
}

TEST(SortingManager, RecordsBySelector) {
  SortingManager m;
  auto fh = flash(2, 2, 1);
  m.Init(fh.get(), 2);
  for (int lce = 0; lce < 4; ++lce) {
    ASSERT_NE(m.GetRetryTable(lce, 209), nullptr);
    EXPECT_TRUE(allZero(m.GetRetryTable(lce, 209)));
    EXPECT_TRUE(allZero(m.GetRetryTable(lce, 211)));
    EXPECT_NE(m.GetRetryTable(lce, 209), m.GetRetryTable(lce, 211));
  }
  Bytes d1(2048), d3(2048), other(2048, 0x5A);
  for (size_t i = 0; i < d1.size(); ++i) d1[i] = uint8_t(i + 1), d3[i] = uint8_t(i * 3 + 1);
  m.SetRetryTable(3, d1.data(), 209);
  m.SetRetryTable(3, d3.data(), 211);
  // Another selector writes nothing and reads the D1 record.
  m.SetRetryTable(3, other.data(), 210);
  m.SetRetryTable(2, other.data(), 210);
  EXPECT_EQ(Bytes(m.GetRetryTable(3, 209), m.GetRetryTable(3, 209) + 2048), d1);
  EXPECT_EQ(Bytes(m.GetRetryTable(3, 211), m.GetRetryTable(3, 211) + 2048), d3);
  EXPECT_EQ(m.GetRetryTable(3, 210), m.GetRetryTable(3, 209));
  EXPECT_TRUE(allZero(m.GetRetryTable(2, 209)));
  EXPECT_TRUE(allZero(m.GetRetryTable(2, 211)));

  // Outside the records: nothing read, nothing written.
  for (int lce : {4, -1, 1000}) {
    EXPECT_EQ(m.GetRetryTable(lce, 209), nullptr) << lce;
    EXPECT_EQ(m.GetRetryTable(lce, 211), nullptr) << lce;
    m.SetRetryTable(lce, other.data(), 209);
  }
  m.SetRetryTable(0, nullptr, 209);
  EXPECT_TRUE(allZero(m.GetRetryTable(0, 209)));

  // A second Init starts from zeroed records (the earlier ones freed: the sanitizer run's leak
  // check sees them).
  m.Init(fh.get(), 2);
  EXPECT_TRUE(allZero(m.GetRetryTable(3, 209)));
  EXPECT_TRUE(allZero(m.GetRetryTable(3, 211)));
  m.Init(nullptr, 2);
  EXPECT_EQ(m.GetLogicalCECnt(), 0);
  EXPECT_EQ(m.GetRetryTable(0, 209), nullptr);
}

TEST(UpdateDeviceContext, Defaults) {
  // Built over bytes that are not zero: every default is the constructor's.
  alignas(UpdateDeviceContext) unsigned char storage[sizeof(UpdateDeviceContext)];
  std::memset(storage, 0xAA, sizeof storage);
  UpdateDeviceContext* ctx = new (storage) UpdateDeviceContext;
  const Bytes zero16(16, 0), zero250(250, 0);
  struct Row {
    const char* field;
    bool holds;
  };
  const Row rows[] = {
      {"descriptor letter", ctx->Desc.letter == 0},
      {"descriptor drive number", ctx->Desc.driveNumber == 0},
      {"descriptor flag", ctx->Desc.flag == 0},
      {"descriptor name", ctx->Desc.name[0] == 0},
      {"u32 0", ctx->Flags == 0},
      {"i32 -1", ctx->SlotA == -1},
      {"u8 0", ctx->StateByte == 0},
      {"two texts empty", ctx->TextA[0].empty() && ctx->TextA[1].empty()},
      {"second i32 -1", ctx->SlotB == -1},
      {"16 bytes zero", Bytes(ctx->Reserved16, ctx->Reserved16 + 16) == zero16},
      {"two more texts empty", ctx->TextB[0].empty() && ctx->TextB[1].empty()},
      {"no command object", ctx->CommandObject == nullptr},
      {"250 bytes zero", Bytes(ctx->Reserved250, ctx->Reserved250 + 250) == zero250},
      {"last byte 255", ctx->Marker == 255},
  };
  for (const Row& r : rows) EXPECT_TRUE(r.holds) << r.field;
  ctx->~UpdateDeviceContext();
}
