#include "sim/Machine.h"
#include "sim/DescriptionHold.h"
#include "sim/JsonField.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "sim/FileLock.h"
#include "sim/FileStamp.h"
#include "sim/HeldStateFile.h"
#include "sim/MachineBuilder.h"
#include "sim/VolumeRequests.h"

namespace sim {

namespace {
std::mutex g_currentMutex;
std::shared_ptr<Machine> g_current;
}  // namespace

std::shared_ptr<Machine> Machine::open(const std::filesystem::path& stateDir, std::string* error) {
  std::ifstream in(stateDir / "machine.json");
  if (!in) {
    std::error_code ec;
    const bool there = std::filesystem::exists(stateDir / "machine.json", ec);
    if (error)
      *error = there || ec ? "cannot read " + (stateDir / "machine.json").string()
                           : "no machine description in " + stateDir.string();
    return nullptr;
  }
  std::shared_ptr<Machine> m(new Machine());
  m->stateDir_ = stateDir;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    m->name_ = jsonField(j, "name", std::string("machine"));
    m->timeScale_ = jsonField(j, "timeScale", 1.0);
    m->system_ = SystemBoard::fromJson(jsonField(j, "system", nlohmann::json::object()));
    for (const auto& dj : jsonField(j, "drives", nlohmann::json::array())) {
      DriveSpec spec = DriveSpec::fromJson(dj);
      if (spec.number > 255 || m->drive(spec.number)) throw std::runtime_error("bad or repeated drive number");
      m->drives_.push_back(std::make_unique<Drive>(*m, std::move(spec)));
    }
  } catch (const std::exception& e) {
    if (error) *error = "unusable machine description " + (stateDir / "machine.json").string() + ": " + e.what();
    return nullptr;
  }
  m->refreshDiskStates();
  std::error_code ec;
  std::filesystem::create_directories(m->hostRoot(), ec);
  if (ec || !std::filesystem::is_directory(m->hostRoot(), ec)) {
    if (error) *error = "the host folder " + m->hostRoot().string() + " cannot be used: " + ec.message();
    return nullptr;
  }
  return m;
}

std::filesystem::path Machine::defaultStateDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "qsten2" / "machine";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "qsten2" / "machine";
  return std::filesystem::temp_directory_path() / "qsten2-machine";
}

namespace {
// Child programs that the program starts by other means than the process stand-in (QProcess)
// inherit the environment: they find the machine here (sim/StandIns.h).
void announceCurrent(const Machine* m) {
  if (m)
    ::setenv("QSTEN2_CURRENT_MACHINE", m->stateDir().c_str(), 1);
  else
    ::unsetenv("QSTEN2_CURRENT_MACHINE");
}
}  // namespace

