// The ATA drive record of CoreData as a whole: its copy into the layer's drive record, the list
// of the computer's ATA drives, and the drive-level queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AtaBlocks.h"
#include "TestMachine.h"
#include "cmn/CmdBase.h"
#include "cmn/CoreData.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

constexpr uint8_t kIdentifyOpcode = 0xEC;
// SMART READ DATA and SMART READ THRESHOLDS both use this opcode, so a fault on it can hit either
// of them.
constexpr uint8_t kSmartOpcode = 0xB0;

sim::Fault ataError(int opcode) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::AtaError;
  f.opcode = opcode;
  return f;
}

sim::Fault requestFault(sim::Fault::Kind kind, uint32_t ioctl) {
  sim::Fault f;
  f.kind = kind;
  f.ioctl = ioctl;
  return f;
}

sim::DriveSpec sata(uint32_t number, const std::string& serial) {
  // The small preset keeps the drive quick to build, and the serial is what the list tests
  // recognise a drive by.
  sim::DriveSpec s = small(sim::presets::sataDataSsd(number));
  s.serial = serial;
  return s;
}

std::vector<std::string> serialsOf(const tATADriveList& list) {
  std::vector<std::string> serials;
  for (const auto& r : list) serials.push_back(r.identify.serial);
  return serials;
}

// Opcodes of the ATA commands the machine received.
std::vector<uint8_t> ataOpcodes(sim::Machine& m) {
  std::vector<uint8_t> ops;
  // Byte 6 of the recorded registers is the command register; records too short to have one are
  // passed over.
  for (const auto& r : m.log().forIoctl(IOCTL_ATA_PASS_THROUGH))
    if (r.command.size() > 6) ops.push_back(r.command[6]);
  return ops;
}

}  // namespace

// Sets one source field at a time and then looks at all the target flags, so that a value copied
// to a neighbouring flag is caught as well as one that is not copied.
TEST(CoreData, CopyToDriveInfoMapsEveryFeature) {
  struct Case {
    const char* flag;
    void (*set)(tATAFeatures&);
    // A null pointer to member equals none of the flags below, so a row with null here expects all
    // of them to be 0.
    uint8_t StorageApi::sFeatures::*target;
    uint8_t StorageApi::sFeatures::*alsoSet;  // the second flag one source feeds, else null
    uint8_t want;
  } cases[] = {
      {"ataVersion", [](tATAFeatures& f) { f.ataVersion = 11; }, &StorageApi::sFeatures::ataMajorVersion, nullptr, 11},
      {"lba48Mode", [](tATAFeatures& f) { f.lba48Mode = 1; }, &StorageApi::sFeatures::lba48, nullptr, 1},
      {"dma", [](tATAFeatures& f) { f.dma = 1; }, &StorageApi::sFeatures::dma, nullptr, 1},
      {"overProvision", [](tATAFeatures& f) { f.overProvision = 1; }, &StorageApi::sFeatures::word168Bit14, nullptr, 1},
      {"trim", [](tATAFeatures& f) { f.trim = 1; }, &StorageApi::sFeatures::trim, nullptr, 1},
      {"smart", [](tATAFeatures& f) { f.smart = 1; }, &StorageApi::sFeatures::smart, nullptr, 1},
      {"security", [](tATAFeatures& f) { f.security = 1; }, &StorageApi::sFeatures::security,
       &StorageApi::sFeatures::secureWipe, 1},
      {"ncq", [](tATAFeatures& f) { f.ncq = 1; }, &StorageApi::sFeatures::ncq, nullptr, 1},
      {"selfTest", [](tATAFeatures& f) { f.selfTest = 1; }, &StorageApi::sFeatures::selfTest, nullptr, 1},
      {"downloadMicrocode", [](tATAFeatures& f) { f.downloadMicrocode = 1; }, &StorageApi::sFeatures::firmwareUpgrade,
       nullptr, 1},
      // Fields without a drive-record flag change none.
      {"password, locked, frozen, exceeded, masterPw, erase times, maxDmaMode",
       [](tATAFeatures& f) {
         f.password = f.locked = f.frozen = f.exceeded = f.masterPw = 1;
         f.eraseTime = f.enhancedTime = 9;
         f.maxDmaMode = 0x86;
       },
       nullptr, nullptr, 0},
  };
  // A flag added to the drive record has to be listed here too, or the loop below does not look at
  // it.
  uint8_t StorageApi::sFeatures::*const all[] = {&StorageApi::sFeatures::ataMajorVersion,
                                                 &StorageApi::sFeatures::lba48,
                                                 &StorageApi::sFeatures::dma,
                                                 &StorageApi::sFeatures::word168Bit14,
                                                 &StorageApi::sFeatures::trim,
                                                 &StorageApi::sFeatures::smart,
                                                 &StorageApi::sFeatures::security,
                                                 &StorageApi::sFeatures::ncq,
                                                 &StorageApi::sFeatures::selfTest,
                                                 &StorageApi::sFeatures::secureWipe,
                                                 &StorageApi::sFeatures::firmwareUpgrade};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    tATADriveData record;
    c.set(record.identify.features);
    StorageApi::sDriveInfo info;
    info.identify.features.trim = 1;  // left from an earlier scan: cleared first
    CopyToDriveInfo(record, info);
    for (auto flag : all) {
      // For the security row this holds for two flags, security and secureWipe; the other nine
      // must be 0.
      const bool fed = flag == c.target || flag == c.alsoSet;
      EXPECT_EQ(fed ? c.want : 0, info.identify.features.*flag);
    }
  }
}

