// What a failed installation or update leaves, with one file call of the setup refused on the way
// (a scanner that holds a just-unpacked file for a moment, a folder in use): the take-back after a
// refused registration ends with the old installation whole at the target, or says where it is
// kept; what a run cannot clear beside the target is marked, so that the next run clears it.
#include <gtest/gtest.h>

#include <QDir>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "RegistrySettings.h"
#include "SetupFixture.h"
#include "SetupPayload.h"
#include "platform/Platform.h"
#include "sim/Clock.h"

namespace fs = std::filesystem;

namespace {

const char kEntry[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0";
const char kMarker[] = "Quillstone-setup-folder.marker";
const char kMarkerText[] = "Made by the SSD Quillstone 2.0 setup, which removes this folder.\r\n";
constexpr size_t kForGood = 1000000;  // refusals in a row: longer than any wait

// One file call refused: the `failAt`-th call of `kind` (or of `also`) on an entry named `name`,
// `times` such calls in a row.
struct Refusal {
  platform::FileCall kind;
  std::string name;
  size_t failAt = 1;
  size_t times = 1;
  unsigned long error = ERROR_SHARING_VIOLATION;
  std::optional<platform::FileCall> also = std::nullopt;
};

class TakeBack : public SetupFixture {
 protected:
  std::string target() const { return "Velmora SSD Quillstone 2.0"; }

  void denyRegistration(bool deny) {
    sim::modifyDesktop(m_->stateDir(), [deny](sim::Desktop& d) {
      d.registryDenied.clear();
      if (deny) d.registryDenied = {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0"};
    });
  }
  // The old version installed, registered and linked.
  void installOld() {
    ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
    ASSERT_EQ(install()->finalResult(), InstallationController::ERR_NONE);
    std::ofstream(installed() / "crash.dmp") << "the old program's";
    resetSetup();
  }
  void nextPayload() {
    testsupport::PayloadOptions next;
    next.version = "2.0.131-new";
    ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip", next));
  }
  // A user's folder where the installation goes, with a file the payload also has.
  void plantUsersFolder() {
    fs::create_directories(installed());
    std::ofstream(installed() / "mine.txt") << "the user's";
    std::ofstream(installed() / "version.txt") << "the user's version";
  }
  // The worker in `mode` with `refusal` armed, in virtual time (the waits for a holder pass at once).
  InstallationController* runRefused(quint32 mode, const std::optional<Refusal>& refusal, size_t* refused = nullptr) {
    sim::VirtualTimeScope virtualTime;
    std::optional<platform::FileCallFaults> faults;
    if (refusal) {
      faults.emplace(std::string(), refusal->failAt, refusal->error, refusal->times);
      std::vector<platform::FileCall> kinds{refusal->kind};
      if (refusal->also) kinds.push_back(*refusal->also);
      faults->countOnly(kinds);
      faults->named(refusal->name);
    }
    InstallationController* c = mode == 0 ? install() : runWorker(mode);
    if (refused) *refused = faults ? faults->failed() : 0;
    return c;
  }
  // The files of the Program Files folder, as a user finds them.
  std::map<std::string, std::string> programFiles() {
    std::map<std::string, std::string> out;
    for (const auto& [path, content] : testsupport::snapshot(*m_).files)
      if (path.rfind("C/Program Files/", 0) == 0) out[path] = content;
    return out;
  }
  static std::string differences(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [k, v] : a)
      if (!b.count(k))
        out += "gone: " + k + "\n";
      else if (b.at(k) != v)
        out += "changed: " + k + "\n";
    for (const auto& [k, v] : b)
      if (!a.count(k)) out += "new: " + k + "\n";
    return out;
  }
};

}  // namespace

// A refused registration takes the run back past one refusal of any of its steps: the Program
// Files folder ends as it was (the old installation whole, a user's folder with the user's files),
// with nothing beside it.
TEST_F(TakeBack, ARefusedRegistrationPutsBackWhatWasThereDespiteOneRefusedCall) {
  using platform::FileCall;
  const struct {
    const char* name;
    quint32 mode;        // 3 an update over the old installation, 0 an installation
    bool usersFolder;    // the installation goes into a folder of the user's
    Refusal refusal;
  } cases[] = {
      {"update, the move back of the old installation refused once", 3, false,
       {FileCall::Move, "Velmora SSD Quillstone 2.0.old", 2}},
      {"update, the deletion of the new program refused once", 3, false, {FileCall::Delete, "Qsten2.exe"}},
      {"update, the deletion of a new library refused once", 3, false, {FileCall::Delete, "qwindows.dll"}},
      {"update, the move of the new files into place refused once", 3, false,
       {FileCall::Move, "Velmora SSD Quillstone 2.0", 2}},
      {"update, the move of the new installation away refused once", 3, false,
       {FileCall::Move, "Velmora SSD Quillstone 2.0", 3}},
      {"into a user's folder, the deletion of a file it made refused once", 0, true, {FileCall::Delete, "Qsten2.exe"}},
      {"into a user's folder, the move back of the user's file refused once", 0, true,
       {FileCall::Move, "version.txt", 3}},
      {"fresh, the deletion of the new program refused once", 0, false, {FileCall::Delete, "Qsten2.exe"}},
      {"fresh, the removal of the folder made for it refused once", 0, false,
       {FileCall::RemoveFolder, "Velmora", 1, 1, ERROR_ACCESS_DENIED}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.mode == 3) installOld();
    if (k.usersFolder) plantUsersFolder();
    if (k.mode == 3) nextPayload();
    if (k.mode == 0) {
      ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
    }
    const auto before = programFiles();
    denyRegistration(true);
    size_t refused = 0;
    auto* c = runRefused(k.mode, k.refusal, &refused);
    denyRegistration(false);
    EXPECT_EQ(refused, 1u) << "the refusal never came";
    EXPECT_EQ(c->finalResult(), InstallationController::ERR_REG_KEY_FAILED);
    EXPECT_TRUE(c->finalResultCause().isEmpty()) << c->finalResultCause().toStdString();
    EXPECT_EQ(differences(before, programFiles()), "");
    if (k.mode == 3) {
      RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
      EXPECT_EQ(entry.value("DisplayVersion").toString(), "2.0.131");
      EXPECT_EQ(testsupport::readFileText(installed() / "Qsten2.exe"), "MZ main program 2.0.131");
    }
    resetSetup();
    fs::remove_all(m_->letterFolder('C') / "Program Files" / "Velmora");
    RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                     RegistrySettings::Registry64Format)
        .remove("VELMORA SSD Quillstone 2.0");
  }
}