std::shared_ptr<Machine> Machine::current() {
  std::filesystem::path dir;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    if (g_current) return g_current;
    dir = defaultStateDir();
    if (const char* env = std::getenv("QSTEN2_MACHINE"); env && *env) dir = env;
    try {
      std::error_code ec;
      const bool described = std::filesystem::exists(dir / "machine.json", ec);
      if (ec) {
        error = "the folder cannot be read: " + ec.message();
      } else {
        g_current = described ? open(dir, &error) : createDefaultMachine(dir, &error);
        announceCurrent(g_current.get());
        if (g_current) return g_current;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Every program of the machine needs it: none can go on without one, and the user must learn why.
  std::fprintf(stderr, "qsten2: the simulated machine in %s cannot be used: %s\n", dir.c_str(), error.c_str());
  std::exit(EXIT_FAILURE);
}

void Machine::setCurrent(std::shared_ptr<Machine> m) {
  std::lock_guard<std::mutex> lock(g_currentMutex);
  g_current = std::move(m);
  announceCurrent(g_current.get());
}

namespace {
// The machines whose description is held, and whether a save was kept back for each.
std::mutex g_heldMutex;
std::map<const Machine*, bool> g_held;
std::atomic<size_t> g_heldCount{0};

// True when `m` is held: the save is then kept back.
bool keptBack(const Machine* m) {
  if (g_heldCount.load() == 0) return false;
  std::lock_guard<std::mutex> lock(g_heldMutex);
  const auto it = g_held.find(m);
  if (it == g_held.end()) return false;
  it->second = true;
  return true;
}
}  // namespace

void holdDescription(Machine& m, bool on) {
  {
    std::lock_guard<std::mutex> lock(g_heldMutex);
    if (on) {
      if (g_held.emplace(&m, false).second) ++g_heldCount;
      return;
    }
  }
  flushDescription(m);
  std::lock_guard<std::mutex> lock(g_heldMutex);
  if (g_held.erase(&m)) --g_heldCount;
}

bool flushDescription(Machine& m) {
  {
    std::lock_guard<std::mutex> lock(g_heldMutex);
    const auto it = g_held.find(&m);
    if (it == g_held.end() || !it->second) return true;
    it->second = false;
    g_held.erase(it);  // the save below writes
    --g_heldCount;
  }
  const bool written = m.save();
  std::lock_guard<std::mutex> lock(g_heldMutex);
  // The hold goes on; a failed write stays kept back for the next try.
  if (g_held.emplace(&m, !written).second) ++g_heldCount;
  return written;
}

bool descriptionHeld(const Machine& m) {
  if (g_heldCount.load() == 0) return false;
  std::lock_guard<std::mutex> lock(g_heldMutex);
  return g_held.count(&m) != 0;
}

namespace {

// Each machine's description, held open for the look before every write. An entry is its
// machine's alone and used under that machine's refreshMutex_; the map's lock only guards the
// map, whose entries stay where they are until their machine goes.
std::mutex g_heldDescriptionsMutex;
std::map<const Machine*, std::unique_ptr<HeldStateFile>>& heldDescriptions() {
  // Never destroyed: a thread still running at exit may write to a drive.
  static auto& held = *new std::map<const Machine*, std::unique_ptr<HeldStateFile>>;
  return held;
}

}  // namespace

Machine::~Machine() {
  {
    std::lock_guard<std::mutex> lock(g_heldDescriptionsMutex);
    heldDescriptions().erase(this);
  }
  forgetVolumeLevel(*this);
  if (!descriptionHeld(*this)) return;
  flushDescription(*this);
  std::lock_guard<std::mutex> lock(g_heldMutex);
  if (g_held.erase(this)) --g_heldCount;
}

std::filesystem::path Machine::letterFolder(char letter) const {
  return hostRoot() / std::string(1, letter);
}

Drive* Machine::drive(uint32_t number) {
  for (auto& d : drives_)
    if (d->number() == number) return d.get();
  return nullptr;
}

std::vector<Drive*> Machine::drives() {
  std::vector<Drive*> out;
  for (auto& d : drives_) out.push_back(d.get());
  return out;
}

bool Machine::save() {
  if (keptBack(this)) return true;
  std::vector<DriveState> all;
  for (auto& d : drives_) {
    DriveState s{d->number(), 0, {}};
    s.json = d->stateJson(&s.version);
    all.push_back(std::move(s));
  }
  return writeDescription(all, true);
}

bool Machine::save(Drive& changed) {
  // A held description is written whole at its flush, with every drive as this process sees it.
  if (keptBack(this)) return true;
  DriveState s{changed.number(), 0, {}};
  s.json = changed.stateJsonLocked(&s.version);
  return writeDescription({s}, false);
}

void Machine::refreshDiskStates() {
  if (descriptionHeld(*this)) return;  // no other process changes them
  std::lock_guard<std::mutex> lock(refreshMutex_);
  // Two writes within one tick of the file system's clock can leave the modified time as it was:
  // the states are read again unless the whole stamp stood unchanged well before the last read.
  // Every write comes here, request by request: the file already open is asked first, and the
  // name is looked up only when that file no longer stands as it was.
  const int64_t at = fileClockNow();
  HeldStateFile* description = nullptr;
  {
    std::lock_guard<std::mutex> held(g_heldDescriptionsMutex);
    auto& entry = heldDescriptions()[this];
    if (!entry) entry = std::make_unique<HeldStateFile>((stateDir_ / "machine.json").native());
    description = entry.get();
  }
  struct stat st {};
  if (description->lookHeld(st) && settledSince(descriptionStamp_, descriptionStampAt_, FileStamp::of(st))) return;
  if (!description->lookByName(st)) return;
  const FileStamp stamp = FileStamp::of(st);
  if (settledSince(descriptionStamp_, descriptionStampAt_, stamp)) return;
  std::string text;
  if (!description->read(text)) return;
  // The same stamp and the same text: nothing was changed, and what this process set stays.
  const bool same = stamp == descriptionStamp_ && text == descriptionText_;
  descriptionStamp_ = stamp;
  descriptionStampAt_ = at;
  if (same) return;
  descriptionText_ = std::move(text);
  const nlohmann::json j = nlohmann::json::parse(descriptionText_, nullptr, false);
  if (!j.is_object() || !j.contains("drives") || !j["drives"].is_array()) return;
  for (const auto& dj : j["drives"]) {
    if (!dj.is_object() || !dj.contains("number") || !dj["number"].is_number_unsigned()) continue;
    if (Drive* d = drive(dj["number"].get<uint32_t>()))
      d->setDiskStates(dj.value("offline", d->spec().offline), dj.value("readOnly", d->spec().readOnly));
  }
}

bool Machine::writeDescription(const std::vector<DriveState>& drives, bool whole) {
  std::lock_guard<std::mutex> lock(saveMutex_);
  FileLock fileLock(stateDir_ / "machine.lock", true);
  if (!fileLock.held()) return false;
  const auto path = stateDir_ / "machine.json";
  nlohmann::json j = nlohmann::json::object();
  if (std::ifstream in(path); in) {
    j = nlohmann::json::parse(in, nullptr, false);
    // What another process wrote cannot be kept when it cannot be read; only a whole save may
    // then start the description afresh.
    if (!j.is_object() || (j.contains("drives") && !j["drives"].is_array())) {
      if (!whole) return false;
      j = nlohmann::json::object();
    }
  }
  if (whole || !j.contains("name")) j["name"] = name_;
  if (whole || !j.contains("timeScale")) j["timeScale"] = timeScale_;
  if (whole || !j.contains("system")) j["system"] = system_.toJson();
  nlohmann::json& list = j["drives"];
  if (!list.is_array()) list = nlohmann::json::array();
  for (const auto& d : drives) {
    uint64_t& written = writtenVersions_[d.number];
    if (d.version < written) continue;
    written = d.version;
    auto same = std::find_if(list.begin(), list.end(), [&](const nlohmann::json& e) {
      return e.is_object() && e.contains("number") && e["number"] == d.number;
    });
    if (same != list.end())
      *same = d.json;
    else
      list.push_back(d.json);
  }
  return replaceFile(path, j.dump(2) + "\n");
}

}  // namespace sim
