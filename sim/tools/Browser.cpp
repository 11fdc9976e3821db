// A web browser as the https handler's registered program ("C:\Program Files\Browser\browser.exe"
// in the tests' registry): it opens nothing; the journal holds the address it was given.
#include "StandIn.h"

namespace standin {

int browserMain(Context& ctx) {
  (void)ctx;
  return 0;
}

}  // namespace standin
