/*
 * Gives the pipe tests' nginx its extra locations: the constructor passes the configuration text
 * to the base class and, once the server is up, adds the directory behind one of them.
 */
#include "pipe_harness.h"

#include <sys/stat.h>

namespace pipetest {

namespace {

// The empty types block under /pages/ drops the mapping by file extension, so default_type applies
// and even a .bin file there is sent as text/html.
const char* const kLocations =
    "    location /noranges/ { alias @ROOT@/files/; max_ranges 0; }\n"
    "    location /close/ { alias @ROOT@/files/; keepalive_timeout 0; }\n"
    "    location /cd/ {\n"
    "      alias @ROOT@/files/;\n"
    "      add_header Content-Disposition 'attachment; filename=\"report.bin\"';\n"
    "    }\n"
    "    location /pages/ { types { } default_type text/html; }\n"
    "    location = /busy { return 503; }\n"
    "    location = /r/abs {\n"
    "      add_header Set-Cookie \"sid=abs42; Path=/; HttpOnly\";\n"
    "      add_header Set-Cookie \"lang=en; Max-Age=60\";\n"
    "      return 302 http://127.0.0.1:@PORT@/files/a.bin;\n"
    "    }\n"
    "    location = /r/rel {\n"
    "      absolute_redirect off;\n"
    "      add_header Set-Cookie \"sid=rel42; Path=/files\";\n"
    "      return 302 /files/a.bin;\n"
    "    }\n"
    "    location = /r/ftp { return 302 ftp://127.0.0.1:2121/pub/a.bin; }\n";

}  // namespace

Nginx::Nginx() : nbtest::Nginx(nbtest::NginxOptions{"", kLocations}) {
  if (up()) mkdir(www("pages").c_str(), 0755);
}

}  // namespace pipetest
