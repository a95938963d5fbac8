// Demonstration program: shows what the library does on this machine, step by step, and exits
// with 0 when every step worked.
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "interface/ob_device_info.h"
#include "interface/ob_fs.h"
#include "interface/ob_gz.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "interface/ob_socket.h"

namespace {

int g_failures = 0;

void report(const char* step, bool ok, const std::string& detail) {
  printf("%-22s %s  %s\n", step, ok ? "ok  " : "FAIL", detail.c_str());
  if (!ok) ++g_failures;
}

std::string work_dir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nb_demo.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) + "/" : std::string();
}

void show_device() {
  char os[64], name[64], hw[64];
  u32 w = 0, h = 0;
  bool ok = ob_get_os(os, sizeof(os)) == 0 && ob_get_device_name(name, sizeof(name)) == 0 &&
            ob_get_hardware_version(hw, sizeof(hw)) == 0 && ob_get_screen_size(&w, &h) == 0;
  report("device", ok, std::string("os ") + os + ", name \"" + name + "\", hardware " + hw + ", screen " +
                           std::to_string(w) + "x" + std::to_string(h) + ", type " +
                           std::to_string(ob_get_hardware_type()));
  ob_net_interface list[OB_MAX_INTERFACES];
  u32 count = 0;
  std::string names;
  if (ob_get_interfaces(list, OB_MAX_INTERFACES, &count) == 0) {
    for (u32 i = 0; i < count; ++i) {
      char ip[INET_ADDRSTRLEN] = "-";
      if (list[i].ipv4 != 0) inet_ntop(AF_INET, &list[i].ipv4, ip, sizeof(ip));
      names += std::string(i ? ", " : "") + list[i].name + " " + ip + (list[i].is_up ? " up" : " down");
    }
  }
  report("interfaces", count > 0, names);
}

void show_files(const std::string& dir) {
  std::string path = dir + "sub\\\\dir//hello.txt";
  const char text[] = "hello from the platform layer\n";
  ob_file f = OB_INVALID_FILE;
  u32 n = 0;
  bool ok = ob_mkdir((dir + "sub/dir").c_str()) == 0 && ob_open_ex(path.c_str(), OB_OPEN_RDWR_CREATE, &f) == 0 &&
            ob_write(f, text, sizeof(text) - 1, &n) == 0;
  char back[64] = {0};
  ok = ok && ob_pread(f, back, sizeof(back) - 1, 0, &n) == 0 && strcmp(back, text) == 0;
  if (f != OB_INVALID_FILE) ob_close_ex(f);
  char norm[OB_MAX_PATH];
  ob_format_filepath(path.c_str(), norm, sizeof(norm), nullptr);
  report("file write/read", ok, std::string(norm) + ", " + std::to_string(n) + " bytes back");
  u64 kib = 0;
  ob_get_free_disk(dir.c_str(), &kib);
  report("writable probe", ob_test_path_writable(dir.c_str()) == 0, std::to_string(kib) + " KiB free");
}

void show_gzip(const std::string& dir) {
  std::string data;
  for (int i = 0; i < 2000; ++i) data += "line " + std::to_string(i) + " of a page that travels zipped\n";
  std::vector<char> packed(data.size() + 64);
  u32 size = 0;
  bool ok = ob_gz_encode_buffer(data.data(), static_cast<u32>(data.size()), packed.data(),
                                static_cast<u32>(packed.size()), &size) == 0;
  std::string path = dir + "page.gz";
  ob_file f = OB_INVALID_FILE;
  u32 n = 0;
  ok = ok && ob_open_ex(path.c_str(), OB_OPEN_RDWR_CREATE, &f) == 0 && ob_write(f, packed.data(), size, &n) == 0;
  if (f != OB_INVALID_FILE) ob_close_ex(f);
  ok = ok && ob_unzip_file(path.c_str()) == 0;
  u64 back = 0;
  u32 mtime = 0;
  ok = ok && ob_get_file_size_and_modified_time(path.c_str(), &back, &mtime) == 0 && back == data.size();
  report("gzip round trip", ok, std::to_string(data.size()) + " bytes -> " + std::to_string(size) + " -> " +
                                    std::to_string(back));
}

bool wait_for(ob_socket s, short events) {
  struct pollfd p = {s, events, 0};
  return poll(&p, 1, 3000) == 1;
}

void show_socket_echo() {
  ob_socket server = OB_INVALID_SOCKET, client = OB_INVALID_SOCKET, peer = OB_INVALID_SOCKET;
  ob_sockaddr addr{OB_AF_INET, 0, htonl(INADDR_LOOPBACK)};
  bool ok = ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &server) == 0 && ob_socket_bind(server, &addr) == 0 &&
            ob_socket_listen(server, 4) == 0 && ob_getsockname(server, &addr) == 0 &&
            ob_create_socket(OB_AF_INET, OB_SOCK_STREAM, 0, &client) == 0;
  s32 ret = ok ? ob_connect(client, &addr) : -1;
  ok = ok && (ret == 0 || ret == OB_SOCKET_PENDING) && wait_for(server, POLLIN) &&
       ob_accept(server, &peer, nullptr) == 0;
  char buf[64];
  u32 n = 0;
  ok = ok && wait_for(client, POLLOUT) && ob_send(client, "echo me", 7, &n) == 0 && wait_for(peer, POLLIN) &&
       ob_recv(peer, buf, sizeof(buf), &n) == 0 && ob_send(peer, buf, n, &n) == 0 && wait_for(client, POLLIN) &&
       ob_recv(client, buf, sizeof(buf), &n) == 0 && std::string(buf, n) == "echo me";
  report("socket echo", ok, "127.0.0.1:" + std::to_string(ntohs(addr.port)) + " \"" + std::string(buf, ok ? n : 0) + "\"");
  for (ob_socket s : {peer, client, server}) {
    if (s != OB_INVALID_SOCKET) ob_close_socket(s);
  }
}

}  // namespace

int main() {
  std::string dir = work_dir();
  if (dir.empty()) {
    fprintf(stderr, "nb_demo: no temporary directory\n");
    return 1;
  }
  s32 ret = ko_os_init((dir + "log.conf").c_str());
  report("library start", ret == 0, "ko_os_init answered " + std::to_string(ret));
  u32 now = 0;
  ob_time(&now);
  report("clock", now != 0, "seconds " + std::to_string(now));
  show_device();
  show_files(dir);
  show_gzip(dir);
  show_socket_echo();
  ko_os_uninit();
  ob_delete_dir(dir.c_str());
  printf("%s\n", g_failures == 0 ? "all steps worked" : "some steps failed");
  return g_failures == 0 ? 0 : 1;
}