// An old installation that cannot go back at all stays whole where it was set aside, no longer
// the setup's own; the new one stays whole at the target, where the entry and the links lead, and
// the cause says where the old one is kept.
TEST_F(TakeBack, AnOldInstallationThatCannotGoBackIsKeptWholeAndNamed) {
  installOld();
  nextPayload();
  std::map<std::string, std::string> old;
  for (const auto& f : fs::recursive_directory_iterator(installed()))
    if (!f.is_directory()) old[fs::relative(f.path(), installed()).string()] = testsupport::readFileText(f.path());
  denyRegistration(true);
  auto* c = runRefused(3, Refusal{platform::FileCall::Move, "Velmora SSD Quillstone 2.0.old", 2, kForGood});
  denyRegistration(false);
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_REG_KEY_FAILED);
  const fs::path aside = installed().string() + ".old";
  const QString asideText = QDir::toNativeSeparators(c->targetDir() + ".old");
  EXPECT_TRUE(c->finalResultCause().contains(asideText)) << c->finalResultCause().toStdString();
  std::map<std::string, std::string> kept;
  for (const auto& f : fs::recursive_directory_iterator(aside))
    if (!f.is_directory()) kept[fs::relative(f.path(), aside).string()] = testsupport::readFileText(f.path());
  EXPECT_EQ(kept, old);
  testsupport::PayloadOptions next;
  next.version = "2.0.131-new";
  for (const auto& e : testsupport::payloadEntries(next)) {
    if (e.kind != testsupport::ZipEntry::Kind::Folder) {
      EXPECT_EQ(testsupport::readFileText(installed() / e.name), e.data) << e.name;
    }
  }
  EXPECT_FALSE(fs::exists(installed() / kMarker));
  RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
  EXPECT_EQ(entry.value("InstallLocation").toString(), c->targetDir());
  // Nothing else beside the target, and the next update leaves the kept installation alone.
  testsupport::FoldersBeside beside = testsupport::foldersBeside(installed());
  EXPECT_EQ(beside.size(), 1u);
  resetSetup();
  auto* again = runRefused(3, std::nullopt);
  EXPECT_EQ(again->finalResult(), InstallationController::ERR_NONE);
  EXPECT_EQ(testsupport::foldersBeside(installed())[".old"], kept);
}

