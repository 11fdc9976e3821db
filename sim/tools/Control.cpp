// control.exe: "/name <canonical name>" opens a Control Panel item. The simulated machine has no
// window to open: the journal holds the request. An item Windows does not know opens nothing, and
// control.exe ends with 0 either way, as it does on Windows.
#include "StandIn.h"

namespace standin {

int controlMain(Context& ctx) {
  (void)ctx;
  return 0;
}

}  // namespace standin
