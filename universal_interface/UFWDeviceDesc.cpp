/*
 * Ignores a null descriptor; the name is emptied by its terminator alone.
 */
#include "UFWDeviceDesc.h"

void ClearDeviceDesc(UFWDeviceDesc* desc) {
  if (!desc) return;
  desc->letter = 0;
  desc->flag = 0;
  desc->name[0] = 0;
}
