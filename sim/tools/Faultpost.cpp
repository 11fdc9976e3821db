// Faultpost.exe: the crash uploader that the crash-handler library starts beside itself, with
// --t title, --p icon path, --u server address, --d crash database folder, --e true and
// --l language, read between the " --x " markers of its whole command line. The journal keeps
// the command line; this stand-in reads its options and uploads nothing.
#include "StandIn.h"
#include "sim/UploaderOptions.h"

namespace standin {

int faultpostMain(Context& ctx) {
  const auto options = sim::uploaderOptions(ctx.commandLine);
  if (!options.count("d")) {
    print("Faultpost: no crash database (--d)\n", stderr);
    return 2;
  }
  return 0;
}

}  // namespace standin
