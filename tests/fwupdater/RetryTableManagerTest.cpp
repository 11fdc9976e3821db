// The read-retry table manager: the choice of the built-in tables by the flash record, their
// versions and storage, the programming; and on the simulated W35 drive running its burner the
// Hynix OTP reads, the vote over their copies and the planar Hynix (8T2x) tables.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "FH_Paramater.h"
#include "FlashInfoCsv.h"
#include "RetryTableManager.h"
#include "RetryTables.h"
#include "SortingManager.h"
#include "UpdaterTestSupport.h"

using namespace fwtest;

namespace {

// A retry table is held in 2048 bytes: byte 0 the number of steps, byte 1 the bytes per step, the
// steps from byte 2 on, zeros behind them. The tests compare all 2048 bytes, so stale data behind
// a short table makes them fail.
constexpr size_t kTable = 2048;
// An OTP reply carries the step count in byte 512, the bytes per step in byte 520 and its table
// data from byte 528 on.
constexpr size_t kReply = 8192;
using Flag = unsigned char FH_Paramater::*;

// Built-in tables are only as long as their steps, so the copy length comes from their own first
// two bytes: a 31 x 7 table gives 2 + 217 = 219 bytes. The zeros behind make the result comparable
// with what the manager stores.
Bytes padded(const unsigned char* table) {
  Bytes b(kTable, 0);
  std::copy(table, table + 2 + size_t(table[0]) * table[1], b.begin());
  return b;
}

// n x r table bytes, step 0 zero unless `firstStep`, the others all nonzero.
Bytes otpTable(int n, int r, uint8_t seed, bool firstStep = false) {
  Bytes t(size_t(n) * r, 0);
  // Setting bit 0 keeps the filled bytes nonzero, so a step holds only zeros where the test wants
  // it to. The seed and the index terms make tables of different dies and different steps
  // distinguishable.
  for (size_t i = firstStep ? 0 : size_t(r); i < t.size(); ++i) t[i] = uint8_t(seed + 29 * i + (i >> 4)) | 0x01;
  return t;
}

// The table the manager makes of an OTP table: the zero step, then the steps behind it.
Bytes decoded(int n, int r, const Bytes& table) {
  Bytes out(kTable, 0);
  out[0] = uint8_t(n);
  out[1] = uint8_t(r);
  // A zero first step in the OTP data is the same as the zero step the output starts with, so it
  // is skipped. For 31 x 7 that copies 210 of the 217 bytes to output byte 9, and table byte i
  // lands at output byte 2 + i.
  const bool zeroFirst = std::all_of(table.begin(), table.begin() + r, [](uint8_t v) { return v == 0; });
  std::copy(table.begin() + (zeroFirst ? r : 0), table.end(), out.begin() + 2 + r);
  return out;
}

class RetryManager : public CommandObjectTest {
 protected:
  // The manager gets raw pointers to the record and to the sorting manager. Both are declared
  // before it and so outlive it on destruction. start() replaces the record, which is why it has
  // to end in bind().
  std::unique_ptr<FH_Paramater> rec = std::make_unique<FH_Paramater>();
  SortingManager sorting;
  std::unique_ptr<RetryTableManager> mgr;

  // The W35 drive running its burner, its flash of `ces` CEs and `dies` dies with this ID, the
  // key given; the record says the same (TLC when `tlc`) and the manager is bound to it.
  void start(const Bytes& id, int ces = 2, int dies = 2, bool tlc = true) {
    // The simulated flash and the record are filled from the same arguments. A test that wants
    // them to differ, or wants more flags, changes the record afterwards.
    sim::DriveSpec d = w35(Mode::Burner);
    d.sections["flash"] = {{"id", id}, {"ces", ces}, {"dies", dies}};
    build({d});
    open();
    ASSERT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(Mode::Burner));
    ASSERT_EQ(c->USB_SetAPKey(), 0);
    rec = std::make_unique<FH_Paramater>();
    std::memcpy(rec->ID, id.data(), std::min(id.size(), sizeof rec->ID));
    rec->FlhNumber = uint8_t(ces);
    rec->DieNumber = uint8_t(dies);
    // With one channel the logical CE count is CEs times dies, 2 x 2 = 4 by default. A test that
    // needs more channels sets them and binds again.
    rec->ChannelNumber = 1;
    rec->Block_Per_Die = 16;
    rec->ED3 = tlc ? 1 : 0;
    rec->b3D = tlc ? 1 : 0;
    bind();
  }
  // A new manager, as every request gets, on new tables.
  void bind(_ReplacegTC options = {}) {
    // The sorting manager takes its layout from the record, so it is set up before the retry
    // manager that stores tables in it. The clear at the end drops the traffic and messages of
    // opening the drive; the checks then see only what the test itself causes.
    sorting.Init(rec.get(), 0);
    mgr = std::make_unique<RetryTableManager>();
    mgr->Init(rec.get(), c.get(), options, &sorting);
    clear();
  }
  void name(const char* text) {
    std::memset(rec->PartName, 0, sizeof rec->PartName);
    // The field was zeroed first and one byte is held back, so the name stays terminated even when
    // the text is longer than the field.
    std::strncpy(rec->PartName, text, sizeof rec->PartName - 1);
  }
  Bytes stored(int ce, int selector) {
    const unsigned char* t = sorting.GetRetryTable(ce, selector);
    // A missing table comes back as an empty vector, which never equals 2048 zero bytes. A CE
    // without storage is thus told from a CE whose table is cleared.
    return t ? Bytes(t, t + kTable) : Bytes();
  }
  Bytes buffer(int selector, int& result) {
    // The buffer starts as 0xEE, so every byte the manager fails to write shows up in a comparison
    // with the expected table, the zero tail included.
    Bytes out(kTable, 0xEE);
    result = mgr->RTManager_GetRetryTableBuffer(selector, false, out.data());
    return out;
  }
  // The command blocks the tunnel carried, each with the data that went out behind it.
  std::vector<std::pair<Bytes, Bytes>> commandBlocks() {
    std::vector<std::pair<Bytes, Bytes>> v;
    // A tunnelled command is a CDB starting 06 FE C1 whose data starts with a 512-byte sector
    // holding the block. Of that sector the first 16 bytes are kept; whatever follows it is the
    // data of the command. The size test has to come before the slicing, since the slice starts at
    // byte 512.
    for (const auto& e : journal())
      if (e.cdb.size() > 2 && e.cdb[0] == 0x06 && e.cdb[1] == 0xFE && e.cdb[2] == 0xC1 && e.dataOut.size() >= 512 &&
          e.dataOut[0] == 0x06)
        v.emplace_back(Bytes(e.dataOut.begin(), e.dataOut.begin() + 16), Bytes(e.dataOut.begin() + 512, e.dataOut.end()));
    return v;
  }
  // The retry-table reads (06 F6 BF <op>) as (mode byte, die offset, CE, pass).
  std::vector<std::tuple<int, int, int, int>> reads(int op = 2) {
    // The operation byte tells the kinds apart: 2 is the read of an OTP area, 3 the read of the
    // base registers. The order of the journal is kept, so the tests can check the sequence of
    // CEs, dies and passes.
    std::vector<std::tuple<int, int, int, int>> v;
    for (const auto& [block, data] : commandBlocks())
      if (block[1] == 0xF6 && block[2] == 0xBF && block[3] == op) v.emplace_back(block[4], block[5], block[6], block[7]);
    return v;
  }
  void area(uint8_t ce, uint8_t offset, uint8_t pass, uint8_t mode, int n, int r, const Bytes& table,
            const std::vector<sim::c7871::OtpCorruption>& corruptions = {}) {
    sim::c7871::setOtpRetryArea(drive(), ce, offset, pass, mode, uint8_t(n), uint8_t(r), table, corruptions);
  }
  // An area whose reply is only its header: n steps of r bytes announced.
  void header(uint8_t ce, uint8_t offset, uint8_t pass, uint8_t mode, uint8_t n, uint8_t r) {
    // The filler is 0x5A and not zero, so a table wrongly decoded from this area would not look
    // like an empty one.
    Bytes a(kReply, 0x5A);
    a[512] = n;
    a[520] = r;
    sim::c7871::setOtpRetryAreaBytes(drive(), ce, offset, pass, mode, a);
  }
  // The reply of an area as the burner gives it, in a buffer of exactly its size.
  std::unique_ptr<unsigned char[]> reply(uint8_t mode, uint8_t ce, uint8_t offset, uint8_t pass) {
    // The allocation has exactly the size of the reply, so a vote that reads behind its end leaves
    // the heap block and is caught under the address sanitizer. A larger or a stack buffer would
    // hide that.
    std::unique_ptr<unsigned char[]> r(new unsigned char[kReply]());
    EXPECT_EQ(c->ST_GetSetRetryTable(2, mode, r.get(), int(kReply), ce, offset, pass), 0);
    return r;
  }
  uint32_t status(int ce, int selector) {
    // Selector 211 stands for D3 and has its own status array; every other selector is looked up
    // among the D1 values.
    return selector == 211 ? rec->RetryStatusD3[ce] : rec->RetryStatusD1[ce];
  }
};

