/*
 * Stubs that report success at once and leave everything untouched.
 */
#include "common/ob_logid.h"

int ob_log_init(void) { return SUCCESS; }

int ob_log_uninit(void) { return SUCCESS; }