TEST(CoreData, CopyToDriveInfoIdentityTextsAndAttributes) {
  const tATADriveData record = atablocks::decodedSataSsd("\\\\.\\PhysicalDrive3");
  // The record is filled beforehand with values that must be replaced, such as vendor and
  // configId, and with values that must stay, such as index and the attribute under key 3.
  StorageApi::sDriveInfo info;
  info.index = 7;
  info.identify.vendor = "from the device descriptor";
  info.identify.configId = "stale";
  StorageApi::sSmartAttribute other;
  other.ID = 3;
  info.smartAttributes[3] = other;

  CopyToDriveInfo(record, info);
  EXPECT_EQ("\\\\.\\PhysicalDrive3", info.name);
  EXPECT_EQ(7u, info.index);
  EXPECT_EQ("", info.identify.vendor);  // the ATA record's vendor, which IDENTIFY never fills
  EXPECT_EQ("", info.identify.configId);
  EXPECT_EQ("Velmora VS560 1TB", info.identify.model);
  EXPECT_EQ("VM2310A0001234", info.identify.serial);
  EXPECT_EQ("VS5R1A04", info.identify.firmware);
  EXPECT_EQ(1953525168u, info.identify.capacity);
  EXPECT_EQ("ACS-4 | ACS-3 Revision 4", info.specVersion);
  EXPECT_EQ("SATA/600", info.transferMode);
  // The raw value of attribute 194 is 0x3000150023. Its low byte 0x23 is the current 35 degrees;
  // the lowest and highest readings above it must not get into the result.
  EXPECT_EQ(35, info.temperature);
  EXPECT_EQ(97u, info.lifeLeft);
  // The drive counts GiB in attributes 241 and 242, and the record holds sectors. One GiB is 2^30
  // / 512 = 2^21 sectors, hence the shift.
  EXPECT_EQ(5524ull << 21, info.totalWritten);
  EXPECT_EQ(8233ull << 21, info.totalRead);
  // The parsed attributes are merged into the map that is already there, so the one under key 3
  // adds one to their number.
  EXPECT_EQ(record.attributes.size() + 1, info.smartAttributes.size());
  EXPECT_EQ(1u, info.smartAttributes.count(3)) << "attributes under other keys stay";
}

TEST(CoreData, ListAtaDrivesKeepsEnumerationOrderAndPositions) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    // No drive 0: positions and drive numbers differ.
    b.addDrive(sata(1, "SERIAL-ONE"));
    b.addDrive(small(sim::presets::nvmeSsd(2)));  // no ATA pass-through: left out
    b.addDrive(sata(3, "SERIAL-THREE"));
    b.addDrive(sata(5, "SERIAL-FIVE"));
  });
  // Drive 5 opens but gives no identity, so it must not appear as an empty entry at the end of the
  // list.
  m->drive(5)->faults().add(ataError(kIdentifyOpcode));  // fails IDENTIFY: left out

  tATADriveList list;
  list.push_back(tATADriveData());  // emptied first
  ASSERT_EQ(0, ListAtaDrives(list, true, {}));
  ASSERT_EQ((std::vector<std::string>{"SERIAL-ONE", "SERIAL-THREE"}), serialsOf(list));
  // The index counts the drives that opened, in order, whether or not they end up in the list:
  // drive 1 has 0, the NVMe drive has 1 and drive 3 has 2. It is neither the drive number nor the
  // place in the list.
  EXPECT_EQ(0, list.front().identify.index);
  EXPECT_EQ("\\\\.\\PhysicalDrive1", list.front().identify.name);
  EXPECT_EQ(2, list.back().identify.index);  // the third drive that opened
  EXPECT_EQ("\\\\.\\PhysicalDrive3", list.back().identify.name);
  // The list was asked for with S.M.A.R.T., so the entry must have as many attributes as the
  // simulated drive is configured with.
  EXPECT_EQ(m->drive(1)->ata()->config().attributes.size(), list.front().attributes.size());
  EXPECT_EQ(35u, list.front().attributes.at(194).rawLow);
}

