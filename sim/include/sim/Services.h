// The services of the simulated machine (services.json in the state folder): what the Service
// Control Manager stand-in and the sc stand-in read and change. A machine without the file has
// the services Windows always has that the program looks at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The Windows numbers, so that the API stand-in hands them on unchanged.
enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
enum class ServiceStart : uint32_t { Boot = 0, System = 1, Auto = 2, Demand = 3, Disabled = 4 };

struct ServiceRecord {
  std::string name;  // key name, compared without regard to case
  std::string displayName;
  ServiceState state = ServiceState::Stopped;
  ServiceStart startType = ServiceStart::Demand;
  bool delayedAutoStart = false;
  uint32_t type = 0x20;  // SERVICE_WIN32_SHARE_PROCESS
  // A start request fails with this Win32 error (0: it starts), for tests of the error paths.
  uint32_t startError = 0;
  // Start requests that time out (ERROR_SERVICE_REQUEST_TIMEOUT) before one starts it: a service
  // that is slow to come up.
  uint32_t startsAfter = 0;
};

class Services {
 public:
  explicit Services(std::filesystem::path stateDir) : dir_(std::move(stateDir)) {}

  std::vector<ServiceRecord> list() const;
  std::optional<ServiceRecord> find(const std::string& name) const;
  // Changes one service under the machine's lock; false when it does not exist or the file
  // cannot be written.
  bool update(const std::string& name, const std::function<void(ServiceRecord&)>& change) const;
  // Adds a service or replaces the one of that name.
  bool put(const ServiceRecord& record) const;
  bool remove(const std::string& name) const;

  static std::vector<ServiceRecord> defaults();
  std::filesystem::path path() const { return dir_ / "services.json"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace sim
