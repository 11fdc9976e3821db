// The one name table of stand-in programs. Adding a stand-in: write its main in a file of this
// folder and add its row here; the build links "<name>" and "<name>.exe" in the stand-in folder.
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
int faultpostMain(Context&);
int diskpartMain(Context&);
int hoistlibMain(Context&);
int powershellMain(Context&);
int qsten2Main(Context&);
int cscriptMain(Context&);
int scMain(Context&);
int schtasksMain(Context&);
int tarMain(Context&);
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
      // The crash uploader, which the crash-handler library starts beside itself.
      {"faultpost", faultpostMain},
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
      {"tar", tarMain},
      {"vssadmin", vssadminMain},
      // Not a Windows program: a child that tests can script (output, pauses, exit codes,
      // descendants).
      {"simprobe", probeMain},
  };
  return entries;
}

}  // namespace standin
