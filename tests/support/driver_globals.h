// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's module globals start out zero in a freshly loaded image; host
// tests run many "loads" in one process, so each case starts from zero again.
#pragma once

#include "driver/driver.h"
#include "publish/publish.h"

inline void ResetDriverGlobals() {
  DriverSystemTable = nullptr;
  DriverBootServices = nullptr;
  CallsInProgress = nullptr;
  CallsBegun = 0;
  DriverBindingInstance.ImageHandle = nullptr;
  DriverBindingInstance.DriverBindingHandle = nullptr;
}
