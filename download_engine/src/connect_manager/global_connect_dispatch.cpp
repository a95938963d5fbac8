/*
 * Passes the periodic dispatch call through two layers that simply answer success.
 */
#include "connect_manager/global_connect_dispatch.h"

#include "connect_manager/connect_manager_interface.h"

int gcm_do_global_connect_dispatch(void) { return SUCCESS; }

int cm_do_global_connect_dispatch(void) { return gcm_do_global_connect_dispatch(); }
