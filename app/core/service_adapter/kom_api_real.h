/* The KomApi of the real service: each function forwards to the kom_ function of that name. */
#ifndef APP_CORE_SERVICE_ADAPTER_KOM_API_REAL_H
#define APP_CORE_SERVICE_ADAPTER_KOM_API_REAL_H

#include "app/core/kom_api.h"

/* The one adapter of the process (the service itself is one per process). */
KomApi* kom_api_real(void);

#endif
