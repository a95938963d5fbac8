// eD2k link parsing of a build without eMule download.
#include "emule/emule_utility.h"

int emule_extract_ed2k_link(const char* /*link*/, ed2k_link_info* /*result*/) { return -1; }