// What one run could not remove beside the target is still the setup's own, and the next run
// clears it instead of taking it for a user's folder.
TEST_F(TakeBack, WhatARunCannotClearBesideTheTargetTheNextRunClears) {
  using platform::FileCall;
  const struct {
    const char* name;
    quint32 mode;
    bool usersFolder;
    Refusal refusal;
  } cases[] = {
      {"a file of the old installation stays after the update", 3, false, {FileCall::Delete, "crash.dmp"}},
      {"a replaced file of the user's stays in the spare", 0, true, {FileCall::Delete, "0", 1, kForGood}},
      {"the emptied unpacking folder stays", 0, true,
       {FileCall::RemoveFolder, "Velmora SSD Quillstone 2.0.new", 1, kForGood, ERROR_ACCESS_DENIED}},
      {"the marker of the unpacked folder cannot be deleted", 0, false, {FileCall::Delete, kMarker, 1, kForGood}},
      {"no marker can be deleted during an update", 3, false,
       {FileCall::Delete, kMarker, 1, kForGood}},
      // The disk fills as the marker is written, and a scanner holds the file a moment.
      {"the unpacking folder's marker cannot be written, and its deletion is refused once", 0, false,
       {FileCall::Write, kMarker, 1, 2, ERROR_ACCESS_DENIED, FileCall::Delete}},
      // ... and the scanner holds it past the wait: the folder holds nothing but that marker.
      {"the unpacking folder's marker cannot be written, and its deletion is refused for good", 0, false,
       {FileCall::Write, kMarker, 1, kForGood, ERROR_ACCESS_DENIED, FileCall::Delete}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.mode == 3) installOld();
    if (k.usersFolder) plantUsersFolder();
    if (k.mode == 3) nextPayload();
    if (k.mode == 0) {
      ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
    }
    size_t refused = 0;
    auto* c = runRefused(k.mode, k.refusal, &refused);
    EXPECT_GE(refused, 1u) << "the refusal never came";
    // Never a success with the marker inside the installation.
    if (c->finalResult() == InstallationController::ERR_NONE) {
      EXPECT_FALSE(fs::exists(installed() / kMarker));
    } else if (!k.usersFolder && k.mode == 0) {
      EXPECT_FALSE(fs::exists(installed()));
    }
    // Marked in the setup's words: a marker of other words (cut short) marks nothing, unless the
    // folder holds nothing else. (A fresh installation that failed may have taken the folder made
    // for it away.)
    const testsupport::FoldersBeside left =
        fs::exists(installed().parent_path()) ? testsupport::foldersBeside(installed()) : testsupport::FoldersBeside{};
    const std::string words = kMarkerText;
    for (const auto& [suffix, files] : left) {
      const bool marked = files.count(kMarker) && files.at(kMarker) == words;
      const bool onlyCutShort = files.size() == 1 && files.count(kMarker) &&
                                files.at(kMarker).size() < words.size() && words.rfind(files.at(kMarker), 0) == 0;
      EXPECT_TRUE(marked || onlyCutShort) << "left unmarked: " << suffix;
    }
    resetSetup();
    auto* again = runRefused(k.mode, std::nullopt);
    EXPECT_EQ(again->finalResult(), InstallationController::ERR_NONE);
    EXPECT_FALSE(fs::exists(installed() / kMarker));
    EXPECT_EQ(testsupport::foldersBeside(installed()), testsupport::FoldersBeside{});
    if (k.usersFolder) {
      EXPECT_EQ(testsupport::readFileText(installed() / "mine.txt"), "the user's");
    }
    resetSetup();
    fs::remove_all(m_->letterFolder('C') / "Program Files" / "Velmora");
  }
}