// Two ID bytes steer the OTP path: byte 5 takes part in the mode byte on flash that is not 3-D,
// and byte 6 of CE 0 selects the candidate passes of the 80 kind. Tests copy this ID and change
// just those bytes.
const Bytes kHynix3D = {0xAD, 0x3C, 0x18, 0xA3, 0x61, 0x80, 0x00};

}  // namespace

// ---- The choice of the built-in tables ----

TEST_F(RetryManager, TheRecordChoosesTheBuiltInTableAndEveryLogicalCeHoldsIt) {
  struct Row {
    const char* what;
    Bytes id;  // maker, ID byte 1 (die size code), ID byte 2 (its shift)
    bool tlc;
    uint8_t design;
    Flag flag;
    int selector;
    // Null and a table of zero steps are different expectations. Null means result 1 and the
    // failure message; a 0 x 0 table means result 0, although both leave 2048 zero bytes in the
    // output.
    const unsigned char* table;  // null: failure
  };
  // Pointers to members let a row name the one flag it needs, and let the loop below clear all of
  // them by the same list before it sets that one.
  const Flag none = nullptr;
  const Flag b2 = &FH_Paramater::bBiCS2, b3 = &FH_Paramater::bBiCS3, b4 = &FH_Paramater::bBiCS4,
             qlc = &FH_Paramater::bToshibaQlc, ymtc = &FH_Paramater::bYMTC;
  // The size code in ID byte 1 is shifted right by ID byte 2: code 48 is 128 Gbit, so with shift 1
  // it becomes 64, and code 3A with shift 1 is 16 / 2 = 8 Gbit. The last one is a size for which
  // BiCS3 has no D3 table.
  const Bytes sd16 = {0x45, 0x3A, 0}, sd32 = {0x45, 0x3C, 0}, sd64 = {0x01, 0x3E, 0}, sd128 = {0x45, 0x48, 0},
              ts16 = {0x98, 0x3A, 0}, ts32 = {0x98, 0x3C, 0}, ts64 = {0x98, 0x3E, 0}, ts128 = {0x98, 0x48, 0},
              ts64b = {0x98, 0x48, 1}, ts8 = {0x98, 0x3A, 1};
  // The uniqueness check below leaves this table out by its address, so the rows have to point at
  // this very array and not at another pair of zeros.
  static const unsigned char empty[2] = {0, 0};
  // Several rows set a design and a BiCS flag together to fix which one wins. Toshiba with design
  // 36 and BiCS3 must give the 24 nm table, not the BiCS3 one. For SanDisk the design counts for
  // D3 only: with design 36 its D1 choice is still the general table.
  const Row rows[] = {
      // TLC, D1
      {"SanDisk BiCS2", sd32, true, 0, b2, 209, SD_3D_BiCS2_D1_Retry},
      {"SanDisk BiCS3 16 Gbit", sd16, true, 0, b3, 209, SanDisk_D3_BiCS3_128Gb_D1_Retry},
      {"SanDisk BiCS3 32 Gbit", sd32, true, 0, b3, 209, SanDisk_D3_BiCS3_256Gb_D1_Retry},
      {"SanDisk BiCS3 64 Gbit, maker 01", sd64, true, 0, b3, 209, SanDisk_D3_BiCS3_512Gb_D1_Retry},
      {"SanDisk BiCS3 128 Gbit: empty", sd128, true, 0, b3, 209, empty},
      {"SanDisk BiCS4 32 Gbit", sd32, true, 0, b4, 209, SD_3D_BiCS4_256Gb_D1_Retry},
      {"SanDisk BiCS4 64 Gbit", sd64, true, 0, b4, 209, SD_3D_BiCS4_512Gb_D1_Retry},
      {"SanDisk BiCS4 16 Gbit: empty", sd16, true, 0, b4, 209, empty},
      {"SanDisk other", sd32, true, 36, none, 209, TSB_19nm_ed3_D1_Retry},
      {"Micron", {0x2C, 0x3C, 0}, true, 0, none, 209, IM_MLC_Retry},
      {"Intel", {0x89, 0x3C, 0}, true, 0, none, 209, IM_MLC_Retry},
      {"Toshiba design 36", ts32, true, 36, b3, 209, TSB_24nm_ed3_D1_Retry},
      {"Toshiba design 37", ts32, true, 37, b3, 209, TSB_32nm_ed3_D1_Retry},
      {"Toshiba design 40", ts32, true, 40, none, 209, TSB_32nm_ed3_D1_Retry},
      {"Toshiba design 22", ts32, true, 22, b3, 209, TSB_A19nm_ed3_D1_Retry},
      {"Toshiba design 21", ts32, true, 21, b3, 209, TSB_1Z_ed3_D1_Retry},
      {"YMTC design 21 is not Toshiba's", {0x9B, 0x3C, 0}, true, 21, none, 209, TSB_19nm_ed3_D1_Retry},
      {"Toshiba BiCS2", ts32, true, 0, b2, 209, TSB_3D_ed3_D1_Retry},
      {"Toshiba BiCS3", ts32, true, 0, b3, 209, TSB_3D_BiCS3_D1_Retry},
      {"Toshiba QLC", ts32, true, 0, qlc, 209, TSB_BiCS4_QLC_D1_Retry},
      {"Toshiba BiCS4", ts32, true, 0, b4, 209, TSB_3D_BiCS4_D1_Retry},
      {"YMTC", {0x9B, 0x3C, 0}, true, 0, ymtc, 209, YMTC_3D_D1_Retry},
      {"Toshiba other", ts32, true, 0, none, 209, TSB_19nm_ed3_D1_Retry},
      // TLC, D3
      {"Micron D3", {0x2C, 0x3C, 0}, true, 0, none, 211, IM_MLC_Retry},
      {"SanDisk D3 design 36", sd32, true, 36, b3, 211, TSB_19nm_ed3_D1_Retry},
      {"SanDisk D3 design 22", sd32, true, 22, b3, 211, SD_A19nm_eD3_Retry},
      {"SanDisk D3 design 21", sd32, true, 21, b3, 211, SD_1Z_ed3_D3_Retry},
      {"SanDisk D3 BiCS2", sd32, true, 0, b2, 211, SD_3D_BiCS2_D3_Retry},
      {"SanDisk D3 BiCS3 16", sd16, true, 0, b3, 211, SanDisk_D3_BiCS3_128Gb_D3_Retry},
      {"SanDisk D3 BiCS3 32", sd32, true, 0, b3, 211, SanDisk_D3_BiCS3_256Gb_D3_Retry},
      {"SanDisk D3 BiCS3 64", sd64, true, 0, b3, 211, ZEP_WD_BiCS3_512Gb_Intergration},
      {"SanDisk D3 BiCS3 128: none", sd128, true, 0, b3, 211, nullptr},
      {"SanDisk D3 BiCS4 32", sd32, true, 0, b4, 211, SD_3D_BiCS4_256Gb_D3_Retry},
      {"SanDisk D3 BiCS4 64", sd64, true, 0, b4, 211, ZEP_WD_Bics4_512Gb_D3_Retry},
      {"SanDisk D3 BiCS4 other", sd128, true, 0, b4, 211, TSB_3D_BiCS4_D3_Retry},
      {"SanDisk D3 other", sd32, true, 0, none, 211, SD_19nm_eD3_Retry},
      {"Toshiba D3 design 36", ts32, true, 36, b3, 211, TSB_24nm_eD3_Retry},
      {"Toshiba D3 design 37", ts32, true, 37, b3, 211, eD3_Rrtry},
      {"Toshiba D3 design 22", ts32, true, 22, b3, 211, TSB_A19nm_eD3_Retry},
      {"Toshiba D3 design 21", ts32, true, 21, b3, 211, TSB_1Z_ed3_D3_Retry},
      {"Toshiba D3 BiCS2", ts32, true, 0, b2, 211, TSB_Bics2_eD3_Retry_HV_CM101},
      {"Toshiba D3 BiCS3 16", ts16, true, 0, b3, 211, TSB_3D_BiCS3_128Gb_D3_Retry},
      {"Toshiba D3 BiCS3 32", ts32, true, 0, b3, 211, TSB_3D_BiCS3_256Gb_D3_Retry},
      {"Toshiba D3 BiCS3 64", ts64, true, 0, b3, 211, TSB_3D_BiCS3_512Gb_D3_Retry},
      {"Toshiba D3 BiCS3 8: none", ts8, true, 0, b3, 211, nullptr},
      {"Toshiba D3 QLC", ts32, true, 0, qlc, 211, TSB_BiCS4_QLC_D3_Retry},
      {"Toshiba D3 BiCS4 code 3A", ts16, true, 0, b4, 211, TSB_3D_BiCS4_D3_Retry},
      {"Toshiba D3 BiCS4 code 3C", ts32, true, 0, b4, 211, TSB_3D_BiCS4_D3_Retry},
      {"Toshiba D3 BiCS4 64", ts64, true, 0, b4, 211, Toshiba_D3_BiCS4_512Gb_D3_Retry},
      {"Toshiba D3 BiCS4 64 by shift", ts64b, true, 0, b4, 211, Toshiba_D3_BiCS4_512Gb_D3_Retry},
      {"Toshiba D3 BiCS4 128", ts128, true, 0, b4, 211, TSB_3D_BiCS4_D3_Retry},
      {"YMTC D3", {0x9B, 0x3C, 0}, true, 0, ymtc, 211, YMTC_3D_D3_Retry},
      {"Toshiba D3 other", ts32, true, 0, none, 211, TSB_19nm_eD3_Retry},
      {"TLC, an unknown selector", ts32, true, 0, b3, 210, nullptr},
      // Planar
      {"Micron L95B", {0x2C, 0x84, 0x64, 0x54, 0xA9}, false, 0, none, 209, IM_MLC_L95B_Retry},
      {"Micron planar", {0x2C, 0x84, 0x64, 0x54, 0xAA}, false, 0, none, 209, IM_MLC_Retry},
      {"Intel planar", {0x89, 0x84, 0x64, 0x54, 0xA9}, false, 0, none, 211, IM_MLC_Retry},
      {"SanDisk planar design 26", sd32, false, 26, none, 209, TSB_24nm_MLC_Retry},
      {"SanDisk planar design 21", sd32, false, 21, none, 209, SD_15nm_MLC_Retry},
      {"SanDisk planar design 25", sd32, false, 25, none, 211, SD_19nm_MLC_Retry},
      {"Toshiba planar design 22", ts32, false, 22, none, 209, TSB_A19_MLC_Retry},
      {"Toshiba planar design 21", ts32, false, 21, none, 209, TSB_1Znm_MLC_Retry},
      {"Toshiba planar design 24", ts32, false, 24, none, 211, TSB_24nm_MLC_Retry},
      {"YMTC planar D1", {0x9B, 0x3C, 0}, false, 0, none, 209, YMTC_3D_DBS_D1_Retry},
      {"YMTC planar D3", {0x9B, 0x3C, 0}, false, 0, none, 211, YMTC_3D_DBS_D2_Retry},
      {"YMTC planar 210", {0x9B, 0x3C, 0}, false, 0, none, 210, nullptr},
      {"Samsung design 20", {0xEC, 0x3C, 0}, false, 20, none, 209, SAMSUNG_14nm_MLC_Retry},
      {"Samsung design 21", {0xEC, 0x3C, 0}, false, 21, none, 209, SAMSUNG_15nm_MLC_Retry},
      {"Samsung design 19", {0xEC, 0x3C, 0}, false, 19, none, 209, TSB_24nm_MLC_Retry},
      {"another maker", {0x01, 0x3C, 0}, false, 21, none, 211, TSB_24nm_MLC_Retry},
  };
  start({0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72}, 2, 2);
  // Each row's table must be told from every other's by its bytes.
  std::set<Bytes> distinct;
  // One set holds addresses, the other contents. If two different arrays had equal bytes, the
  // contents set would be smaller and a wrong choice between them would pass unnoticed in the rows
  // below.
  std::set<const unsigned char*> tables;
  for (const Row& k : rows)
    if (k.table && k.table != empty) tables.insert(k.table), distinct.insert(padded(k.table));
  EXPECT_EQ(distinct.size(), tables.size());

  for (const Row& k : rows) {
    SCOPED_TRACE(k.what);
    // Rows give three or five ID bytes. Without the clearing, bytes 3 and 4 of a Micron row would
    // stay in the record and could sway the rows after it.
    std::memset(rec->ID, 0, sizeof rec->ID);
    std::copy(k.id.begin(), k.id.end(), rec->ID);
    rec->ED3 = k.tlc;
    rec->Design = k.design;
    for (Flag f : {b2, b3, b4, qlc, ymtc}) (*rec).*f = 0;
    if (k.flag) (*rec).*k.flag = 1;
    // Binding again gives each row a new manager and new tables, so a table left by the row before
    // cannot satisfy the checks, nor can an earlier message.
    bind();
    // -9 is none of the results the manager gives here (0, 1 and -1), so a result that was never
    // assigned cannot pass.
    int result = -9;
    const Bytes out = buffer(k.selector, result);
    if (!k.table) {
      EXPECT_EQ(result, 1);
      EXPECT_TRUE(emitted.contains("bSetRetryTable"));
      // On failure the output is cleared, not left alone: the 0xEE filler has to be gone. The CEs
      // keep their storage as well, but with zeros under both selectors.
      EXPECT_EQ(out, Bytes(kTable, 0));
      for (int ce = 0; ce < 4; ++ce) EXPECT_EQ(stored(ce, 209), Bytes(kTable, 0)) << ce;
      for (int ce = 0; ce < 4; ++ce) EXPECT_EQ(stored(ce, 211), Bytes(kTable, 0)) << ce;
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(emitted.contains("bSetRetryTable"));
    EXPECT_EQ(out, padded(k.table));
    ASSERT_EQ(sorting.GetLogicalCECnt(), 4);
    for (int ce = 0; ce < 4; ++ce) EXPECT_EQ(stored(ce, k.selector), padded(k.table)) << ce;
    // Choosing a built-in table is done from the record alone. No command may reach the drive,
    // since this request did not ask for programming.
    EXPECT_TRUE(journal().empty());
  }
}

TEST_F(RetryManager, MicronPartsReadWithAddressCyclesGetEightSteps) {
  start({0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72});
  // Each of the three flags is tried alone, with the other two cleared, because one of them has to
  // be enough for the change of the step count.
  for (Flag f : {&FH_Paramater::bMicronChecked, &FH_Paramater::bB37R, &FH_Paramater::bB47R}) {
    std::memset(rec->ID, 0, sizeof rec->ID);
    const Bytes n48r = {0x2C, 0xD3, 0x0C, 0x32, 0xEA, 0x30};
    std::copy(n48r.begin(), n48r.end(), rec->ID);
    rec->bMicronChecked = rec->bB37R = rec->bB47R = 0;
    (*rec).*f = 1;
    for (int selector : {209, 211}) {
      bind();
      int result = -9;
      Bytes expected = padded(IM_MLC_Retry);
      // Only the count byte is changed, after the padding. Any steps the built-in table has behind
      // the eighth therefore stay in the buffer, and the comparison expects them there.
      expected[0] = 8;
      EXPECT_EQ(buffer(selector, result), expected);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(stored(1, selector), expected);
    }
  }
}

TEST_F(RetryManager, TheDieSizeComesFromTheIdCodeOrTheRecordsValue) {
  struct Case {
    uint8_t code, shift;
    uint32_t mbit;
    unsigned gbit;
  };
  // A known code wins over the Mbit value: 3C with 8192 Mbit is still 32. Shift 6 acts as 2, which
  // makes 32 into 8 Gbit. Only an unknown code falls back on the Mbit value divided by 1024,
  // without a fraction: 262144 gives 256 and 1023 gives 0.
  const Case cases[] = {{0x48, 0, 0, 128}, {0x48, 1, 0, 64},  {0x3E, 0, 0, 64},  {0x3E, 3, 0, 8},
                        {0x35, 0, 0, 32},  {0x37, 0, 0, 32},  {0x3C, 0, 0, 32},  {0x3C, 6, 0, 8},
                        {0x3A, 0, 0, 16},  {0x3A, 2, 0, 4},   {0x3C, 0, 8192, 32}, {0xDE, 0, 262144, 256},
                        {0xDE, 1, 1023, 0}, {0x00, 0, 65536, 64}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(k.code) << " " << int(k.shift));
    // The record is zeroed for every case, so the size can depend on nothing but the three fields
    // set here.
    FH_Paramater r{};
    r.ID[1] = k.code;
    r.ID[2] = k.shift;
    r.DieSizeMbit = k.mbit;
    EXPECT_EQ(RetryTableManager::dieSizeGbit(&r), k.gbit);
  }
  // The value comes from the table's parameter columns as bytes 160-163 of the record.
  const Bytes id = {0x98, 0xDE, 0x98, 0xB3, 0x76, 0x72};
  // The four columns form a little-endian number: 00 00 02 00 is 0x20000, or 131072 Mbit, and
  // divided by 1024 this is 128 Gbit. Code DE is not a known size code, so the fallback is what
  // gets tested.
  std::map<int, uint8_t> params = plainRow({{P(160), 0x00}, {P(161), 0x00}, {P(162), 0x02}, {P(163), 0x00}});
  const std::string csv = testsupport::flashInfoHeader(145) + testsupport::flashInfoRow("TH58", id, params, 145);
  USBSCSI7871 table;
  table.LoadBuf(reinterpret_cast<const unsigned char*>(csv.data()), static_cast<long>(csv.size()));
  Bytes ids(528, 0);
  std::copy(id.begin(), id.end(), ids.begin());
  // No drive is started in this test. The row is loaded into the record the fixture was created
  // with, and the assertion stops the test if the ID finds no row.
  ASSERT_TRUE(table.GetParameter(ids.data(), rec.get(), "flow.ini", 0, 0, true));
  EXPECT_EQ(rec->DieSizeMbit, 0x20000u);
  EXPECT_EQ(RetryTableManager::dieSizeGbit(rec.get()), 128u);
}

