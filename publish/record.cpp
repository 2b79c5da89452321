#include "publish/publish.h"

VOID ReleaseDeviceRecord(NVME_DEVICE_RECORD* Record) {
  FreeDeviceRecord(DriverBootServices, Record);
}
