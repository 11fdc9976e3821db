// Included once by the main of a suite whose threads hand work to each other through Qt (queued
// signals, the event loop, D-Bus and network threads that Qt starts on its own).
#pragma once

#if defined(__SANITIZE_THREAD__)
// That ordering happens inside libQt5Core and the libraries under it, which are built without
// ThreadSanitizer: it cannot see it, only the memory calls those libraries make. Those calls are
// left out; every access our code makes, and every lock of ours, is still checked.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}
#endif