TEST_F(RetryManager, TheVersionMapNamesTheSanDiskTablesAndIsRebuiltAtEverySet) {
  start({0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72});
  // The last three tables are not part of the map and must report version 0, the same value as a
  // table that is not known at all.
  const std::pair<const unsigned char*, int> versions[] = {
      {SanDisk_D3_BiCS3_128Gb_D1_Retry, 0x11}, {SanDisk_D3_BiCS3_256Gb_D1_Retry, 0x01},
      {SanDisk_D3_BiCS3_256Gb_D1_Retry_Merge, 0x53}, {SanDisk_D3_BiCS3_512Gb_D1_Retry, 0x11},
      {SD_3D_BiCS4_256Gb_D1_Retry, 0x41}, {SD_3D_BiCS4_512Gb_D1_Retry, 0x01},
      {SanDisk_D3_BiCS3_128Gb_D3_Retry, 0x11}, {SanDisk_D3_BiCS3_256Gb_D3_Retry, 0x01},
      {SanDisk_D3_BiCS3_256Gb_D3_Retry_Merge, 0x53}, {SanDisk_D3_BiCS3_512Gb_D3_Retry, 0x11},
      {SD_3D_BiCS4_256Gb_D3_Retry, 0x41}, {SD_3D_BiCS4_512Gb_D3_Retry, 0x01},
      {IM_MLC_Retry, 0}, {TSB_3D_BiCS3_D3_Retry, 0}, {SD_3D_BiCS3_D3_Retry, 0}};
  const Bytes merge = padded(SanDisk_D3_BiCS3_256Gb_D1_Retry_Merge);
  // Nothing is mapped before the map is built.
  EXPECT_EQ(mgr->RTManager_GetRetryTableVersion(merge.data()), 0);
  int result = -9;
  // The record carries a Toshiba ID, so the set itself picks a Toshiba table. The SanDisk versions
  // become known all the same: the map does not depend on which table was chosen.
  buffer(209, result);  // a set builds it
  EXPECT_EQ(mgr->RTManager_GetRetryTableVersion(merge.data()), 0x53);
  for (const auto& [table, version] : versions) {
    // The lookup gets a padded copy at another address, so it has to go by the contents of the
    // table and not by the pointer.
    const Bytes copy = padded(table);
    EXPECT_EQ(mgr->RTManager_GetRetryTableVersion(copy.data()), version);
  }
  // One byte changed anywhere in the steps, and the table is no longer the built-in one.
  Bytes changed = merge;
  // This is the last byte of the last step, at 2 + steps x width - 1. A comparison that covered
  // only the head of the table would still answer 0x53.
  changed[2 + merge[0] * merge[1] - 1] ^= 1;
  EXPECT_EQ(mgr->RTManager_GetRetryTableVersion(changed.data()), 0);
  mgr->RTManager_InitialRetryTableVersion();
  EXPECT_EQ(mgr->RTManager_GetRetryTableVersion(merge.data()), 0x53);
}

