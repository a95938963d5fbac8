// What the eMule pipe's peer tests share: the test plays the connect manager and the data sink
// (a pipe interface whose table lends buffers, takes units and hands the pipe the next run of
// missing units), puts a generated file behind the pipe for what the peer asks of it, and runs
// the engine with the eMule UDP socket. One fixture for a test program (globals inside).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/md4.h"
#include "common/ob_settings.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_function_table.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/resource.h"
#include "data_manager/data_receiver.h"
#include "emule/emule_pipe/emule_pipe.h"
#include "emule/emule_pipe/emule_pipe_cmd.h"
#include "emule/emule_pipe/emule_pipe_hooks.h"
#include "emule/emule_pipe/emule_pipe_table.h"
#include "emule/emule_pipe/emule_send_throttle.h"
#include "emule/emule_transfer_layer/emule_socket_device.h"
#include "emule/emule_transfer_layer/emule_udp_device.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "interface/ob_os.h"
#include "nb_engine.h"
#include "nb_test_support.h"
#include "nb_pipe_sink.h"

namespace {

constexpr u32 kUnit = 16384;
constexpr u64 kPart = EMULE_PART_SIZE;

u8 byte_at(u64 i) { return static_cast<u8>((i * 2654435761ull) >> 13); }

// The file behind the pipe and the sink in front of it (loop thread only).
struct World : nbtest::PipeSink {
  u8 hash[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::vector<u8> verified;  // part bitmap bytes
  u32 parts = 0;
  std::vector<std::string> sources;
  std::vector<u8> part_hashes_offered;  // the last hash set the peer sent
  u8 client_serial = 0;  // the local peer's user hash differs by it
  data_pipe* pipe = nullptr;
  resource* res = nullptr;

  bool intact() const {
    for (const auto& [index, bytes] : units)
      for (size_t k = 0; k < bytes.size(); ++k)
        if (static_cast<u8>(bytes[k]) != byte_at(static_cast<u64>(index) * kUnit + k)) return false;
    return true;
  }
};
World* g = nullptr;

s32 sink_finished(data_pipe* pipe) {
  const range next = g->missing();
  if (next._num != 0) emule_pipe_change_ranges(pipe, &next, 0);
  return 0;
}

const emule_pipe_file_ops kFile = {
    [](void*) -> u64 { return g->file_size; },
    [](void*, u8 out[16]) { std::memcpy(out, g->hash, 16); },
    [](void*, u32* bits, const u8** bytes) {
      *bits = g->parts;
      *bytes = g->verified.data();
    },
    [](void*, u32 part) -> s32 { return part / 8 < g->verified.size() && ((g->verified[part / 8] >> (part % 8)) & 1); },
    [](void*, u8** hashes, u32* length) -> int {
      *hashes = nullptr;
      *length = 0;
      return 0;
    },
    [](void*, const u8* hashes, u32 length) -> int {
      g->part_hashes_offered.assign(hashes, hashes + length);
      return 0;
    },
    [](void*) -> s32 { return 1; },
    [](void*, const u8*, u32) -> int { return 0; },
    [](void*) -> range_list* { return nullptr; },
    [](void*, range_data_buffer* b, pipe_read_data_callback, void*) -> int {
      for (u32 k = 0; k < b->_data_length; ++k) b->_data_ptr[k] = static_cast<char>(byte_at(static_cast<u64>(b->_range._index) * kUnit + k));
      return 0;
    },
    [](void*) -> const char* { return "file.bin.bv"; }};

int record_source(data_pipe*, u32 id, u16 port, u32, u16) {
  std::ostringstream line;
  line << std::hex << id << std::dec << ':' << port;
  g->sources.push_back(line.str());
  return 0;
}

class EmulePipePeer : public ::testing::Test {
 protected:
  EmulePipePeer()
      : engine_({nbtest::base_modules(), nbtest::device_module(), nbtest::loop({nbtest::socket_proxy(), udp_step()})}) {}

