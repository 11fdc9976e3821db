#include "PageTemplates.h"

alignas(8) uint8_t IDPage[kIdPageBytes] = {0x49, 0x44, 0x01, 0x33, 0x33};