// With every name beside the installation taken by folders of the user's, the update stops with
// the old installation as it was and says why, instead of a result without a cause.
TEST_F(TakeBack, AnUpdateWithEveryNameBesideTakenSaysWhy) {
  installOld();
  nextPayload();
  testsupport::FoldersBeside users;
  users[".old"] = {{"mine.txt", "the user's"}};
  for (int i = 2; i <= 16; ++i) users[".old-" + std::to_string(i)] = {{"mine.txt", "the user's"}};
  testsupport::plantFoldersBeside(installed(), users);
  auto* c = runRefused(3, std::nullopt);
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_COMPRESS_FAILED);
  EXPECT_TRUE(c->finalResultCause().contains(QDir::toNativeSeparators(c->targetDir() + ".old")))
      << c->finalResultCause().toStdString();
  EXPECT_EQ(testsupport::readFileText(installed() / "version.txt"), "2.0.131");
  EXPECT_EQ(testsupport::foldersBeside(installed()), users);
}


// The cases where a holder outlasts the wait or a link stands at the target, in a suite of their
// own: each suite of the setup runs in one process with a time limit as an ordinary user.
class TakeBackHeld : public TakeBack {};

// Files the take-back could not put back wait in a folder the cause names, which stays theirs: with
// every move and deletion refused from the move back on (the marker's deletion among them), no
// later run takes that folder for a leftover of its own and deletes what is in it.
TEST_F(TakeBackHeld, WhatTheTakeBackKeepsForTheUserNoLaterRunClears) {
  using platform::FileCall;
  const struct {
    const char* name;
    quint32 mode;
    bool usersFolder;
    const char* from;  // the path, relative to the Velmora folder, of the first call refused for good
    FileCall kind;
    const char* kept;  // the text of the file that must stay
  } cases[] = {
      {"a user's file that cannot go back, nor its spare's marker go", 0, true,
       "Velmora SSD Quillstone 2.0.replaced/0", FileCall::Move, "the user's version"},
      {"an old installation that cannot go back, nor its marker go", 3, false,
       "Velmora SSD Quillstone 2.0.old/Quillstone-setup-folder.marker", FileCall::Delete, "the old program's"},
  };
  const fs::path velmora = m_->letterFolder('C') / "Program Files" / "Velmora";
  // Where under the Velmora folder a file with `text` lies, or empty.
  const auto whereIs = [&](const std::string& text) {
    for (const auto& f : fs::recursive_directory_iterator(velmora))
      if (f.is_regular_file() && testsupport::readFileText(f.path()) == text) return f.path();
    return fs::path();
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.mode == 3) installOld();
    if (k.usersFolder) plantUsersFolder();
    if (k.mode == 3) nextPayload();
    if (k.mode == 0) {
      ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
    }
    denyRegistration(true);
    // A sound run, refused registration and all, numbers the calls; the same run again fails
    // every move and deletion from the one named on.
    size_t from = 0;
    {
      sim::VirtualTimeScope virtualTime;
      platform::FileCallFaults count(velmora.string());
      count.countOnly({FileCall::Move, FileCall::Delete});
      k.mode == 0 ? install() : runWorker(k.mode);
      const auto calls = count.calls();
      for (size_t i = 0; i < calls.size() && from == 0; ++i)
        if (calls[i].call == k.kind && calls[i].path == (velmora / k.from).string()) from = i + 1;
    }
    resetSetup();
    ASSERT_GT(from, 0u) << "no such call in a sound run";
    InstallationController* c = nullptr;
    {
      sim::VirtualTimeScope virtualTime;
      platform::FileCallFaults faults(velmora.string(), from, ERROR_SHARING_VIOLATION, kForGood);
      faults.countOnly({FileCall::Move, FileCall::Delete});
      c = k.mode == 0 ? install() : runWorker(k.mode);
    }
    denyRegistration(false);
    EXPECT_EQ(c->finalResult(), InstallationController::ERR_REG_KEY_FAILED);
    const fs::path kept = whereIs(k.kept);
    ASSERT_FALSE(kept.empty()) << "the file is gone";
    const fs::path folder = kept.parent_path();
    if (folder != installed()) {
      EXPECT_TRUE(c->finalResultCause().contains(QDir::toNativeSeparators(QString::fromStdString(folder.string()))))
          << c->finalResultCause().toStdString();
      EXPECT_NE(testsupport::readFileText(folder / kMarker),
                "Made by the SSD Quillstone 2.0 setup, which removes this folder.\r\n")
          << folder << " keeps the file and is marked as the setup's own";
    }
    resetSetup();
    auto* again = runRefused(k.mode, std::nullopt);
    EXPECT_EQ(again->finalResult(), InstallationController::ERR_NONE);
    EXPECT_FALSE(whereIs(k.kept).empty()) << "the next run deleted it";
    resetSetup();
    fs::remove_all(velmora);
    RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                     RegistrySettings::Registry64Format)
        .remove("VELMORA SSD Quillstone 2.0");
  }
}

