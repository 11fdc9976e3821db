#include <mutex>

#include "ole32/ComClasses.h"

namespace platform::wbem {
void registerClasses();
}
namespace platform::taskschd {
void registerClasses();
}
namespace platform::shell {
void registerClasses();
}

namespace platform::com {

void registerBuiltinClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::wbem::registerClasses();
    platform::taskschd::registerClasses();
    platform::shell::registerClasses();
  });
}

}  // namespace platform::com
