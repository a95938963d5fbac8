// A running engine loop with the device workers, for tests: code runs on the loop thread through
// run(), operations are posted with post(), and every callback is recorded in the operation's
// Op record, which the test thread waits on.
#pragma once

#include <gtest/gtest.h>

#include "nb_engine.h"
#include "nb_test_support.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/msg.h"

namespace nbloop {

struct Call {
  s32 err;
  s16 remain;
  u32 msgid;
  s16 pending;     // operations still registered on the socket
  u32 device_id;
  u64 value;       // bytes done, accepted socket, file size or address count
};

struct Op {
  std::vector<Call> calls;
  u32 msgid = 0;
  // Runs on the loop thread inside the callback (may post further operations).
  std::function<void(msg_info*, s32)> then;
};

class Loop {
 public:
  Loop() : engine_({nbtest::device_module(), nbtest::loop()}) { current_ = this; }

  // Runs f on the loop thread and waits for it to return.
  void run(std::function<void()> f) { engine_.run(std::move(f), 20); }

  // Posts an operation (from the loop thread, through run()); the parameter is copied.
  int post(Op& op, u32 device_id, u16 type, u16 code, void* para, u32 timeout = MSG_TIMEOUT_NEVER,
           s16 repeat = 1) {
    int ret = -1;
    run([&] { ret = post_here(op, device_id, type, code, para, timeout, repeat); });
    return ret;
  }

  // For use on the loop thread (inside run() or a `then`).
  int post_here(Op& op, u32 device_id, u16 type, u16 code, void* para,
                u32 timeout = MSG_TIMEOUT_NEVER, s16 repeat = 1) {
    msg_info info{};
    info.device_id = device_id;
    info.reserved = 2;
    info.device_type = type;
    info.device_op = code;
    info.para = para;
    info.user_data = reinterpret_cast<uintptr_t>(&op);
    return post_message(&info, &Loop::on_call, repeat, timeout, &op.msgid);
  }

  // Waits until the operation has had n callbacks.
  bool wait(Op& op, size_t n = 1, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return op.calls.size() >= n; });
  }

  // Waits until pred() holds; pred runs under the lock that guards every Op's calls.
  bool wait_for(const std::function<bool()>& pred, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), pred);
  }

  size_t calls(Op& op) {
    std::lock_guard<std::mutex> lock(mu_);
    return op.calls.size();
  }

  // Lets the loop run a few cycles (so that a late or doubled answer would show).
  void settle() {
    for (int i = 0; i < 5; ++i) {
      run([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Nothing is left with the loop: no message, timer node or pending cancel.
  void expect_nothing_left() { engine_.expect_nothing_left(); }

 private:
  static u64 value_of(const msg_info* info) {
    if (!info->para) return 0;
    switch (info->device_op) {
      case OP_RECV:
      case OP_SEND: return static_cast<para_connsock_rw*>(info->para)->done;
      case OP_RECVFROM:
      case OP_SENDTO: return static_cast<para_noconnsock_rw*>(info->para)->done;
      case OP_READ:
      case OP_WRITE: return static_cast<para_fsrw*>(info->para)->done;
      case OP_OPEN: return static_cast<para_fsopen*>(info->para)->file_size;
      case OP_ACCEPT: return static_cast<u64>(static_cast<para_accept*>(info->para)->socket);
      case OP_DNS: return static_cast<para_dns*>(info->para)->ip_count;
      default: return 0;
    }
  }

  static void on_call(msg_info* info, s32 err, s16 remain, u32, u32 msgid) {
    auto* op = reinterpret_cast<Op*>(info->user_data);
    if (op->then) op->then(info, err);
    Loop* self = current_;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      op->calls.push_back(
          Call{err, remain, msgid, info->pending_op_count, info->device_id, value_of(info)});
    }
    self->cv_.notify_all();
  }

  static inline Loop* current_ = nullptr;
  nbtest::EngineHarness engine_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace nbloop
