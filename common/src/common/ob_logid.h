/* The debug log's start and stop. The system has no debug log (only the urgent log of
 * ob_logger.h), so both answer 0 and keep no state; any thread may call them. */
#ifndef OB_LOGID_H
#define OB_LOGID_H

#include "common/ob_define.h"

int ob_log_init(void);
int ob_log_uninit(void);

#endif
