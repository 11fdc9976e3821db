#include "sim/Machine.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "sim/MachineBuilder.h"

namespace sim {

namespace {
std::mutex g_currentMutex;
std::shared_ptr<Machine> g_current;
}  // namespace

std::shared_ptr<Machine> Machine::open(const std::filesystem::path& stateDir, std::string* error) {
  std::ifstream in(stateDir / "machine.json");
  if (!in) {
    if (error) *error = "no machine description in " + stateDir.string();
    return nullptr;
  }
  std::shared_ptr<Machine> m(new Machine());
  m->stateDir_ = stateDir;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    m->name_ = j.value("name", std::string("machine"));
    m->timeScale_ = j.value("timeScale", 1.0);
    m->system_ = SystemBoard::fromJson(j.value("system", nlohmann::json::object()));
    for (const auto& dj : j.value("drives", nlohmann::json::array())) {
      DriveSpec spec = DriveSpec::fromJson(dj);
      if (spec.number > 255 || m->drive(spec.number)) throw std::runtime_error("bad or repeated drive number");
      m->drives_.push_back(std::make_unique<Drive>(*m, std::move(spec)));
    }
  } catch (const std::exception& e) {
    if (error) *error = "unreadable machine description: " + std::string(e.what());
    return nullptr;
  }
  std::filesystem::create_directories(m->hostRoot());
  return m;
}

std::filesystem::path Machine::defaultStateDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "qsten2" / "machine";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "qsten2" / "machine";
  return std::filesystem::temp_directory_path() / "qsten2-machine";
}

std::shared_ptr<Machine> Machine::current() {
  std::lock_guard<std::mutex> lock(g_currentMutex);
  if (g_current) return g_current;
  std::filesystem::path dir = defaultStateDir();
  if (const char* env = std::getenv("QSTEN2_MACHINE"); env && *env) dir = env;
  std::string error;
  g_current = open(dir, &error);
  if (!g_current && !std::filesystem::exists(dir / "machine.json")) g_current = createDefaultMachine(dir, &error);
  return g_current;
}

void Machine::setCurrent(std::shared_ptr<Machine> m) {
  std::lock_guard<std::mutex> lock(g_currentMutex);
  g_current = std::move(m);
}

Machine::~Machine() = default;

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
  nlohmann::json j;
  j["name"] = name_;
  j["timeScale"] = timeScale_;
  j["system"] = system_.toJson();
  j["drives"] = nlohmann::json::array();
  for (auto& d : drives_) {
    d->syncSpec();
    j["drives"].push_back(d->spec().toJson());
  }
  // Written beside and renamed, so that a crash never leaves half a description.
  const auto tmp = stateDir_ / "machine.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << j.dump(2) << '\n';
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, stateDir_ / "machine.json", ec);
  return !ec;
}

}  // namespace sim
