// A step-fault sweep of the setup's file calls: each flow is run once soundly, its file calls in
// the Program Files folder counted, then run again once for each call with that call failed the
// way such a call fails (a move, deletion, folder removal or attribute change refused; a creation
// or write on a full disk; an open for reading refused to a holder). Each run is judged by the
// files it leaves: the old state whole (the old installation, a user's folder as it was, nothing
// at all), or the new installation whole and registered; beside the target only folders the
// setup marked as its own, which the next run clears; nothing of the user's changed. A removal is
// judged once its clean-up script has ended: the installation gone whole, unregistered and unlinked,
// and nothing else in the maker's folder touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "RegistrySettings.h"
#include "RunProgram.h"
#include "SetupFixture.h"
#include "SetupPayload.h"
#include "platform/Platform.h"
#include "sim/Clock.h"
#include "sim/HeldFiles.h"
#include "sim/StandIns.h"

namespace fs = std::filesystem;

namespace {

const char kEntry[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0";
const char kMarker[] = "Quillstone-setup-folder.marker";
const char kMarkerText[] = "Made by the SSD Quillstone 2.0 setup, which removes this folder.\r\n";

struct Flow {
  quint32 mode;       // 0 installation, 3 update, 4 removal
  bool usersFolder;   // the target is a folder of the user's
  bool refused;       // the registration is refused: the take-back runs
  bool throughLink = false;  // the target is a directory link to the installation's folder
};

using Files = std::map<std::string, std::string>;

// The files under `folder`, relative, folders ending in "/".
Files filesOf(const fs::path& folder) {
  Files out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).generic_string();
    out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : testsupport::readFileText(e.path());
  }
  return out;
}

Files payloadFiles(const std::string& version) {
  testsupport::PayloadOptions o;
  o.version = version;
  Files out;
  for (const auto& e : testsupport::payloadEntries(o)) out[e.name] = e.data;
  return out;
}

constexpr DWORD kDiskFull = 112;  // ERROR_DISK_FULL

