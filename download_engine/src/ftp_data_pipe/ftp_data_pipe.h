/* The FTP data pipe module as the engine's start and stop call it.
 *
 * This build has no FTP pipes yet: start and stop answer 0. Engine thread only. */
#ifndef FTP_DATA_PIPE_FTP_DATA_PIPE_H
#define FTP_DATA_PIPE_FTP_DATA_PIPE_H

#include "common/ob_define.h"

int init_ftp_pipe_module(void);
int uninit_ftp_pipe_module(void);

#endif