// An installation reached through a directory link: the update puts the new files where the link
// leads and keeps the link, so the program at the path the user chose is the new one; after a
// refused registration the old files are back there, whole. Nothing stays beside either folder.
TEST_F(TakeBackHeld, AnUpdateThroughALinkUpdatesWhereTheLinkLeadsAndKeepsTheLink) {
  const fs::path real = m_->letterFolder('C') / "Apps" / "Quillstone";
  const auto filesOf = [](const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& f : fs::recursive_directory_iterator(folder))
      if (!f.is_directory()) out[fs::relative(f.path(), folder).generic_string()] = testsupport::readFileText(f.path());
    return out;
  };
  testsupport::PayloadOptions next;
  next.version = "2.0.131-new";
  std::map<std::string, std::string> newFiles;
  for (const auto& e : testsupport::payloadEntries(next))
    if (e.name.back() != '/') newFiles[e.name] = e.data;
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "registration refused" : "registered");
    installOld();
    fs::create_directories(real.parent_path());
    fs::rename(installed(), real);
    fs::create_directory_symlink(real, installed());
    const auto before = filesOf(real);
    nextPayload();
    denyRegistration(refused);
    auto* c = runRefused(3, std::nullopt);
    denyRegistration(false);
    EXPECT_EQ(c->finalResult(),
              refused ? InstallationController::ERR_REG_KEY_FAILED : InstallationController::ERR_NONE);
    EXPECT_TRUE(fs::is_symlink(installed()));
    EXPECT_EQ(fs::read_symlink(installed()), real);
    EXPECT_TRUE(filesOf(real) == (refused ? before : newFiles)) << differences(refused ? before : newFiles, filesOf(real));
    EXPECT_EQ(testsupport::foldersBeside(installed()), testsupport::FoldersBeside{});
    EXPECT_EQ(testsupport::foldersBeside(real), testsupport::FoldersBeside{});
    if (!refused) {
      RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
      EXPECT_EQ(fs::path(entry.value("InstallLocation").toString().toStdString()), installed());
    }
    resetSetup();
    fs::remove_all(m_->letterFolder('C') / "Program Files" / "Velmora");
    fs::remove_all(m_->letterFolder('C') / "Apps");
    RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                     RegistrySettings::Registry64Format)
        .remove("VELMORA SSD Quillstone 2.0");
  }
}

