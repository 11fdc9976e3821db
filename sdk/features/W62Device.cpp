#include "features/W62Device.h"

#include "api/UdvResult.h"

int W62_GetDeviceInfo(uint8_t, UDV_DEVICE_INFO*) {
  return UDV_ERR_NOT_SUPPORTED;
}
