#include "features/W35Device.h"

#include "api/UdvResult.h"

int W35_GetDeviceInfo(uint8_t, UDV_DEVICE_INFO*) {
  return UDV_ERR_NOT_SUPPORTED;
}
