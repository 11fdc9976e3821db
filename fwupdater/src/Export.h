// What the library's shared build exports: everything is compiled with hidden visibility, and only
// the names marked here (and listed in the version script) leave the library.
#pragma once

#define W35FWUPDATER_EXPORT __attribute__((visibility("default")))
