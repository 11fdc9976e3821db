// The name table of the stand-in programs in the common executable. Adding a stand-in: write its
// main in a file of this folder and add its row here (or, when it needs libzip or OpenSSL, in
// ArchiveStandInTable.cpp); the build links "<name>" and "<name>.exe" in the stand-in folder.
#include "StandIn.h"

namespace standin {

int bcdbootMain(Context&);
int browserMain(Context&);
int controlMain(Context&);
int shutdownMain(Context&);
int bcdeditMain(Context&);
int cmdMain(Context&);
int crashpadHandlerMain(Context&);
int defragMain(Context&);
int diskpartMain(Context&);
int hoistlibMain(Context&);
int powershellMain(Context&);
int qsten2Main(Context&);
int cscriptMain(Context&);
int scMain(Context&);
int schtasksMain(Context&);
int probeMain(Context&);
int regMain(Context&);
int robocopyMain(Context&);
int vssadminMain(Context&);

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"bcdboot", bcdbootMain},
      {"bcdedit", bcdeditMain},
      // The https handler's program of the tests' registry.
      {"browser", browserMain},
      {"cmd", cmdMain},
      {"control", controlMain},
      // The crash kit's handler program, which the crash-handler library starts for its host.
      {"crashpad_handler", crashpadHandlerMain},
      // The script host, for the statements of the setup's clean-up script.
      {"cscript", cscriptMain},
      {"defrag", defragMain},
      {"diskpart", diskpartMain},
      // The maker's firmware helper for its older USB drives, run from the program's folder.
      {"hoistlib", hoistlibMain},
      {"powershell", powershellMain},
      // The installed main program, as the setup programs start and stop it.
      {"qsten2", qsten2Main},
      {"reg", regMain},
      {"robocopy", robocopyMain},
      {"sc", scMain},
      {"schtasks", schtasksMain},
      {"shutdown", shutdownMain},
      {"vssadmin", vssadminMain},
      // Not a Windows program: a child that tests can script (output, pauses, exit codes,
      // descendants).
      {"simprobe", probeMain},
  };
  return entries;
}

}  // namespace standin
