// What the benchmarks share: the engine's base modules (settings store, container slabs, range
// module) held up for the life of a record, the data buffer pool on top of them, and a loopback
// TCP pair with a sender that pushes a fixed amount through it.
#ifndef BENCH_SUPPORT_BENCH_ENV_H
#define BENCH_SUPPORT_BENCH_ENV_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "data_manager/data_buffer.h"
#include "data_manager/data_receiver.h"

namespace nbbench {

// The settings store, the list, set and map slabs and the range module.
struct BaseModules {
  BaseModules() {
    settings_initialize();
    list_alloctor_init();
    set_alloctor_init();
    map_alloctor_init();
    init_range_module();
  }
  ~BaseModules() {
    uninit_range_module();
    map_alloctor_uninit();
    set_alloctor_uninit();
    list_alloctor_uninit();
    settings_uninitialize();
  }
  BaseModules(const BaseModules&) = delete;
  BaseModules& operator=(const BaseModules&) = delete;
};

// The base modules and the data buffer pool with its range-buffer slab.
struct BufferModules : BaseModules {
  BufferModules() {
    dm_data_buffer_init();
    init_range_data_buffer_slab();
  }
  ~BufferModules() {
    destroy_range_data_buffer_slab();
    dm_data_buffer_unint();
  }
};

// A connected TCP pair on 127.0.0.1; the receiving end is non-blocking unless asked otherwise.
struct LoopbackPair {
  int receiver = -1;
  int sender = -1;
  explicit LoopbackPair(bool blocking_receiver = false) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    sender = socket(AF_INET, SOCK_STREAM, 0);
    connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    receiver = accept(l, nullptr, nullptr);
    close(l);
    if (!blocking_receiver) fcntl(receiver, F_SETFL, fcntl(receiver, F_GETFL) | O_NONBLOCK);
  }
  ~LoopbackPair() {
    close(receiver);
    close(sender);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
};

// Sends total bytes on fd in 1 MiB writes; stops early when the peer goes away.
inline void send_all(int fd, size_t total) {
  std::vector<char> buf(1 << 20, 'x');
  size_t sent = 0;
  while (sent < total) {
    ssize_t n = send(fd, buf.data(), std::min(buf.size(), total - sent), 0);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace nbbench

#endif
