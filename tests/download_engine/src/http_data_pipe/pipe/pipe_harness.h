// What the HTTP pipe tests share: an engine loop with the device workers, the socket proxy and
// the HTTP pipe module; a recording pipe interface (its own function table that lends buffers,
// records every put and answers size and file type as scripted, and plays the dispatcher from a
// list of ranges); and the servers on 127.0.0.1 (nginx with the repository's configuration,
// python3's http.server, the scripted server).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/msg.h"
#include "common/list.h"
#include "common/map.h"
#include "common/ob_settings.h"
#include "common/range.h"
#include "common/set.h"
#include "connect_manager/pipe_interface.h"
#include "data_manager/data_buffer.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_pipe_hooks.h"
#include "http_data_pipe/http_resource.h"
#include "interface/ob_os.h"
#include "nb_engine.h"
#include "nb_nginx.h"
#include "nb_test_support.h"
#include "socket_proxy/socket_proxy_interface.h"

namespace pipetest {

// Byte i of every file the servers hold.
inline char data_byte(u64 i) { return static_cast<char>(((i * 2654435761ull) >> 13) & 0xFF); }
inline std::string make_data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = data_byte(i);
  return s;
}

struct Put {
  range r;
  std::string bytes;
};

// The recording pipe interface. Everything here is touched on the loop thread only; the test
// reads it inside Loop::run.
class Sink {
 public:
  Sink() {
    table._get_file_size = [](data_pipe*) { return self->file_size; };
    table._set_file_size = [](data_pipe*, u64 size) -> s32 {
      self->sizes_set.push_back(size);
      s32 answer = 0;
      if (!self->set_size_answers.empty()) {
        answer = self->set_size_answers.front();
        self->set_size_answers.pop_front();
      }
      if (answer == 0) self->file_size = size;
      return answer;
    };
    table._get_data_buffer = [](data_pipe*, char** buffer, u32* length) -> s32 {
      if (self->refuse_buffers > 0) {
        --self->refuse_buffers;
        ++self->refusals;
        *buffer = nullptr;
        return DATA_BUFFER_ALLOC_FULL;  // the pool is full for now (a bad length fails the pipe)
      }
      *buffer = new char[*length];
      ++self->buffers_out;
      return 0;
    };
    table._free_data_buffer = [](data_pipe*, char** buffer, u32) -> s32 {
      delete[] *buffer;
      *buffer = nullptr;
      --self->buffers_out;
      return 0;
    };
    table._put_data = [](data_pipe*, const range* r, char** buffer, u32 len, u32,
                         resource*) -> s32 {
      if (!self->discard) self->puts.push_back(Put{*r, std::string(*buffer, len)});
      self->put_bytes += len;
      delete[] *buffer;
      *buffer = nullptr;
      --self->buffers_out;
      return 0;
    };
    table._notify_dispatch_data_finish = [](data_pipe* pipe) -> s32 {
      ++self->notifies;
      // Like the dispatcher, a pipe that holds a range (or has one coming) gets nothing.
      if (dp_get_uncomplete_ranges_list_size(pipe) == 0 && self->deferred == 0 &&
          !self->next_ranges.empty()) {
        self->give_next_later(pipe);
      }
      return 0;
    };
    table._get_file_type = [](data_pipe*) -> s32 { return self->file_type; };
    pi_init_pipe_interface(&iface, COMMON_PIPE_INTERFACE, -1, nullptr, &table);
    self = this;
  }
  ~Sink() { self = nullptr; }

  // The bytes put, laid out by position (holes stay '\0'); the file as the pipe delivered it.
  std::string assembled() const {
    std::string out;
    for (const Put& p : puts) {
      size_t at = static_cast<size_t>(p.r._index) * get_data_unit_size();
      if (out.size() < at + p.bytes.size()) out.resize(at + p.bytes.size());
      out.replace(at, p.bytes.size(), p.bytes);
    }
    return out;
  }

  pipe_function_table table{};
  pipe_interface iface{};
  // scripted
  u64 file_size = 0;
  std::deque<s32> set_size_answers;
  int refuse_buffers = 0;
  s32 file_type = 0;
  std::deque<range> next_ranges;  // handed to the pipe, one per notice, once it is idle
  bool discard = false;           // count put bytes only (the benchmark)
  // recorded
  std::vector<Put> puts;
  std::vector<u64> sizes_set;
  u64 put_bytes = 0;
  int notifies = 0;
  int refusals = 0;
  int buffers_out = 0;
  int deferred = 0;  // next-range hand-overs still due

 private:
  void give_next_later(data_pipe* pipe) {
    range r = next_ranges.front();
    next_ranges.pop_front();
    struct Later {
      data_pipe* pipe;
      range r;
    };
    auto* later = new Later{pipe, r};
    ++deferred;
    start_timer(
        [](msg_info* info, s32, s16, u32, u32) {
          auto* l = reinterpret_cast<Later*>(info->user_data);
          if (self != nullptr) {
            --self->deferred;
            if (l->pipe->_pipe_state != PIPE_FAILURE) http_pipe_change_ranges(l->pipe, &l->r);
          }
          delete l;
        },
        1, 0, 0, reinterpret_cast<uintptr_t>(later), nullptr);
  }
  static inline Sink* self = nullptr;
};

// The engine loop with the modules the pipe needs.
class Loop {
 public:
  Loop()
      : engine_({nbtest::base_modules(), nbtest::device_module(),
                 nbtest::loop({nbtest::socket_proxy(), nbtest::http_pipe()})}) {}

