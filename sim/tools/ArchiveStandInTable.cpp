// The name table of the stand-in programs that read or write zip archives (libzip), in an
// executable of their own so that the others start without libzip and OpenSSL.
#include "StandIn.h"

namespace standin {

int faultpostMain(Context&);
int tarMain(Context&);

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      // The crash uploader, which the crash-handler library starts beside itself.
      {"faultpost", faultpostMain},
      {"tar", tarMain},
  };
  return entries;
}

}  // namespace standin