TEST(CoreData, ListAtaDrivesSerialFilterAndResults) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(sata(0, "SERIAL-ZERO"));
    b.addDrive(sata(1, "SERIAL-ONE"));
  });
  // An empty filter lets all drives through. Otherwise a drive needs its serial in the filter, and
  // serials that match no drive do no harm as long as another one matches. Result 1 means that
  // drives were found but the filter left none.
  struct Case {
    tSerialFilter filter;
    uint8_t result;
    std::vector<std::string> serials;
  } cases[] = {
      {{}, 0, {"SERIAL-ZERO", "SERIAL-ONE"}},
      {{"SERIAL-ONE"}, 0, {"SERIAL-ONE"}},
      {{"SERIAL-ONE", "ELSEWHERE"}, 0, {"SERIAL-ONE"}},
      {{"ELSEWHERE"}, 1, {}},
      {{"serial-one"}, 1, {}},  // compared byte by byte
  };
  for (const auto& c : cases) {
    // A new list for each row keeps the serials of one filter out of the next comparison.
    tATADriveList list;
    EXPECT_EQ(c.result, ListAtaDrives(list, false, c.filter));
    EXPECT_EQ(c.serials, serialsOf(list));
  }
}

TEST(CoreData, ListAtaDrivesWithoutDrives) {
  ScopedMachine m([](sim::MachineBuilder&) {});
  tATADriveList list;
  // Having no drive at all is told apart from a filter that matches none: 2 here, 1 there.
  EXPECT_EQ(2, ListAtaDrives(list, true, {}));
  EXPECT_TRUE(list.empty());
}

TEST(CoreData, ListAtaDrivesSendsSmartCommandsOnlyWhenAsked) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(sata(0, "SERIAL-ZERO"));
    b.addDrive(sata(1, "SERIAL-ONE"));
  });
  tATADriveList list;
  ASSERT_EQ(0, ListAtaDrives(list, false, {}));
  for (const auto& r : list) EXPECT_TRUE(r.attributes.empty());
  // One IDENTIFY for each drive and nothing else: without the S.M.A.R.T. request the drives are
  // not to be bothered with further commands.
  EXPECT_EQ((std::vector<uint8_t>{kIdentifyOpcode, kIdentifyOpcode}), ataOpcodes(*m));

  // A drive whose S.M.A.R.T. read fails is left out when S.M.A.R.T. is asked for.
  m->log().clear();
  m->drive(0)->faults().add(ataError(kSmartOpcode));
  ASSERT_EQ(0, ListAtaDrives(list, true, {}));
  EXPECT_EQ((std::vector<std::string>{"SERIAL-ONE"}), serialsOf(list));
  // Drive 0 stops after its first S.M.A.R.T. command, as the failed data read makes the thresholds
  // pointless. Drive 1 gets both, data and thresholds. A command the drive itself rejects is not
  // sent a second time.
  EXPECT_EQ((std::vector<uint8_t>{kIdentifyOpcode, kSmartOpcode, kIdentifyOpcode, kSmartOpcode, kSmartOpcode}),
            ataOpcodes(*m));
}

// Garbled data with the drive's own header intact: IDENTIFY data whose word 255 carries A5h
// and a wrong checksum are a failed IDENTIFY; S.M.A.R.T. blocks are read once more first.
TEST(CoreData, ReadAtaBlockChecksTheDrivesChecksums) {
  struct Case {
    const char* what;
    uint32_t command;
    int opcode;
    int garbled;  // how many replies come garbled
    bool ok;
    size_t requests;
  };
  // The number of garbled replies set against the number of requests shows the retry: one bad
  // S.M.A.R.T. block costs a second request and succeeds, two bad ones give up after the second.
  // IDENTIFY gives up after the first.
  const Case cases[] = {
      {"clean IDENTIFY", CMD_IDENTIFY_DEVICE, kIdentifyOpcode, 0, true, 1},
      {"garbled IDENTIFY", CMD_IDENTIFY_DEVICE, kIdentifyOpcode, 1, false, 1},
      {"S.M.A.R.T. data garbled once", CMD_SMART_READ_DATA, kSmartOpcode, 1, true, 2},
      {"S.M.A.R.T. data garbled twice", CMD_SMART_READ_DATA, kSmartOpcode, 2, false, 2},
      {"thresholds garbled twice", CMD_SMART_READ_THRESHOLD, kSmartOpcode, 2, false, 2},
  };
  for (const auto& c : cases) {
    // Each row has its own machine, so that neither a leftover fault nor the log of earlier
    // requests gets into its count.
    ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(sata(0, "SN-A")); });
    if (c.garbled) {
      sim::Fault f;
      f.kind = sim::Fault::Kind::Garbage;
      f.opcode = c.opcode;
      // Registers and header stay intact, so the command looks successful and only the checksum
      // over the 512 bytes can show the damage.
      f.dataOnly = true;
      f.length = 100;  // the first bytes only: IDENTIFY keeps its A5h signature in word 255
      f.remaining = c.garbled;
      m->drive(0)->faults().add(f);
    }
    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The fill value shows whether anything was written: after a failure the caller's block must
    // be just as it was, with no part of the garbled data in it.
    std::vector<uint8_t> block(512, 0xEE);
    EXPECT_EQ(ReadAtaBlock(h, c.command, block.data()), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(block, std::vector<uint8_t>(512, 0xEE)) << c.what;
    }
    EXPECT_EQ(ataOpcodes(*m).size(), c.requests) << c.what;
    CloseHandle(h);
  }
}

