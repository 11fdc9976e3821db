/*
 * Checks the process-wide list of supported drive models and the file that keeps it between runs.
 * The fixture builds a simulated machine with an install folder on its C: drive, and clears the
 * list before and after each test, because the list outlives a single test. Some tests fill the
 * list and look at the levels or the bytes written; others write encoded records by hand and look
 * at what loading makes of them. entries() turns the list into plain pairs, so order, duplicates
 * and levels are compared together.
 */
#include <gtest/gtest.h>

#include <QDir>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "RegistrySettings.h"
#include "SupportedDevices.h"
#include "TestMachine.h"

namespace {

namespace fs = std::filesystem;

const char kInstall[] = "C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0";

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a test loads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A record as the file stores it: every character's code minus 0x80, then "?".
std::string record(const std::string& text) {
  std::string out;
  // 'K' is 0x4B and is stored as 0xCB. The closing "?" is added unshifted, which is what sets it
  // apart from the text.
  for (unsigned char c : text) out.push_back(static_cast<char>(c - 0x80));
  return out + '?';
}

class SupportedDevices : public ::testing::Test {
 protected:
  SupportedDevices() : machine_([](sim::MachineBuilder&) {}) {
    clearSupportedDevices();
    // This is the host folder behind kInstall. The two must name the same place, since tests write
    // through one and load through the other.
    folder_ = machine_->letterFolder('C') / "Program Files" / "Velmora" / "Velmora SSD Quillstone 2.0";
    fs::create_directories(folder_);
  }
  ~SupportedDevices() override { clearSupportedDevices(); }

  void registerInstall(const QString& keyName) {
    RegistrySettings uninstall(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + keyName,
        RegistrySettings::Registry64Format);
    uninstall.setValue(QStringLiteral("InstallLocation"), QString::fromLatin1(kInstall));
  }
  std::vector<std::pair<std::string, uint32_t>> entries() const {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& d : supportedDevices()) out.push_back({d.model.toStdString(), d.level});
    return out;
  }
  fs::path file() const { return folder_ / "Qsten2SDL"; }

  testsupport::ScopedMachine machine_;
  fs::path folder_;
};

using Entries = std::vector<std::pair<std::string, uint32_t>>;

}  // namespace

TEST_F(SupportedDevices, CatalogueModelsGetTheirLevelsAndAreAppended) {
  setSupportedDevices({"KM100", "QRZ-1", "ZZKLU", "klu", "Qrz"});
  setSupportedDevices({"KM100"});
  // Matching is exact and respects case: "KM100" gets 255, while "klu" and "Qrz" do not count as
  // the models that get 253. The second call appends, so KM100 appears twice.
  EXPECT_EQ(entries(),
            (Entries{{"KM100", 255}, {"QRZ-1", 253}, {"ZZKLU", 253}, {"klu", 255}, {"Qrz", 255}, {"KM100", 255}}));
}

TEST_F(SupportedDevices, RoundTripsThroughTheFolderOfTheUninstallEntry) {
  registerInstall(QStringLiteral("velmora ssd QUILLSTONE 2.0"));  // the key is found in any case
  EXPECT_EQ(installFolder(), QString::fromLatin1(kInstall));
  setSupportedDevices({"KM100", "QRZ2"});
  initSupportedDevices();                                                              // a list: written
  const std::string expected = std::string("\xCB\xCD\xB1\xB0\xB0\xAD\xB2\xB5\xB5?") +  // KM100-255
                               "\xD1\xD2\xDA\xB2\xAD\xB2\xB5\xB3?";                    // QRZ2-253
  EXPECT_EQ(readBytes(file()), expected);

  clearSupportedDevices();
  initSupportedDevices();  // no list: read
  EXPECT_EQ(entries(), (Entries{{"KM100", 255}, {"QRZ2", 253}}));
}

TEST_F(SupportedDevices, WithoutAnInstallEntryTheWorkingFolderHoldsTheFile) {
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(machine_.dir().string())));
  writeBytes(machine_.dir() / "Qsten2SDL", record("KM7-255"));
  EXPECT_EQ(installFolder(), "");
  initSupportedDevices();
  QDir::setCurrent(previous);
  EXPECT_EQ(entries(), (Entries{{"KM7", 255}}));
}

TEST_F(SupportedDevices, RecordsDecodeInFileOrderAndLevelsKeepTheirLowEightBits) {
  // 1000 is 0x3E8, and its low byte 0xE8 is 232. The lone "?" is an empty record and adds nothing,
  // and text after a second dash is ignored.
  writeBytes(file(), record("AAA-1") + record("BBB-1000") + "?" + record("CCC-0") + record("DDD-255-extra"));
  loadSupportedDevices(QString::fromLatin1(kInstall));
  EXPECT_EQ(entries(), (Entries{{"AAA", 1}, {"BBB", 232}, {"CCC", 0}, {"DDD", 255}}));
}

TEST_F(SupportedDevices, RecordsThatDoNotDecodeAreSkippedAndTheOthersKept) {
  const struct {
    const char* what;
    std::string bad;
  } cases[] = {
      {"no dash", record("NODASH255")},
      {"level not a number", record("ABC-x1")},
      {"level with a sign", record("ABC-+5")},
      {"level too large for any number", record("ABC-99999999999999999999999")},
      {"empty model", record("-255")},
      {"model holding a dash", record("A-B-255")},
      {"byte outside the shift range", std::string("\xC1\x00\xAD\xB1?", 5)},
      {"control character", std::string("\xC1\x8A\xAD\xB1?")},
  };
  // The bad record sits between two good ones, so each case also shows that decoding picks up
  // again at the next "?". The case with a zero byte passes its length, as the string would
  // otherwise end there.
  for (const auto& c : cases) {
    writeBytes(file(), record("KM1-3") + c.bad + record("KM2-4"));
    loadSupportedDevices(QString::fromLatin1(kInstall));
    EXPECT_EQ(entries(), (Entries{{"KM1", 3}, {"KM2", 4}})) << c.what;
  }
}

TEST_F(SupportedDevices, MissingOversizedOrEmptyFilesLeaveTheListEmpty) {
  // The old entry shows that a load without a file still empties the list.
  setSupportedDevices({"OLD"});
  loadSupportedDevices(QString::fromLatin1(kInstall));  // no file
  EXPECT_TRUE(entries().empty());

  // Records are 10 bytes long, so the loop stops at 1048580 bytes, just over 1 MiB. Each one is
  // valid, which leaves the size as the only reason for an empty list.
  std::string big;
  while (big.size() <= (1u << 20)) big += record("KM100-255");
  writeBytes(file(), big);
  loadSupportedDevices(QString::fromLatin1(kInstall));
  EXPECT_TRUE(entries().empty());

  writeBytes(file(), "");
  loadSupportedDevices(QString::fromLatin1(kInstall));
  EXPECT_TRUE(entries().empty());
}

TEST_F(SupportedDevices, SavingAnEmptyListLeavesTheFileAsItWas) {
  writeBytes(file(), record("KEEP-9"));
  saveSupportedDevices(QString::fromLatin1(kInstall));
  EXPECT_EQ(readBytes(file()), record("KEEP-9"));
}
