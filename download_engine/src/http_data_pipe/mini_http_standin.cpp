// Stand-in for the mini HTTP client until its requests run over the HTTP pipe: nothing is
// started, so no request exists to close and a clear has nothing to do.
#include "http_data_pipe/mini_http.h"

int init_mini_http(void) { return SUCCESS; }
int uninit_mini_http(void) { return SUCCESS; }
int ob_http_get(t_ko_http_request*, u32*) { return -1; }
int ob_http_post(t_ko_http_request*, u32*) { return -1; }
int ob_http_close(u32) { return -1; }
int ob_http_clear(void) { return SUCCESS; }
