// Short texts for the codes that nb_fetch shows: the engine's failure codes of a download (the
// HTTP pipe's, the data manager's, the task's), the API's answers, HTTP statuses and the system's
// error numbers that a connection passes up.
#pragma once

#include <string>

#include "common/ob_define.h"

// The code as a person reads it: "9250 (the server ignores ranges where one is needed)". A
// detailed failure code (bit 31 set: the download stalled) is shown as the origin's last error
// that its low 16 bits keep (130 without one); -1 is a time-out.
std::string fetch_describe_code(s64 code);