  void run(std::function<void()> f) { engine_.run(std::move(f)); }
  // Evaluates cond on the loop thread until it holds (true) or the time runs out (false).
  bool wait_until(std::function<bool()> cond, int timeout_ms = 20000) {
    return engine_.wait_until(std::move(cond), timeout_ms);
  }
  void expect_nothing_left() { engine_.expect_nothing_left(); }

 private:
  nbtest::EngineHarness engine_;
};

// One pipe on one resource, with the recording interface attached.
struct PipeRun {
  Loop& loop;
  Sink& sink;
  http_resource* res = nullptr;
  data_pipe* pipe = nullptr;

  // prepare runs on the loop thread between the resource's creation and the pipe's.
  PipeRun(Loop& l, Sink& s, const std::string& url, u32 origin = 1,
          std::function<void(http_resource*)> prepare = nullptr)
      : loop(l), sink(s) {
    loop.run([&] {
      ASSERT_EQ(http_resource_create(url.c_str(), (u32)url.size(), nullptr, 0, origin, &res), 0);
      if (prepare) prepare(res);
      ASSERT_EQ(http_pipe_create(nullptr, &res->_base, &pipe), 0);
      dp_set_pipe_interface(pipe, &sink.iface);
    });
  }
  ~PipeRun() { close(); }

  // Opens with the ranges queued in the sink (the first one is asked for at connect).
  void start() {
    loop.run([&] { EXPECT_EQ(http_pipe_open(pipe), 0); });
  }
  void start_with(range r) {
    loop.run([&] { EXPECT_EQ(http_pipe_change_ranges(pipe, &r), 0); });
  }
  bool failed() const { return pipe->_pipe_state == PIPE_FAILURE; }
  u32 error() const { return http_pipe_get_last_error(pipe); }
  // Waits for a failure, or for the bytes put to reach `bytes` with nothing more to hand out.
  bool wait_done(u64 bytes, int timeout_ms = 20000) {
    return loop.wait_until(
        [&] {
          return failed() || (sink.put_bytes >= bytes && sink.next_ranges.empty() &&
                              sink.deferred == 0 && http_pipe_get_conn_state(pipe) != HTTP_CONN_RECEIVING);
        },
        timeout_ms);
  }
  // Asks for all of a file of `size` bytes and runs `then` on the loop thread as soon as a body
  // receive is in flight (data put, a buffer lent, the pipe receiving). False, with the pipe's
  // error in *error, when the pipe fails first or the moment never comes.
  bool while_receiving(u64 size, const std::function<void()>& then, u32* error = nullptr) {
    const u64 unit = get_data_unit_size();
    start_with({0, static_cast<u32>((size + unit - 1) / unit)});
    bool acted = false;
    loop.wait_until([&] {
      if (failed()) {
        if (error != nullptr) *error = this->error();
        return true;
      }
      if (sink.put_bytes == 0 || sink.buffers_out == 0 ||
          http_pipe_get_conn_state(pipe) != HTTP_CONN_RECEIVING) {
        return false;
      }
      then();
      acted = true;
      return true;
    });
    return acted;
  }
  bool wait_failed(int timeout_ms = 20000) {
    return loop.wait_until([&] { return failed(); }, timeout_ms);
  }
  void close() {
    if (pipe == nullptr) return;
    loop.wait_until([&] { return sink.deferred == 0; }, 5000);
    loop.run([&] { http_pipe_close(pipe); });
    EXPECT_TRUE(loop.wait_until([] { return http_pipe_records_in_use() == 0; }));
    loop.run([&] {
      EXPECT_EQ(sink.buffers_out, 0);
      http_resource_destroy(&res);
    });
    pipe = nullptr;
  }
};

// The test clock for the life of the object, started at the wall clock's milliseconds so that
// times taken before it stay in order; the pipe's and the loop's timers follow it.
class TestClock {
 public:
  TestClock() {
    u32 now = 0;
    ob_time_ms(&now);
    ob_test_clock_enable(now);
  }
  ~TestClock() { ob_test_clock_disable(); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  void advance(u32 ms) { ob_test_clock_advance(ms); }
};

// A server process that prints "ready <port> ...".
struct Server {
  std::unique_ptr<nbtest::HelperProcess> proc;
  int port = -1;
  int second_port = -1;
  explicit Server(const std::vector<std::string>& argv) {
    proc = std::make_unique<nbtest::HelperProcess>(argv);
    if (!proc->wait_ready()) return;
    port = proc->ready_port();
    std::string words = proc->ready_words();
    size_t sp = words.find(' ', words.find_first_not_of(' '));
    if (sp != std::string::npos) second_port = std::atoi(words.c_str() + sp + 1);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

inline std::string servers_dir() {
  return nbtest::source_dir() + "/tests/download_engine/src/http_data_pipe/pipe/servers";
}

// The scripted server in one scenario, serving a file of `size` bytes; its request log.
struct Scripted : Server {
  Scripted(const nbtest::TempDir& dir, const std::string& scenario, size_t size)
      : Server({"/usr/bin/python3", servers_dir() + "/scripted_http_server.py", scenario,
                dir.file("requests.log"), std::to_string(size)}),
        log_path(dir.file("requests.log")) {}
  std::vector<std::string> requests() const { return nbtest::read_lines(log_path); }
  std::string log_path;
};

// nginx with the locations the pipe tests use (plain files under /files/, no ranges under
// /noranges/, no keep-alive under /close/, a download name under /cd/, HTML under /pages/, a 503
// at /busy and redirects under /r/), files under www("files/...").
struct Nginx : nbtest::Nginx {
  Nginx();
};

}  // namespace pipetest
