/* Where the cloud servers are: the cloud XML server and the cloud command server each have a
 * host and a port setting ("nubisk.xml_server_host" / "_port", "nubisk.cmd_server_host" /
 * "_port"; "localhost" and 80 by default), the public download host "nubisk.public_download_host"
 * ("localhost"). Read from the service's settings store at each call.
 *
 * Threads: the service thread. */
#ifndef KOM_NUBISK_NB_SETTING_H
#define KOM_NUBISK_NB_SETTING_H

#include <string>

#include "common/ob_define.h"

enum nb_server { NB_SERVER_XML = 0, NB_SERVER_CMD = 1 };

/* "http://<host>:<port>/", at most 127 characters. */
std::string nb_server_url(nb_server server);
std::string nb_public_download_host(void);

#endif