DWORD errorFor(platform::FileCall call) {
  switch (call) {
    case platform::FileCall::CreateFolder:
    case platform::FileCall::Create:
    case platform::FileCall::Write:
      return kDiskFull;
    case platform::FileCall::OpenForReading:
      return ERROR_SHARING_VIOLATION;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// Every file call of a flow is failed once, the calls dealt over parts that CTest runs in processes
// of their own (part p of n fails calls p, p + n, p + 2n...), so that each process stays well inside
// its 15-minute limit on a loaded host. At a load of 60 on 8 cores, on the sanitized tree, a part of
// an update flow took about 140 s to set up and 145 s for each faulted update with the registered
// update after it (four calls: up to 730 s), a part of an installing flow or of the removal at most
// about 100 s a call: updates are dealt at about two calls a part, the others at about four. A part
// that would fail more calls than its flow allows (a flow that grew) fails and asks for more parts,
// instead of growing towards the limit unseen.

class SetupSweep : public SetupFixture {
 protected:
  fs::path programFiles() { return m_->letterFolder('C') / "Program Files"; }
  fs::path velmora() { return programFiles() / "Velmora"; }
  fs::path registryFile() { return m_->stateDir() / "registry.json"; }
  // A folder of another of the maker's programs beside the installation, which a removal leaves.
  fs::path otherProgram() { return velmora() / "Other Tool"; }
  // Where a directory link at the target leads: another folder of Program Files, so that the
  // sweep counts the calls on both.
  fs::path linked() { return programFiles() / "Apps" / "Quillstone"; }
  // The folder that holds the installation's files.
  fs::path home(const Flow& f) { return f.throughLink ? linked() : installed(); }

  void denyRegistration(bool deny) {
    sim::modifyDesktop(m_->stateDir(), [deny](sim::Desktop& d) {
      d.registryDenied.clear();
      if (deny) d.registryDenied = {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0"};
    });
  }

  // The machine before the flow: the old installation (an update), a user's folder, or nothing.
  void arrange(const Flow& f) {
    fs::remove_all(velmora());
    fs::remove_all(linked().parent_path());
    if (f.mode == 4) {
      ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
      ASSERT_EQ(install()->finalResult(), InstallationController::ERR_NONE);
      std::ofstream(installed() / "crash.dmp") << "the program's";
      fs::create_directories(otherProgram());
      std::ofstream(otherProgram() / "other.exe") << "another program";
      resetSetup();
    } else if (f.mode == 3) {
      ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
      ASSERT_EQ(install()->finalResult(), InstallationController::ERR_NONE);
      std::ofstream(installed() / "crash.dmp") << "the old program's";
      resetSetup();
      if (f.throughLink) {
        fs::create_directories(linked().parent_path());
        fs::rename(installed(), linked());
        fs::create_directory_symlink(linked(), installed());
      }
      testsupport::PayloadOptions next;
      next.version = "2.0.131-new";
      ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip", next));
    } else {
      ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
    }
    if (f.usersFolder) {
      fs::create_directories(installed());
      std::ofstream(installed() / "mine.txt") << "the user's";
      std::ofstream(installed() / "version.txt") << "the user's version";
    }
  }

  // One run of the flow with call `failAt` failed (0: none); the calls it made in Program Files.
  std::vector<platform::CountedFileCall> run(const Flow& f, size_t failAt, DWORD error, int& result,
                                             QString& cause) {
    denyRegistration(f.refused);
    std::vector<platform::CountedFileCall> calls;
    if (f.mode == 4) {
      // The uninstaller runs from the installation and holds its own file until it ends.
      sim::StandInJournal::clear(m_->stateDir());
      platform::setProgramPath((installed() / "Uninstall.exe").string());
      sim::holdFile(m_->stateDir(), ::getpid(), installed() / "Uninstall.exe");
    }
    {
      sim::VirtualTimeScope virtualTime;
      platform::FileCallFaults faults(programFiles().string(), failAt, error);
      auto* c = f.mode == 0 ? install() : runWorker(f.mode);
      result = c->finalResult();
      cause = c->finalResultCause();
      calls = faults.calls();
    }
    if (f.mode == 4) {
      // The uninstaller has ended: its clean-up script finishes the removal.
      sim::releaseFile(m_->stateDir(), ::getpid());
      platform::setProgramPath("");
      // It runs detached: its start reaches the journal once it is up.
      EXPECT_TRUE(testsupport::eventually(
          [&] { return !sim::StandInJournal::runs(m_->stateDir(), "cscript").empty(); }, 60000));
      const auto scripts = sim::StandInJournal::runs(m_->stateDir(), "cscript");
      EXPECT_EQ(scripts.size(), 1u) << "the clean-up script is started once";
      for (const auto& script : scripts)
        EXPECT_TRUE(testsupport::eventually([&] { return !sim::processAlive(script.pid); }, 60000));
    }
    denyRegistration(false);
    resetSetup();
    return calls;
  }

  // What the run left, judged by the files: the words of a failure, or empty.
  std::string judge(const Flow& f, const Files& before, int result, const QString& cause) {
    if (f.mode == 4) return judgeRemoval(result);
    std::string out;
    const Files now = filesOf(installed());
    if (f.throughLink && !(fs::is_symlink(installed()) && fs::read_symlink(installed()) == linked()))
      out += "the link at the target has gone; ";
    const std::string newVersion = f.mode == 3 ? "2.0.131-new" : "2.0.131";
    Files whole = payloadFiles(newVersion);
    whole["platforms/"] = "";
    if (f.usersFolder) whole["mine.txt"] = "the user's";
    const bool isNew = now == whole;
    const bool isOld = now == before;
    RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
    const bool registered = entry.contains("DisplayName") && !entry.value("InstallLocation").toString().isEmpty();
    if (result == InstallationController::ERR_NONE) {
      if (!isNew) out += "answered success without the new installation whole; ";
      if (!registered) out += "answered success unregistered; ";
    } else if (!isOld) {
      // The one other end: the new installation whole where the entry leads, and the cause names
      // where the old one is kept, whole.
      const fs::path kept = home(f).string() + ".old";
      const bool namedAndKept = f.mode == 3 && isNew && cause.contains("Quillstone 2.0.old") && filesOf(kept) == before;
      if (!namedAndKept)
        out += "failed (" + std::to_string(result) + ") without the old state: " + cause.toStdString() + "; ";
    } else if (f.mode == 0 && !f.usersFolder) {
      if (fs::exists(installed())) out += "failed and left the target folder; ";
      if (fs::exists(velmora()) && fs::is_empty(velmora())) out += "failed and left the folder made for it; ";
    }
    if (now.count(kMarker)) out += "the marker is inside the installation; ";
    // Beside the target: only what the setup marked as its own, or the old installation it named.
    if (fs::exists(velmora())) {
      for (const auto& e : fs::directory_iterator(velmora())) {
        if (e.path() == installed()) continue;
        const bool marked = testsupport::readFileText(e.path() / kMarker) == kMarkerText;
        const bool keptOld = !cause.isEmpty() && filesOf(e.path()) == before;
        if (!marked && !keptOld) out += "left unmarked beside it: " + e.path().filename().string() + "; ";
      }
    } else if (f.mode == 3 || f.usersFolder) {
      out += "the folder of the installation has gone; ";
    }
    if (f.throughLink) {
      for (const auto& e : fs::directory_iterator(linked().parent_path())) {
        if (e.path() == linked()) continue;
        const bool marked = testsupport::readFileText(e.path() / kMarker) == kMarkerText;
        const bool keptOld = !cause.isEmpty() && filesOf(e.path()) == before;
        if (!marked && !keptOld) out += "left unmarked beside where the link leads: " + e.path().filename().string() + "; ";
      }
    }
    return out;
  }

  // A removal promises no other end: whatever one call refused, the installation has gone once the
  // uninstaller and its script have ended, and nothing else of the maker's folder has changed.
  std::string judgeRemoval(int result) {
    std::string out;
    if (result != InstallationController::ERR_NONE) out += "answered " + std::to_string(result) + "; ";
    if (fs::exists(installed())) {
      out += "left in the installation:";
      for (const auto& [name, text] : filesOf(installed())) out += " " + name;
      out += "; ";
    }
    for (const auto& e : fs::directory_iterator(velmora()))
      if (e.path() != otherProgram() && e.path() != installed()) out += "left beside it: " + e.path().filename().string() + "; ";
    if (filesOf(otherProgram()) != Files{{"other.exe", "another program"}}) out += "changed the other program; ";
    if (RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).contains("DisplayName"))
      out += "left the uninstall entry; ";
    if (fs::exists(desktopLink()) || fs::exists(startMenuVelmora())) out += "left a link; ";
    return out;
  }

  void sweep(const Flow& f, const char* name, size_t part, size_t parts, size_t most) {
    arrange(f);
    const fs::path saved = work_.path() / "saved";
    fs::remove_all(saved);
    fs::create_directories(saved);
    fs::create_directories(programFiles());
    // A link copied as a link, never as the folder it leads to.
    fs::copy(programFiles(), saved / "Program Files", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const bool registry = fs::exists(registryFile());
    if (registry) fs::copy_file(registryFile(), saved / "registry.json");
    const Files before = filesOf(installed());
    const auto restore = [&] {
      fs::remove_all(programFiles());
      fs::copy(saved / "Program Files", programFiles(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      if (registry)
        fs::copy_file(saved / "registry.json", registryFile(), fs::copy_options::overwrite_existing);
      else
        fs::remove(registryFile());
    };
    int result = 0;
    QString cause;
    const auto sound = run(f, 0, 0, result, cause);
    ASSERT_EQ(judge(f, before, result, cause), "");
    ASSERT_FALSE(sound.empty());
    const size_t share = (sound.size() + parts - 1 - part) / parts;
    ASSERT_LE(share, most) << name << " makes " << sound.size() << " file calls: give it more than "
                                        << parts << " parts";
    size_t runs = 0, successes = 0;
    for (size_t k = 1 + part; k <= sound.size(); k += parts) {
      restore();
      const platform::FileCall call = sound[k - 1].call;
      SCOPED_TRACE(std::to_string(k) + ": " + platform::fileCallName(call) + " of " + sound[k - 1].path);
      run(f, k, errorFor(call), result, cause);
      ++runs;
      if (result == InstallationController::ERR_NONE) ++successes;
      EXPECT_EQ(judge(f, before, result, cause), "");
      // The next run, registered, clears what this one left beside the target, and completes. (No
      // run comes after a removal: it is judged whole at once.)
      if (f.mode != 4) {
        Flow next = f;
        next.refused = false;
        run(next, 0, 0, result, cause);
        EXPECT_EQ(result, InstallationController::ERR_NONE);
        if (fs::exists(velmora())) {
          for (const auto& e : fs::directory_iterator(velmora())) {
            EXPECT_EQ(e.path(), installed()) << "the next run left " << e.path();
          }
        }
        if (f.throughLink) {
          for (const auto& e : fs::directory_iterator(linked().parent_path())) {
            EXPECT_EQ(e.path(), linked()) << "the next run left " << e.path();
          }
        }
      }
    }
    std::printf("[ sweep    ] %s, part %zu of %zu: %zu file calls, %zu of them failed in turn, %zu answered success\n",
                name, part + 1, parts, sound.size(), runs, successes);
  }
};

// One part of one flow's sweep; the label names the case.
struct SweepPart {
  std::string label;
  Flow flow;
  std::string name;  // as the summary line says it
  size_t part;
  size_t parts;
  size_t most;  // calls a part may fail at most
};

std::ostream& operator<<(std::ostream& out, const SweepPart& p) { return out << p.label; }

std::vector<SweepPart> sweepParts() {
  // Parts per flow, the file calls of its sound run beside them, and the most calls a part may fail.
  const struct {
    const char* label;
    Flow flow;
    const char* name;
    size_t parts;
    size_t most;
  } flows[] = {
      {"FreshInstallation", {0, false, false}, "fresh installation", 2, 6},                        // 6 calls
      {"InstallationIntoAUsersFolder", {0, true, false}, "installation into a user's folder", 5, 6},  // 19
      {"Update", {3, false, false}, "update", 10, 3},                                                // 19
      {"FreshInstallationRegistrationRefused", {0, false, true}, "fresh installation, registration refused", 5,
       6},  // 20
      {"InstallationIntoAUsersFolderRegistrationRefused", {0, true, true},
       "installation into a user's folder, registration refused", 6, 6},  // 23
      {"UpdateRegistrationRefused", {3, false, true}, "update, registration refused", 12, 3},  // 23
      {"UpdateThroughALink", {3, false, false, true}, "update through a directory link", 11, 3},  // 21
      {"UpdateThroughALinkRegistrationRefused", {3, false, true, true},
       "update through a directory link, registration refused", 13, 3},  // 25
      {"Removal", {4, false, false}, "removal", 3, 6},  // 9
  };
  std::vector<SweepPart> out;
  for (const auto& f : flows) {
    for (size_t part = 0; part < f.parts; ++part) {
      out.push_back({std::string(f.label) + "_Part" + std::to_string(part + 1) + "of" + std::to_string(f.parts), f.flow,
                     f.name, part, f.parts, f.most});
    }
  }
  return out;
}

class SetupSweepCalls : public SetupSweep, public ::testing::WithParamInterface<SweepPart> {};

}  // namespace

TEST_P(SetupSweepCalls, EveryFileCallFailedOnce) {
  const SweepPart& p = GetParam();
  sweep(p.flow, p.name.c_str(), p.part, p.parts, p.most);
}

INSTANTIATE_TEST_SUITE_P(Flows, SetupSweepCalls, ::testing::ValuesIn(sweepParts()),
                         [](const ::testing::TestParamInfo<SweepPart>& info) { return info.param.label; });
