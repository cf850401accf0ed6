// Inside the layer: whether the calling thread may use automation objects.
#pragma once

#include "platform/automation/automation.h"

namespace tunelink::automation {

// S_OK when the thread is initialised or the multithreaded apartment exists
// (the thread then uses objects as one of its members), else
// CO_E_NOTINITIALIZED.
HRESULT apartment_check();

}  // namespace tunelink::automation
