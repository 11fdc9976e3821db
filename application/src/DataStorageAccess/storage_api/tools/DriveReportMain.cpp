// Prints every drive of the computer as the storage layer scans it: the drive report of each,
// then the drive dump. Until the program's window exists this is how the scan is looked at.
#include <cstdio>
#include <vector>

#include "api/DriveReport.h"
#include "api/DriveScan.h"

int main() {
  std::vector<StorageApi::sDriveInfo> drives;
  const StorageApi::eRetCode result = StorageApi::ScanDrive(drives, false, true, nullptr);
  for (const StorageApi::sDriveInfo& d : drives) std::printf("%s\n", StorageApi::DriveReportToString(d, 0).c_str());
  std::fflush(stdout);
  FsUtil::DumpDrives();
  std::printf("\n");
  return result == StorageApi::OK ? 0 : 1;
}