// ---- Programming ----

TEST_F(RetryManager, ProgrammingSendsTheTableToTheBurnerForTheTarget) {
  start({0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72});
  rec->Design = 36;
  bind();
  // The last argument asks for programming and the second one is the target, here CE 3. The target
  // limits only what is sent: one block goes out, while storing still covers the logical CEs.
  EXPECT_EQ(mgr->RTManager_SetRetryTable(209, 3, false, true), 0);
  const auto blocks = commandBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  // Operation byte 3 is 0 here, where the reads carry 2 or 3. Byte 6 is the target, in the same
  // place where a read has its CE.
  EXPECT_EQ(blocks[0].first, Bytes({0x06, 0xF6, 0xBF, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(blocks[0].second, padded(TSB_24nm_ed3_D1_Retry));
  // Programming leaves the output table alone; the CEs hold the table all the same.
  EXPECT_EQ(Bytes(mgr->outputTable(), mgr->outputTable() + kTable), Bytes(kTable, 0));
  EXPECT_EQ(stored(3, 209), padded(TSB_24nm_ed3_D1_Retry));

  sim::Fault f;
  f.kind = sim::Fault::Kind::CommandBlock;
  f.opcode = 0x78710066;
  f.blockFailed = true;
  fault(f);
  // Design 36 has a D3 table, so the choice succeeds and the failure comes from the command. That
  // gives -1, whereas 1 is kept for having nothing to choose or to choose with.
  EXPECT_EQ(mgr->RTManager_SetRetryTable(211, 0, false, true), -1);
  // Without a record, command object or sorting manager there is nothing to choose with.
  RetryTableManager unbound;
  EXPECT_EQ(unbound.RTManager_SetRetryTable(209, 0, false, false), 1);
  // A record and a command object are not enough. Without the sorting manager the tables have
  // nowhere to be stored, and the request ends with the same 1 as on an unbound manager.
  unbound.Init(rec.get(), c.get(), {}, nullptr);
  EXPECT_EQ(unbound.RTManager_SetRetryTable(209, 0, false, false), 1);
}

// ---- The Hynix OTP path ----

TEST_F(RetryManager, EveryDieOfEveryCeGetsItsOwnOtpTable) {
  start(kHynix3D, 2, 2);
  rec->bHynix3D = 1;
  rec->bHynixId5_80 = 1;  // CE 0's ID byte 6 is 0: pass 1 alone
  bind();
  // D3: mode 0 (3-D flash), die offsets d x 32.
  std::map<std::pair<int, int>, Bytes> tables;
  for (int ce = 0; ce < 2; ++ce)
    for (int die = 0; die < 2; ++die) {
      // The seeds come out as 1, 4, 17 and 20, one for each die, so a table stored under the wrong
      // CE or die cannot match.
      tables[{ce, die}] = otpTable(31, 7, uint8_t(ce * 16 + die * 3 + 1));
      area(uint8_t(ce), uint8_t(die * 32), 1, 0, 31, 7, tables[{ce, die}]);
    }
  int result = -9;
  const Bytes out = buffer(211, result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(emitted.contains("**Set Retry Table (HY 3D TLC)"));
  EXPECT_FALSE(emitted.contains("**Set Retry Table (HY D3 16NM)"));
  using R = std::tuple<int, int, int, int>;
  // The reads run die by die within a CE, then go on to the next CE. Pass 1 decodes at once
  // everywhere, so each die is read exactly once.
  EXPECT_EQ(reads(), (std::vector<R>{R(0, 0, 0, 1), R(0, 32, 0, 1), R(0, 0, 1, 1), R(0, 32, 1, 1)}));
  for (int ce = 0; ce < 2; ++ce)
    for (int die = 0; die < 2; ++die) {
      // The areas are addressed by physical CE and die offset, the storage by logical CE. The
      // sorting manager gives the mapping, so the test does not rest on a numbering of its own.
      const int lce = sorting.GetLogicalCEByPhy(0, ce, die, 0);
      EXPECT_EQ(stored(lce, 211), decoded(31, 7, tables[{ce, die}])) << ce << die;
      // A D3 request must leave the D1 tables as they were, which is all zero after the binding.
      EXPECT_EQ(stored(lce, 209), Bytes(kTable, 0));
      EXPECT_EQ(status(lce, 211), 1u);
    }
  // The output is logical CE 0's table.
  EXPECT_EQ(out, decoded(31, 7, tables[{0, 0}]));
}

TEST_F(RetryManager, TheCandidatePassesFollowTheIdByteFiveKind) {
  struct Case {
    const char* what;
    Flag kind;
    uint8_t ce0Byte6;
    std::vector<int> good;  // passes whose area decodes; others announce a table of a wrong width
    std::vector<int> read;  // the passes read, in order
    int result;
    uint32_t status;
  };
  const Flag id80 = &FH_Paramater::bHynixId5_80, id90 = &FH_Paramater::bHynixId5_90, a0 = &FH_Paramater::bHynixId5_A0;
  // The status is 3 when a candidate was read but none decoded, and 0 when there was no candidate
  // to read. On success it names the candidate within its kind, not the pass number: pass 0 gives
  // 2 for the 90 and 80/AD kinds but 1 for A0, and pass 2 gives 4.
  const Case cases[] = {
      {"80, CE 0 byte 6 = 0", id80, 0x00, {1}, {1}, 0, 1},
      {"80, byte 6 = AD, pass 0 decodes", id80, 0xAD, {0, 2}, {0}, 0, 2},
      {"80, byte 6 = AD, pass 2 after pass 0", id80, 0xAD, {2}, {0, 2}, 0, 4},
      {"80, byte 6 = AD, neither", id80, 0xAD, {}, {0, 2}, -1, 3},
      {"80, byte 6 other: nothing read", id80, 0x12, {0, 1, 2}, {}, -1, 0},
      {"90, pass 1 decodes", id90, 0x00, {1, 0}, {1}, 0, 1},
      {"90, pass 0 after pass 1", id90, 0x00, {0}, {1, 0}, 0, 2},
      {"A0: pass 0 alone", a0, 0x00, {0}, {0}, 0, 1},
      {"A0: pass 0 fails", a0, 0x00, {1}, {0}, -1, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes id = kHynix3D;
    id[6] = k.ce0Byte6;
    // ID byte 6 belongs to the drive as well as to the record, so every case starts both anew.
    // This also keeps the areas of one case from serving the next.
    start(id, 1, 1);
    rec->bHynix3D = 1;
    (*rec).*k.kind = 1;
    bind();
    const Bytes table = otpTable(31, 7, 0x40);
    // A bad pass still has a readable area, but with steps of 5 bytes where D3 on TLC flash needs
    // 7. The read succeeds and the vote refuses, and this is the kind of failure after which the
    // next candidate is tried.
    for (int pass : {0, 1, 2}) {
      if (std::find(k.good.begin(), k.good.end(), pass) != k.good.end()) area(0, 0, uint8_t(pass), 0, 31, 7, table);
      else area(0, 0, uint8_t(pass), 0, 31, 5, otpTable(31, 5, 0x40));
    }
    EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable16nm(211, 0), k.result);
    std::vector<int> passes;
    // The pass is the last field of a read. Collecting it in order proves both that the first good
    // pass ends the search and that no other pass is tried.
    for (const auto& r : reads()) passes.push_back(std::get<3>(r));
    EXPECT_EQ(passes, k.read);
    EXPECT_EQ(status(0, 211), k.status);
    if (k.result == 0) {
      EXPECT_EQ(stored(0, 211), decoded(31, 7, table));
    }
  }
}

TEST_F(RetryManager, AFailedReadMarksTheCeAndEndsThePath) {
  start(kHynix3D, 2, 1);
  rec->bHynix3D = 1;
  rec->bHynixId5_90 = 1;  // {1, 0}; a read that fails is not followed by the other pass
  bind();
  // CE 0 decodes on its first candidate. Its status has to stay 1 although the whole request fails
  // later on CE 1.
  area(0, 0, 1, 0, 31, 7, otpTable(31, 7, 3));
  area(1, 0, 0, 0, 31, 7, otpTable(31, 7, 5));  // CE 1 has no pass 1
  int result = -9;
  buffer(211, result);
  EXPECT_EQ(result, -1);
  using R = std::tuple<int, int, int, int>;
  // CE 1 has a good table in pass 0, yet that pass must not appear here. A read that fails ends
  // the request, unlike a table that was read and did not decode.
  EXPECT_EQ(reads(), (std::vector<R>{R(0, 0, 0, 1), R(0, 0, 1, 1)}));
  EXPECT_EQ(status(0, 211), 1u);
  EXPECT_EQ(status(1, 211), 3u);
  // This message belongs to the failed choice of a built-in table. Its absence shows that a Hynix
  // part does not fall back on that choice after its OTP read fails.
  EXPECT_FALSE(emitted.contains("bSetRetryTable"));
}

TEST_F(RetryManager, TheOffsetsAndTheModeByteFollowTheFlash) {
  struct Case {
    const char* what;
    bool tlc, threeD;
    Flag flag;
    uint8_t id1;
    uint8_t id5;
    int selector;
    int stride, mode;
  };
  const Flag none = nullptr, id90 = &FH_Paramater::bHynixId5_90, b0 = &FH_Paramater::bHynixB0;
  // For 3-D flash the mode is 0 for D3 and 2 for D1, whatever ID byte 5 says. Otherwise bit 7 of
  // ID byte 5 gives 1, and D1 on TLC adds 2: with 80, 2-D TLC D1 is 1 + 2 = 3 and planar D1 stays
  // 1. A stride of 64 needs the 90 kind, or B0 together with ID byte 1 = 89.
  const Case cases[] = {
      {"3-D D3", true, true, none, 0x3C, 0xA0, 211, 32, 0},
      {"3-D D1", true, true, none, 0x3C, 0xA0, 209, 32, 2},
      {"ID5 90, D3", true, true, id90, 0x3C, 0x90, 211, 64, 0},
      {"ID5 90, D1", true, true, id90, 0x3C, 0x90, 209, 64, 2},
      {"B0 with 89", true, true, b0, 0x89, 0xB0, 211, 64, 0},
      {"B0 without 89", true, true, b0, 0x3C, 0xB0, 209, 32, 2},
      {"2-D TLC, ID byte 5 bit 7", true, false, none, 0x3C, 0x80, 209, 32, 3},
      {"planar D1 reads in the D3 mode", false, false, none, 0x3C, 0x80, 209, 16, 1},
      {"planar D3", false, false, none, 0x3C, 0x00, 211, 32, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes id = {0xAD, k.id1, 0x18, 0xA3, 0x61, k.id5, 0x00};
    start(id, 1, 3, k.tlc);
    // start() ties the 3-D field to the TLC field. The 2-D TLC case needs them apart, so the field
    // is set again here, before the binding.
    rec->b3D = k.threeD;
    rec->bHynix3D = k.threeD;
    rec->Design = 20;
    rec->bHynix16nm = k.tlc && !k.threeD;
    if (k.flag) (*rec).*k.flag = 1;
    bind();
    // The vote accepts one width for each kind of flash: 7 bytes a step for D3 on TLC, 1 for D1 on
    // TLC and 5 on planar flash. Any other width would fail before the offsets could be checked.
    const int r = k.tlc ? (k.selector == 211 ? 7 : 1) : 5;
    const int n = r == 1 ? 30 : 12;
    // The 90 kind tries pass 1 first. The other cases name no kind that changes the candidates,
    // and they start with pass 0.
    const int pass = k.flag == id90 ? 1 : 0;
    // Areas exist only at the expected offsets and in the expected mode, so a wrong address finds
    // nothing. Three dies at stride 64 lie at 0, 64 and 128.
    for (int die = 0; die < 3; ++die)
      area(0, uint8_t(die * k.stride), uint8_t(pass), uint8_t(k.mode), n, r, otpTable(n, r, uint8_t(die + 7)));
    int result = -9;
    const Bytes out = buffer(k.selector, result);
    EXPECT_EQ(result, 0);
    using R = std::tuple<int, int, int, int>;
    std::vector<R> expected;
    for (int die = 0; die < 3; ++die) expected.emplace_back(k.mode, die * k.stride, 0, pass);
    EXPECT_EQ(reads(), expected);
    EXPECT_EQ(out, decoded(n, r, otpTable(n, r, 7)));
    EXPECT_EQ(emitted.contains("**Set Retry Table (HY D3 16NM)"), k.tlc && !k.threeD);
  }
}

TEST_F(RetryManager, ThePbaDieSwitchIsSentOnlyWhenTheOptionsAskForIt) {
  start(kHynix3D, 1, 1);
  rec->bHynix3D = 1;
  // One CE with one die on two channels makes two units, so the path reads twice. The channel
  // count is changed before bind() because the sorting manager takes its layout there.
  rec->ChannelNumber = 2;
  area(0, 0, 0, 0, 31, 7, otpTable(31, 7, 9));
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    _ReplacegTC options{};
    options.bytes[RetryTableManager::kPbaModeByte] = asked ? 1 : 0;
    bind(options);
    EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable16nm(211, 0), 0);
    std::vector<Bytes> switches;
    std::string order;
    // The string records switches and reads in the order they were sent. SRSR proves that each
    // read has its own switch directly before it; counting the blocks would not show this.
    for (const auto& [block, data] : commandBlocks()) {
      if (block[2] == 0x02) switches.push_back(block), order += "S";
      if (block[2] == 0xBF) order += "R";
    }
    EXPECT_EQ(order, asked ? "SRSR" : "RR");
    if (!asked) continue;
    ASSERT_EQ(switches.size(), 2u);
    // The two switches differ only in byte 4, which runs 0 and 1. All other bytes are the same for
    // both reads.
    for (int p = 0; p < 2; ++p)
      EXPECT_EQ(switches[size_t(p)], Bytes({0x06, 0xF6, 0x02, 0, uint8_t(p), 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// ---- The vote ----

TEST_F(RetryManager, TheVoteTakesTheMajorityThenTheInvertedCopies) {
  start(kHynix3D, 1, 1);
  // Byte 9 works out as 0x21 + 29 x 9 = 294, which is 0x26 in a byte and 0x27 with bit 0 set. Its
  // bit 3 is clear, as the cases below need; with another seed the next assertion may stop the
  // test.
  const Bytes table = otpTable(31, 7, 0x21);
  // Byte 9, bit 3 is 0 in the table: a 4:4 split shows which way the decision went.
  ASSERT_EQ(table[9] & 0x08, 0);
  using C = sim::c7871::OtpCorruption;
  struct Case {
    const char* what;
    std::vector<C> corruptions;
    int result;
    bool bitSet;
  };
  // Each entry flips one bit in the listed copies out of eight. Three flips lose 5:3. Four make a
  // tie, and then the inverted copies count, where a true 0 is stored as 1: six flipped ones read
  // as a 1 by 6:2. If those tie as well, the bit is stored as set and the result is 1.
  const Case cases[] = {
      {"copies agree", {}, 0, false},
      {"three copies differ", {C{9, 3, {0, 3, 6}, false}}, 0, false},
      {"a 4:4 split decided by the inverted copies", {C{9, 3, {0, 1, 2, 3}, false}}, 0, false},
      {"a 4:4 split whose inverted copies say 1", {C{9, 3, {0, 1, 2, 3}, false}, C{9, 3, {0, 1, 2, 3, 4, 5}, true}}, 0,
       true},
      {"a 4:4 split there too", {C{9, 3, {0, 1, 2, 3}, false}, C{9, 3, {4, 5, 6, 7}, true}}, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    area(0, 0, 0, 0, 31, 7, table, k.corruptions);
    const auto r = reply(0, 0, 0, 0);
    std::unique_ptr<unsigned char[]> out(new unsigned char[kTable]);
    std::memset(out.get(), 0xEE, kTable);
    rec->ED3 = 1;
    // The vote gets the data behind the header, while the step count and the width are handed over
    // separately from reply bytes 512 and 520.
    EXPECT_EQ(mgr->RTManager_HynixOTPRR_Calc(r.get() + 528, out.get(), r[512], r[520], 211), k.result);
    Bytes expected = decoded(31, 7, table);
    // Table byte 9 is in the second step, so it keeps its place behind the two head bytes, at
    // output byte 11.
    if (k.bitSet) expected[2 + 9] |= 0x08;
    EXPECT_EQ(Bytes(out.get(), out.get() + kTable), expected);
  }
  // Through the path an unsettled bit leaves the CE without a table.
  rec->bHynix3D = 1;
  bind();
  // No kind flag is set, so pass 0 is the only candidate. The unsettled vote returns 1 to the
  // path, and the path turns this into -1 and status 3.
  area(0, 0, 0, 0, 31, 7, table, {C{9, 3, {0, 1, 2, 3}, false}, C{9, 3, {4, 5, 6, 7}, true}});
  EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable16nm(211, 0), -1);
  EXPECT_EQ(status(0, 211), 3u);
}

TEST_F(RetryManager, AFirstStepOfZerosIsNotStoredTwice) {
  start(kHynix3D, 1, 1);
  rec->ED3 = 1;
  std::unique_ptr<unsigned char[]> out(new unsigned char[kTable]);
  // Both rounds use the same output buffer without clearing it between them. The second comparison
  // therefore also shows that the vote writes the whole 2048 bytes.
  for (bool firstStep : {false, true}) {
    SCOPED_TRACE(firstStep);
    const Bytes table = otpTable(10, 7, 0x33, firstStep);
    area(0, 0, 0, 0, 10, 7, table);
    const auto r = reply(0, 0, 0, 0);
    EXPECT_EQ(mgr->RTManager_HynixOTPRR_Calc(r.get() + 528, out.get(), 10, 7, 211), 0);
    Bytes expected(kTable, 0);
    expected[0] = 10;
    expected[1] = 7;
    // The zero step, then the decoded steps: nine after it when the first was zero, all ten else.
    std::copy(table.begin() + (firstStep ? 0 : 7), table.end(), expected.begin() + 9);
    EXPECT_EQ(Bytes(out.get(), out.get() + kTable), expected);
  }
}

TEST_F(RetryManager, TheVoteRefusesWidthsTheFlashDoesNotUse) {
  start(kHynix3D, 1, 1);
  // The zeroed data lets the eight copies agree on every bit, so no tie can decide a result. What
  // remains is the check of the step count and the width.
  std::unique_ptr<unsigned char[]> otp(new unsigned char[kReply - 528]());
  unsigned char out[kTable];
  struct Case {
    bool tlc;
    int steps, perStep, selector, result;
  };
  // TLC flash takes 7 bytes a step for selector 211 and 1 byte for the others, 210 included.
  // Planar flash takes 5 for both selectors. A count or a width of zero is refused.
  const Case cases[] = {{true, 10, 7, 211, 0}, {true, 10, 1, 209, 0}, {true, 10, 1, 210, 0}, {true, 10, 7, 209, 1},
                        {true, 10, 5, 211, 1}, {false, 10, 5, 209, 0}, {false, 10, 5, 211, 0}, {false, 10, 7, 211, 1},
                        {true, 0, 7, 211, 1},  {true, 10, 0, 211, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.tlc << " " << k.steps << "x" << k.perStep << " " << k.selector);
    rec->ED3 = k.tlc;
    EXPECT_EQ(mgr->RTManager_HynixOTPRR_Calc(otp.get(), out, k.steps, k.perStep, k.selector), k.result);
  }
}

TEST_F(RetryManager, ATableLargerThanTheReplyHoldsIsRefusedBeforeItIsRead) {
  struct Case {
    const char* what;
    bool tlc;
    uint8_t steps, perStep;
    int result;
  };
  // Behind the header there are 8192 - 528 = 7664 bytes for eight copies and eight inverted ones,
  // so a table can have at most 7664 / 16 = 479 bytes. 96 x 5 = 480 is just too large, while 68 x
  // 7 = 476 and 95 x 5 = 475 fit.
  const Case cases[] = {
      {"480 bytes on planar flash", false, 96, 5, -1},
      {"1785 bytes", true, 255, 7, -1},
      {"476 bytes decode", true, 68, 7, 0},
      {"475 bytes on planar flash decode", false, 95, 5, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes id = kHynix3D;
    // Planar flash with bit 7 of this byte set would be read in mode 1. With 00 all cases read in
    // mode 0, the mode in which the areas are set up.
    id[5] = k.tlc ? 0x80 : 0x00;
    start(id, 1, 1, k.tlc);
    rec->bHynix3D = k.tlc;
    bind();
    if (k.result == 0) area(0, 0, 0, 0, k.steps, k.perStep, otpTable(k.steps, k.perStep, 0x11));
    else header(0, 0, 0, 0, k.steps, k.perStep);
    // The drive gives the reply: what refuses it is its announced size.
    reply(0, 0, 0, 0);
    // The check read above is dropped from the journal, so the count of one read below is that of
    // the path alone.
    clear();
    // The path reads into a buffer of exactly the reply's size: a vote past it would not pass
    // the address sanitizer.
    EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable16nm(211, 0), k.result);
    EXPECT_EQ(status(0, 211), k.result == 0 ? 1u : 3u);
    // One read is expected for the refused tables too, because the size is known only from the
    // header of the reply. The refusal comes after the read and before the vote.
    EXPECT_EQ(reads().size(), 1u);
    if (k.result == 0) {
      EXPECT_EQ(stored(0, 211), decoded(k.steps, k.perStep, otpTable(k.steps, k.perStep, 0x11)));
    }
  }
}

// ---- The planar Hynix (8T2x) tables ----

namespace {

// An 8T2x reply: bytes 0-7 the key, the header, and slot `slot` (-1: none) holding a 64-byte
// table that starts with the key, then its inverse.
Bytes slotReply(uint8_t n, uint8_t n2, uint8_t r, int slot, const Bytes& table) {
  Bytes a(kReply, 0);
  // The key is the first 8 bytes of the table, and a slot counts as matching when it begins with
  // them. Tables used here need a nonzero first step, or the key would be all zero like an unused
  // slot.
  for (int i = 0; i < 8; ++i) a[size_t(i)] = table[size_t(i)];
  a[512] = n;
  a[513] = n2;
  a[520] = r;
  if (slot >= 0)
    for (size_t i = 0; i < 64; ++i) {
      // Slots are 128 bytes apart from byte 514 on, a table and its inverse of 64 bytes each; slot
      // 3 starts at 898. Slot 0 would run over header byte 520 and replace the width with table
      // byte 6.
      a[514 + 128 * size_t(slot) + i] = table[i];
      a[514 + 128 * size_t(slot) + 64 + i] = uint8_t(~table[i]);
    }
  return a;
}

}  // namespace

TEST_F(RetryManager, The8T2xTableComesFromAMatchingSlotOrTheFixedTable) {
  const Bytes id = {0xAD, 0xDE, 0x94, 0xDA, 0x74, 0xC4};
  const Bytes table = otpTable(8, 8, 0x5C, true);
  struct Case {
    const char* what;
    const char* name;
    Bytes reply;
    bool fromSlot;
  };
  Bytes brokenInverse = slotReply(8, 8, 8, 5, table);
  // The key and the table of slot 5 stay intact and a single bit of byte 17 of the inverse is
  // flipped. Only the comparison of the table with its inverse can reject this slot.
  brokenInverse[514 + 128 * 5 + 64 + 17] ^= 0x10;
  // The two header counts must agree and be 8 or 12. They do not shape a table taken from a slot:
  // the 12/12 case announces 4 bytes a step and still gives 8 steps of 8. Everything else ends in
  // the fixed table, with result 0.
  const Case cases[] = {
      {"8/8 with a slot", "H27UCG8T2ETR", slotReply(8, 8, 8, 3, table), true},
      {"12/12 with the last slot", "H27UCG8T2FTR", slotReply(12, 12, 4, 7, table), true},
      {"a header of 8/12", "H27UCG8T2ETR", slotReply(8, 12, 8, 3, table), false},
      {"a header of 9/9", "H27UCG8T2ETR", slotReply(9, 9, 8, 3, table), false},
      {"a slot whose inverse differs", "H27UCG8T2ETR", brokenInverse, false},
      {"no slot", "H27UCG8T2ETR", slotReply(8, 8, 8, -1, table), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(id, 2, 1, false);
    name(k.name);
    rec->Design = 0x20;
    bind();
    // ID byte 5 is C4, with bit 7 set, so the read uses mode 1. Only CE 0 gets an area, because
    // one read has to serve both CEs.
    sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 1, k.reply);
    int result = -9;
    const Bytes out = buffer(209, result);
    EXPECT_EQ(result, 0);
    using R = std::tuple<int, int, int, int>;
    EXPECT_EQ(reads(), (std::vector<R>{R(1, 0, 0, 1)}));
    Bytes expected(kTable, 0);
    if (k.fromSlot) {
      expected[0] = expected[1] = 8;
      std::copy(table.begin(), table.end(), expected.begin() + 2);
    } else {
      // The library's own table of 12 steps of 4 bytes.
      ASSERT_EQ(out[0], 12);
      ASSERT_EQ(out[1], 4);
      // The fixed table is taken over from the output itself. The checks thus cover its size, its
      // cleared start and the zeros behind byte 49; of its contents they require only that bytes
      // 14 to 49 are not all zero.
      std::copy(out.begin(), out.begin() + 50, expected.begin());
      EXPECT_NE(Bytes(out.begin() + 14, out.begin() + 50), Bytes(36, 0));
    }
    // Its first `steps` data bytes cleared.
    std::fill(expected.begin() + 2, expected.begin() + 2 + expected[0], 0);
    // The cleared length is the step count in bytes, not a whole step. For 8 x 8 it is the first
    // step, for 12 x 4 it is the first three steps.
    EXPECT_EQ(out, expected);
    // CE 1 was never read and must hold the same table, as this path makes one table for the whole
    // flash.
    EXPECT_EQ(stored(1, 209), expected);
  }
}

TEST_F(RetryManager, The8T2xReadFindsItsSlotOrVotesBelowDesign32) {
  const Bytes id = {0xAD, 0xDE, 0x94, 0xDA, 0x74, 0x44};
  start(id, 1, 1, false);
  name("H27UCG8T2ETR");
  std::unique_ptr<unsigned char[]> out(new unsigned char[kTable]);
  const Bytes table = otpTable(8, 8, 0x71, true);

  // Design 32 and above: no slot -> 01 08 and the reply's first 8 bytes, result 1.
  rec->Design = 32;
  bind();
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, slotReply(8, 8, 8, -1, table));
  EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable(out.get()), 1);
  Bytes expected(kTable, 0);
  // The output is filled although the result is 1: one step of 8 bytes, which is the key. A caller
  // cannot take result 1 to mean that the buffer was left alone.
  expected[0] = 1;
  expected[1] = 8;
  std::copy(table.begin(), table.begin() + 8, expected.begin() + 2);
  EXPECT_EQ(Bytes(out.get(), out.get() + kTable), expected);

  // Below design 32: a bit set in five of the eight copies is set, in four it is not.
  rec->Design = 31;
  Bytes reply = slotReply(8, 8, 8, -1, table);
  for (size_t k = 0; k < 8; ++k)
    for (size_t i = 0; i < 64; ++i) reply[528 + i + 64 * k] = uint8_t(0x30 + i);
  for (size_t k : {0, 2, 4, 6, 7}) reply[528 + 5 + 64 * k] |= 0x80;
  // Four of eight is a tie and gives 0 here. This vote has no inverted copies to ask, unlike the
  // one for the OTP tables, and it still reports success.
  for (size_t k : {1, 3, 5, 7}) reply[528 + 6 + 64 * k] |= 0x80;
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, reply);
  EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable(out.get()), 0);
  expected.assign(kTable, 0);
  expected[0] = expected[1] = 8;
  for (size_t i = 0; i < 64; ++i) expected[2 + i] = uint8_t(0x30 + i);
  expected[2 + 5] |= 0x80;
  EXPECT_EQ(Bytes(out.get(), out.get() + kTable), expected);

  // The largest table the header can announce fills the output but for its end: the votes reach
  // byte 1039 and the rest is zero. One byte a step more does not fit the output.
  for (uint8_t perStep : {170, 171}) {
    SCOPED_TRACE(int(perStep));
    // 12 steps of 170 bytes need 2 + 2040 = 2042 bytes and fit into 2048. With 171 bytes a step it
    // would be 2 + 2052 = 2054, and the table is refused.
    reply[512] = reply[513] = 12;
    reply[520] = perStep;
    sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, reply);
    std::memset(out.get(), 0xEE, kTable);
    EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable(out.get()), perStep == 170 ? 0 : 1);
    if (perStep != 170) continue;
    EXPECT_EQ(out[0], 12);
    EXPECT_EQ(out[1], 170);
    // Output byte 255 is the last that five copies reach.
    EXPECT_EQ(out[2 + 255], 0x30 + 255 % 64);
    // The copies stay 64 bytes apart whatever the table size is, and the reply has 512 bytes of
    // data. Table byte 255 is found in copies 0 to 4, the last one at 255 + 256 = 511. From byte
    // 256 on at most four copies have data, which is no majority, so zeros follow.
    EXPECT_EQ(Bytes(out.get() + 2 + 256, out.get() + kTable), Bytes(kTable - 258, 0));
  }
  // A failed read is a failure.
  fault([] {
    sim::Fault f;
    f.kind = sim::Fault::Kind::CommandBlock;
    f.opcode = 0x78710066;
    f.blockFailed = true;
    return f;
  }());
  // A failed read gives the same 1 as a missing slot, so the result alone does not tell the two
  // apart.
  EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable(out.get()), 1);
}

TEST_F(RetryManager, ThePartWithoutATableCopyBuildsItsStepsOnItsBaseRegisters) {
  const Bytes id = {0xAD, 0xDE, 0x94, 0xEB, 0x74, 0x44};
  start(id, 1, 1, false);
  name("H27UCG8T2MYR");
  rec->Design = 0x10;  // the slot search applies all the same
  bind();
  std::unique_ptr<unsigned char[]> out(new unsigned char[kTable]);
  const Bytes table = otpTable(8, 8, 0x19, true);

  // A matching slot gives the table.
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, slotReply(12, 12, 8, 2, table));
  EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable(out.get()), 0);
  // The 66 bytes are the head and all eight steps. The first step is still as it was in the slot
  // here, not cleared as in the tables stored for the 8T2E and 8T2F parts.
  Bytes fromSlot = {8, 8};
  fromSlot.insert(fromSlot.end(), table.begin(), table.end());
  EXPECT_EQ(Bytes(out.get(), out.get() + 66), fromSlot);
  // With a matching slot the base registers are not needed, and no command for them may be sent.
  EXPECT_TRUE(reads(3).empty());

  // No slot: nine steps on the base registers, the last one masked.
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, slotReply(8, 8, 8, -1, table));
  // Two sets of registers are used so that the fixed offsets can be tested without listing them.
  // The high bits in bytes 0 and 4 of the first set make the mask of the last step visible.
  const std::array<uint8_t, 8> baseA = {0x11, 0x22, 0x33, 0x44, 0xF5, 0x66, 0x77, 0x88};
  const std::array<uint8_t, 8> baseB = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF};
  std::vector<Bytes> outs;
  for (const auto& base : {baseA, baseB}) {
    sim::c7871::setRetryBaseRegisters(drive(), 0, base);
    clear();
    EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable(out.get()), 0);
    using R = std::tuple<int, int, int, int>;
    EXPECT_EQ(reads(3), (std::vector<R>{R(0, 0, 0, 1)}));
    // Both outputs are kept for the comparison below, where subtracting one from the other cancels
    // the offsets. Byte 0 must then differ by 0x11 - 0x01 = 0x10 in each of the eight steps, and
    // byte 7 by 0x88 - 0xFF = 0x89, as the bytes wrap.
    outs.emplace_back(out.get(), out.get() + kTable);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 8);
    const uint8_t mask[8] = {0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF};
    // The ninth step starts at output byte 2 + 8 x 8 = 66 and carries the registers without an
    // offset. Bytes 0 and 4 keep only their low four bits: F5 becomes 05.
    for (int b = 0; b < 8; ++b) EXPECT_EQ(out[2 + 64 + b], base[size_t(b)] & mask[b]) << b;
    EXPECT_EQ(Bytes(out.get() + 2 + 72, out.get() + kTable), Bytes(kTable - 74, 0));
  }
  // The eight steps are the base registers plus one fixed offset each.
  for (int s = 0; s < 8; ++s)
    for (int b = 0; b < 8; ++b)
      EXPECT_EQ(uint8_t(outs[0][size_t(2 + 8 * s + b)] - outs[1][size_t(2 + 8 * s + b)]),
                uint8_t(baseA[size_t(b)] - baseB[size_t(b)]))
          << s << " " << b;

  // Its header must read 8/8 or 12/12; an 8T2E or 8T2F name is refused.
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, slotReply(9, 9, 8, 2, table));
  // Slot 2 holds a valid table here, so it is the 9/9 header that causes the refusal, before any
  // slot is used.
  EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable(out.get()), 1);
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, slotReply(8, 8, 8, 2, table));
  // The area is good again and only the name changes, so the refusal rests on the name alone. It
  // is read from the record at the call, without a new binding.
  name("H27UCG8T2FYR");
  EXPECT_EQ(mgr->RTManager_CheckHynixRetryTable(out.get()), 1);
}