  void SetUp() override {
    ASSERT_EQ(engine_.up(), 0);
    g = &world_;
    nbtest::current_pipe_sink() = &world_;
    table_ = pipe_function_table{};
    pft_register_get_dispatcher_range_handler(&table_, emule_pipe_get_dispatcher_range);
    pft_register_set_dispatcher_range_handler(&table_, emule_pipe_set_dispatcher_range);
    pft_register_get_file_size_handler(&table_, nbtest::pipe_sink_file_size);
    pft_register_get_data_buffer_handler(&table_, nbtest::pipe_sink_get_buffer);
    pft_register_free_data_buffer_handler(&table_, nbtest::pipe_sink_free_buffer);
    pft_register_put_data_handler(&table_, nbtest::pipe_sink_put_data);
    pft_register_notify_dispatch_data_finish_handler(&table_, sink_finished);
    pi_init_pipe_interface(&iface_, EMULE_PIPE_INTERFACE, -1, nullptr, &table_);
    engine_.run([] {
      emule_pipe_set_file_ops(&kFile);
      emule_pipe_peer_hooks hooks{};
      hooks.add_source = record_source;
      emule_pipe_set_peer_hooks(&hooks);
    });
  }
  void TearDown() override {
    engine_.run([] {
      if (g->pipe != nullptr) emule_pipe_close(g->pipe);
      g->pipe = nullptr;
    });
    EXPECT_TRUE(engine_.wait_until([] { return emule_pipe_records_in_use() == 0 && emule_socket_device_count() == 0; }));
    engine_.run([] {
      EXPECT_EQ(g->buffers_out, 0u);
      EXPECT_EQ(emule_download_queue_size(), 0u);
      emule_resource_destroy(&g->res);
      emule_pipe_set_file_ops(nullptr);
      emule_pipe_set_peer_hooks(nullptr);
      emule_throttle_reset();
    });
    if (clock_) ob_test_clock_disable();
    engine_.stop();
    g = nullptr;
    nbtest::current_pipe_sink() = nullptr;
  }

  static nbtest::EngineStep udp_step() {
    return {"eMule UDP socket",
            [] {
              settings_set_int_item("emule.udp_socket_port", 0);
              int ret = emule_init_memory_slab();
              if (ret == 0) ret = emule_create_udp_device();
              if (ret == 0) ret = emule_udp_set_handler(EMULE_UDP_PEER, emule_pipe_udp_handler);
              return ret;
            },
            [] {
              emule_udp_set_handler(EMULE_UDP_PEER, nullptr);
              emule_close_udp_device();
              emule_uninit_memory_slab();
            }};
  }

  void use_test_clock() {
    u32 now = 0;
    ob_time_ms(&now);
    ob_test_clock_enable(now);
    clock_ = true;
  }

  void start_peer(u64 file_size, const std::vector<std::string>& options) {
    world_.file_size = file_size;
    std::vector<std::string> argv{"/usr/bin/python3",
                                  nbtest::source_dir() + "/tests/download_engine/src/emule/emule_pipe/fake_emule_peer.py",
                                  dir_.file("log"), std::to_string(file_size)};
    argv.insert(argv.end(), options.begin(), options.end());
    peer_ = std::make_unique<nbtest::HelperProcess>(argv);
    ASSERT_TRUE(peer_->wait_ready());
    port_ = static_cast<u16>(peer_->ready_port());
  }

  void open_pipe() {
    engine_.run([this] {
      ASSERT_EQ(emule_resource_create(&world_.res, inet_addr("127.0.0.1"), port_, 0, 0), 0);
      // The pipe's user data only has to be there: the file ops above answer for it.
      ASSERT_EQ(emule_pipe_create(&world_.pipe, reinterpret_cast<emule_data_manager*>(&world_), world_.res), 0);
      dp_set_pipe_interface(world_.pipe, &iface_);
      ASSERT_EQ(emule_pipe_open(world_.pipe), 0);
    });
  }

  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : nbtest::read_lines(dir_.file("log")))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Waits (real time) until count lines start with prefix.
  bool wait_lines(const std::string& prefix, size_t count) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (lines(prefix).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Moves the test clock past the pipe's pending whole receive (20 s) until the peer logs `line`.
  // The receive may still wait in the socket layer's speed limiter, whose 200 ms timer runs on
  // the test clock too: then the first step only lets it out and the second times it out.
  bool time_out_receive(const std::string& line) {
    for (int step = 0; step < 2; ++step) {
      ob_test_clock_advance(20000);
      if (wait_lines(line, 1)) return true;
    }
    return false;
  }
  u32 state() {
    u32 s = 0;
    engine_.run([&] { s = world_.pipe->_pipe_state; });
    return s;
  }
  bool wait_complete(int timeout_ms = 20000) {
    if (engine_.wait_until([] { return g->complete() || (g->pipe != nullptr && g->pipe->_pipe_state == PIPE_FAILURE); },
                           timeout_ms) &&
        g->complete())
      return true;
    // What the peer saw, for the failure's message.
    s32 code = 0;
    engine_.run([&] { code = world_.res != nullptr ? static_cast<s32>(world_.res->_err_code) : 0; });
    ADD_FAILURE() << "pipe state " << state() << " (code " << code << "), units " << world_.units.size() << " of " << world_.unit_count()
                  << "; the peer's log:\n"
                  << nbtest::read_file(dir_.file("log"));
    return false;
  }

  nbtest::EngineHarness engine_;
  nbtest::TempDir dir_;
  World world_;
  pipe_function_table table_{};
  pipe_interface iface_{};
  std::unique_ptr<nbtest::HelperProcess> peer_;
  u16 port_ = 0;
  bool clock_ = false;
};

}  // namespace
