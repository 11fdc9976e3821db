// Each export runs one operation on an updater object of its own stack frame; nothing survives the
// call but the files the operation writes.
#include "Exports.h"

#include <exception>

#include "GlobalInfo.h"
#include "W35FWUpdater.h"

namespace {

// No exception leaves the library.
template <typename Operation>
int guarded(Operation operation) {
  try {
    return operation();
  } catch (...) {
    return GlobalInfo::_LOAD_FW;
  }
}

}  // namespace

int GetFWVersion(int flag, char* versionBuffer, char* driveNumber) {
  return guarded([&] {
    W35FWUpdater updater;
    return flag != 0 ? updater.GetFwVersion(versionBuffer, driveNumber) : 0;
  });
}

int FWUpdate(char* firmwarePath, char* burnerPath, char* flashInfoCsvPath, char* driveNumber, char* powerTowerDrive) {
  return guarded([&] {
    W35FWUpdater updater;
    return updater.UpdateFw(firmwarePath, burnerPath, flashInfoCsvPath, driveNumber, 0, powerTowerDrive);
  });
}

int FWUpdate_cmd(char* firmwarePath, char* burnerPath, char* flashInfoCsvPath, char* driveNumber,
                 unsigned consoleSetting) {
  return guarded([&] {
    W35FWUpdater updater;
    return updater.UpdateFw(firmwarePath, burnerPath, flashInfoCsvPath, driveNumber, consoleSetting, nullptr);
  });
}

int YRB_GetDeviceInfo(char* driveNumber, char* burnerPath, int sizeMode, char* info) {
  return guarded([&] {
    W35FWUpdater updater;
    return updater.YRB_GetDeviceInfo(driveNumber, burnerPath, sizeMode, info);
  });
}

int DLMC_W35(char* driveNumber, char* firmwarePath) {
  return guarded([&] {
    W35FWUpdater updater;
    return updater.DLMC_W35(driveNumber, firmwarePath);
  });
}

int DLMC_W62(char* driveNumber, char* firmwarePath) {
  return guarded([&] {
    W35FWUpdater updater;
    return updater.DLMC_W62(driveNumber, firmwarePath);
  });
}