// A link at the target that leads nowhere (its folder moved or deleted) gives the update no
// folder to put the files in: it is refused before anything changes, and the cause names the link.
TEST_F(TakeBackHeld, AnUpdateThroughALinkThatLeadsNowhereChangesNothing) {
  const fs::path real = m_->letterFolder('C') / "Apps" / "Quillstone";
  installOld();
  fs::remove_all(installed());
  // A directory link, as Windows keeps it for a folder that has gone (the layer reads a trailing
  // separator in the link's text so).
  fs::create_directory_symlink(real.string() + "/", installed());
  nextPayload();
  const auto before = programFiles();
  auto* c = runRefused(3, std::nullopt);
  EXPECT_NE(c->finalResult(), InstallationController::ERR_NONE);
  EXPECT_TRUE(c->finalResultCause().contains(QDir::toNativeSeparators(QString::fromStdString(installed().string()))))
      << c->finalResult() << " " << c->finalResultCause().toStdString();
  EXPECT_TRUE(fs::is_symlink(installed()));
  EXPECT_FALSE(fs::exists(real));
  EXPECT_FALSE(fs::exists(m_->letterFolder('C') / "Apps"));
  EXPECT_EQ(differences(before, programFiles()), "");
  EXPECT_EQ(testsupport::foldersBeside(installed()), testsupport::FoldersBeside{});
}

// A link at the target that leads to more than an installation's folder (the old installation
// moved there, the link left in Program Files): a drive's root, which cannot be set aside nor
// replaced and holds the user's other folders, or the folder around the link, which would take the
// link and all beside it along. The update is refused before anything changes, the cause names
// the link.
TEST_F(TakeBackHeld, AnUpdateThroughALinkToMoreThanAnInstallationsFolderChangesNothing) {
  const auto filesOf = [](const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& f : fs::recursive_directory_iterator(folder))
      if (!f.is_directory()) out[fs::relative(f.path(), folder).generic_string()] = testsupport::readFileText(f.path());
    return out;
  };
  const struct {
    const char* name;
    std::function<fs::path()> leadsTo;
  } cases[] = {
      {"a drive's root", [&] { return m_->letterFolder('D'); }},
      {"the folder around the link", [&] { return installed().parent_path(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path folder = k.leadsTo();
    installOld();
    fs::create_directories(folder / "Photos");
    std::ofstream(folder / "Photos" / "a.jpg") << "jpeg";
    for (const auto& e : fs::directory_iterator(installed())) fs::rename(e.path(), folder / e.path().filename());
    fs::remove(installed());
    fs::create_directory_symlink(folder, installed());
    const auto before = filesOf(folder);
    nextPayload();
    auto* c = runRefused(3, std::nullopt);
    EXPECT_NE(c->finalResult(), InstallationController::ERR_NONE);
    EXPECT_TRUE(c->finalResultCause().contains(QDir::toNativeSeparators(QString::fromStdString(installed().string()))))
        << c->finalResult() << " " << c->finalResultCause().toStdString();
    EXPECT_TRUE(fs::is_symlink(installed()));
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(differences(before, filesOf(folder)), "");
    for (const auto& e : fs::directory_iterator(m_->hostRoot()))
      EXPECT_EQ(e.path().filename().string().size(), 1u) << "beside the drives: " << e.path();
    for (const auto& e : fs::directory_iterator(folder.parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".old"), std::string::npos) << "set aside: " << e.path();
    resetSetup();
    fs::remove_all(m_->letterFolder('D'));
    fs::remove_all(m_->letterFolder('C') / "Program Files" / "Velmora");
    RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                     RegistrySettings::Registry64Format)
        .remove("VELMORA SSD Quillstone 2.0");
  }
}

// An old installation held where it was set aside, and no marker of the setup that can be deleted
// (a scanner that holds each just-written file past the wait): the new installation still goes
// back to the target, where the entry and the links lead, and the cause names where the old one
// is kept, no longer the setup's own.
TEST_F(TakeBackHeld, ANewInstallationGoesBackEvenWhereItsMarkerCannotGo) {
  using platform::FileCall;
  const fs::path velmora = m_->letterFolder('C') / "Program Files" / "Velmora";
  const fs::path aside = installed().string() + ".old";
  installOld();
  nextPayload();
  std::map<std::string, std::string> old;
  for (const auto& f : fs::recursive_directory_iterator(installed()))
    if (!f.is_directory()) old[fs::relative(f.path(), installed()).string()] = testsupport::readFileText(f.path());
  denyRegistration(true);
  const auto faults = [&](size_t failAt) {
    auto f = std::make_unique<platform::FileCallFaults>(velmora.string(), failAt, ERROR_SHARING_VIOLATION, kForGood);
    f->countOnly({FileCall::Move, FileCall::Delete});
    f->named(aside.filename().string());
    f->named(kMarker);
    return f;
  };
  // A sound run numbers the calls; the same run again refuses them for good from the deletion of
  // the old installation's marker, when it is to go back, on.
  size_t from = 0;
  {
    sim::VirtualTimeScope virtualTime;
    auto count = faults(0);
    runWorker(3);
    const auto calls = count->calls();
    for (size_t i = 0; i < calls.size() && from == 0; ++i)
      if (calls[i].call == FileCall::Delete && calls[i].path == (aside / kMarker).string()) from = i + 1;
  }
  resetSetup();
  ASSERT_GT(from, 0u);
  InstallationController* c = nullptr;
  {
    sim::VirtualTimeScope virtualTime;
    auto refused = faults(from);
    c = runWorker(3);
  }
  denyRegistration(false);
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_REG_KEY_FAILED);
  EXPECT_EQ(testsupport::readFileText(installed() / "version.txt"), "2.0.131-new");
  EXPECT_EQ(testsupport::readFileText(installed() / "Qsten2.exe"), "MZ main program 2.0.131-new");
  EXPECT_TRUE(c->finalResultCause().contains(QDir::toNativeSeparators(c->targetDir() + ".old")))
      << c->finalResultCause().toStdString();
  std::map<std::string, std::string> kept;
  for (const auto& f : fs::recursive_directory_iterator(aside))
    if (!f.is_directory() && f.path().filename() != kMarker)
      kept[fs::relative(f.path(), aside).string()] = testsupport::readFileText(f.path());
  EXPECT_TRUE(kept == old) << "the old installation is not whole where it is kept";
  EXPECT_NE(testsupport::readFileText(aside / kMarker),
            "Made by the SSD Quillstone 2.0 setup, which removes this folder.\r\n");
}

