// Stand-in for the FTP pipe module's start and stop until the FTP pipe is built.
#include "ftp_data_pipe/ftp_data_pipe.h"

int init_ftp_pipe_module(void) { return SUCCESS; }
int uninit_ftp_pipe_module(void) { return SUCCESS; }
