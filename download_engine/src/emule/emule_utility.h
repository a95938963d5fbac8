/* eD2k link parsing for the engine API and the service's link scans.
 *
 * Not in this build: emule_extract_ed2k_link answers -1 and writes nothing. Any thread that
 * owns the result record. */
#ifndef EMULE_EMULE_UTILITY_H
#define EMULE_EMULE_UTILITY_H

#include "common/ob_define.h"

struct ed2k_link_info;

/* 0, or -1 when a required part of the link is missing or invalid. */
int emule_extract_ed2k_link(const char* link, struct ed2k_link_info* result);

#endif