// An update whose unpacked files cannot take the target's place, and whose old installation then
// cannot go back either (the target's name refused past the wait): the failure says where the old
// installation is kept, whole and no longer the setup's own, and the next update leaves it there.
TEST_F(TakeBackHeld, AnUpdateWhoseOldInstallationCannotGoBackSaysWhereItIsKept) {
  installOld();
  nextPayload();
  std::map<std::string, std::string> old;
  for (const auto& f : fs::recursive_directory_iterator(installed()))
    if (!f.is_directory()) old[fs::relative(f.path(), installed()).string()] = testsupport::readFileText(f.path());
  // The first move on the target's name sets the old installation aside; every one after is refused.
  size_t refused = 0;
  auto* c = runRefused(3, Refusal{platform::FileCall::Move, target(), 2, kForGood}, &refused);
  EXPECT_GE(refused, 2u) << "neither the move into place nor the move back was refused";
  EXPECT_NE(c->finalResult(), InstallationController::ERR_NONE);
  const fs::path aside = installed().string() + ".old";
  EXPECT_TRUE(c->finalResultCause().contains(QDir::toNativeSeparators(c->targetDir() + ".old")))
      << c->finalResult() << " " << c->finalResultCause().toStdString();
  std::map<std::string, std::string> kept;
  for (const auto& f : fs::recursive_directory_iterator(aside))
    if (!f.is_directory()) kept[fs::relative(f.path(), aside).string()] = testsupport::readFileText(f.path());
  EXPECT_EQ(kept, old);
  resetSetup();
  auto* again = runRefused(3, std::nullopt);
  EXPECT_EQ(again->finalResult(), InstallationController::ERR_NONE);
  EXPECT_EQ(testsupport::readFileText(installed() / "Qsten2.exe"), "MZ main program 2.0.131-new");
  EXPECT_EQ(testsupport::foldersBeside(installed())[".old"], kept);
}