TEST(CoreData, ListAtaDrivesClosesEveryHandle) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(sata(0, "SERIAL-ZERO"));
    b.addDrive(sata(1, "SERIAL-ONE"));
  });
  // The drive that fails IDENTIFY leaves the scan early, and its handle has to be closed on that
  // path as well.
  m->drive(1)->faults().add(ataError(kIdentifyOpcode));
  // Handles are handed out lowest free first: a handle left open would move the next one.
  HANDLE before = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, before);
  CloseHandle(before);
  tATADriveList list;
  ListAtaDrives(list, true, {});
  HANDLE after = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  // Equal values mean that the lowest handle is free again, so the scan has given back what it
  // opened.
  EXPECT_EQ(before, after);
  CloseHandle(after);
}

TEST(CoreData, IsTrimEnabledNeedsAWholeAnswer) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(sata(0, "ON"));
    sim::DriveSpec off = sata(1, "OFF");
    off.trimEnabled = false;
    b.addDrive(off);
  });
  HANDLE on = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE off = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  // Drive 0 first has to answer yes without a fault; otherwise the refusals below would prove
  // nothing.
  EXPECT_TRUE(IsTrimEnabled(on));
  EXPECT_FALSE(IsTrimEnabled(off));
  // The call succeeds, and the 9 bytes that come back even hold TrimEnabled = 1.
  sim::Fault nineBytes = requestFault(sim::Fault::Kind::ShortReply, IOCTL_STORAGE_QUERY_PROPERTY);
  // The trim descriptor is two 4-byte fields, version and size, followed by the flag, so 9 bytes
  // reach just as far as the flag. The whole structure is 12 bytes with its padding, and a shorter
  // answer counts as not enabled.
  nineBytes.length = 9;
  m->drive(0)->faults().add(nineBytes);
  EXPECT_FALSE(IsTrimEnabled(on));
  // The short-reply fault is removed first, so that the next call meets the failing request and
  // not the earlier fault.
  m->drive(0)->faults().clear();
  m->drive(0)->faults().add(requestFault(sim::Fault::Kind::FailRequest, IOCTL_STORAGE_QUERY_PROPERTY));
  EXPECT_FALSE(IsTrimEnabled(on));
  EXPECT_FALSE(IsTrimEnabled(INVALID_HANDLE_VALUE));
  CloseHandle(on);
  CloseHandle(off);
}

TEST(CoreData, OpenDeviceShareReadOpensOrLeavesTheHandle) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(sata(0, "S")); });
  HANDLE h = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(OpenDeviceShareRead("\\\\.\\PhysicalDrive0", h));
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // The query goes through the handle just received, which shows that it belongs to an open drive
  // and is usable for requests.
  EXPECT_TRUE(IsTrimEnabled(h));
  CloseHandle(h);

  // An arbitrary value that no open call gave out. It must still be there after the failure, so a
  // caller has to go by the return value and not by the handle.
  HANDLE untouched = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_FALSE(OpenDeviceShareRead("\\\\.\\PhysicalDrive9", untouched));
  EXPECT_EQ(reinterpret_cast<HANDLE>(0x1234), untouched);
}

TEST(CoreData, ReportMessageTexts) {
  // Codes without a message, below, between or above the known ones, give a null pointer and not
  // an empty text, so a caller has to test for null before using it.
  const std::pair<int, const char*> cases[] = {
      {0, nullptr},
      {1, "Some valid drives are skipped.\nPlease check Setting::Select Device"},
      {2, "Please run this program as administrator"},
      {3, nullptr},
      {-1, nullptr},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    const char* text = ReportMessageText(code);
    // The two cases need different checks: EXPECT_STREQ compares the characters, while a missing
    // text must be the null pointer itself.
    if (want)
      EXPECT_STREQ(want, text);
    else
      EXPECT_EQ(nullptr, text);
    ReportMessage(code);  // discarded; must not fail for any code
  }
}
