// Notices, waitable containers, the notice queue and the simple event.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "asyn_frame/msg.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/notice_queue.h"
#include "asyn_frame/selector.h"

namespace {

TEST(Notice, SignalWakesTheContainerAndResetConsumesOneByte) {
  s32 n1, w1, n2, w2;
  ASSERT_EQ(0, create_notice_handle(&n1, &w1));
  ASSERT_EQ(0, create_notice_handle(&n2, &w2));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, create_notice_handle(nullptr, &w2));
  waitable_container* c = nullptr;
  ASSERT_EQ(0, create_waitable_container(&c));
  ASSERT_EQ(0, add_notice_handle(c, w1));
  ASSERT_EQ(0, add_notice_handle(c, w2));
  s32 ready[2] = {-1, -1};
  EXPECT_EQ(0, wait_for_notice(c, 2, ready, 0));
  EXPECT_EQ(0, notice_impl(n2));
  EXPECT_EQ(0, notice_impl(n2));
  EXPECT_EQ(1, wait_for_notice(c, 2, ready, 1000));
  EXPECT_EQ(w2, ready[0]);
  EXPECT_EQ(0, reset_notice(w2));
  EXPECT_EQ(1, wait_for_notice(c, 2, ready, 0));  // one byte still there
  EXPECT_EQ(0, reset_notice(w2));
  EXPECT_EQ(0, reset_notice(w2));  // nothing to read: ignored
  EXPECT_EQ(0, wait_for_notice(c, 2, ready, 0));
  EXPECT_EQ(0, notice_impl(n1));
  EXPECT_EQ(0, notice_impl(n2));
  EXPECT_EQ(1, wait_for_notice(c, 1, ready, 1000));  // at most max descriptors
  EXPECT_EQ(2, wait_for_notice(c, 2, ready, 1000));
  EXPECT_EQ(0, destory_waitable_container(c));
  EXPECT_EQ(0, destory_notice_handle(n1, w1));
  EXPECT_EQ(0, destory_notice_handle(n2, w2));
}

TEST(NoticeQueue, FifoWithOneNoticeBytePerElement) {
  notice_queue q;
  ASSERT_EQ(0, notice_queue_init(&q, 2));
  int a, b, c;
  void* out = &a;
  EXPECT_EQ(0, pop_notice_node(&q, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, push_notice_node(&q, &a));
  EXPECT_EQ(0, push_notice_node_without_alloc(&q, &b));
  // The reserve of two is used up.
  EXPECT_EQ(AF_ERR_NO_RESERVED_ENTRY, push_notice_node_without_alloc(&q, &c));
  EXPECT_EQ(0, push_notice_node(&q, &c));
  EXPECT_EQ(3u, notice_queue_size(&q));
  char bytes[8];
  for (void* want : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&c)}) {
    EXPECT_EQ(0, pop_notice_node_without_dealloc(&q, &out));
    EXPECT_EQ(want, out);
  }
  EXPECT_EQ(-1, read(q.wait, bytes, sizeof(bytes)));  // every byte was consumed
  // Popped without dealloc: three nodes are free now.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, push_notice_node_without_alloc(&q, &a));
  EXPECT_EQ(0, notice_queue_uninit(&q));
}

TEST(NoticeQueue, SlotAddressLetsTheOwnerMarkAnEntry) {
  notice_queue q;
  ASSERT_EQ(0, notice_queue_init(&q, 4));
  int a, b;
  void** slot = nullptr;
  ASSERT_EQ(0, push_notice_node_slot(&q, &a, &slot));
  ASSERT_EQ(0, push_notice_node(&q, &b));
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(&a, *slot);
  *slot = reinterpret_cast<void*>(-1);  // withdrawn
  void* out = nullptr;
  pop_notice_node(&q, &out);
  EXPECT_EQ(reinterpret_cast<void*>(-1), out);
  pop_notice_node(&q, &out);
  EXPECT_EQ(&b, out);
  notice_queue_uninit(&q);
}

TEST(NoticeQueue, ReserveGrowsAfterTwelveNearFullChecks) {
  notice_queue q;
  ASSERT_EQ(0, notice_queue_init(&q, 2));
  int a;
  push_notice_node(&q, &a);
  push_notice_node(&q, &a);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(0, notice_queue_check_full(&q));
  EXPECT_EQ(AF_ERR_NO_RESERVED_ENTRY, push_notice_node_without_alloc(&q, &a));
  EXPECT_EQ(0, notice_queue_check_full(&q));  // the twelfth: 2 -> 3
  EXPECT_EQ(0, push_notice_node_without_alloc(&q, &a));
  EXPECT_EQ(AF_ERR_NO_RESERVED_ENTRY, push_notice_node_without_alloc(&q, &a));
  notice_queue_uninit(&q);
}

TEST(NoticeQueue, ProducersAndConsumerOnOtherThreads) {
  notice_queue q;
  ASSERT_EQ(0, notice_queue_init(&q, 16));
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t)
    producers.emplace_back([&q, t] {
      for (int i = 1; i <= kPerThread; ++i)
        push_notice_node(&q, reinterpret_cast<void*>(static_cast<uintptr_t>(t * 100000 + i)));
    });
  int last[3] = {0, 0, 0};
  int got = 0;
  while (got < 3 * kPerThread) {
    void* out = nullptr;
    pop_notice_node(&q, &out);
    if (!out) continue;
    auto v = static_cast<int>(reinterpret_cast<uintptr_t>(out));
    EXPECT_EQ(last[v / 100000] + 1, v % 100000);  // each producer's order is kept
    last[v / 100000] = v % 100000;
    ++got;
  }
  for (auto& t : producers) t.join();
  notice_queue_uninit(&q);
}

TEST(SimpleEvent, SignalsBeforeAWaitCountAsOneAndNoneIsLostAfterABurst) {
  simple_event ev;
  ASSERT_EQ(0, init_simple_event(&ev));
  // A burst, one wait, then a new signal: the second wait must return.
  signal_sevent_handle(&ev);
  signal_sevent_handle(&ev);
  signal_sevent_handle(&ev);
  EXPECT_EQ(0, wait_sevent_handle(&ev));
  signal_sevent_handle(&ev);
  EXPECT_EQ(0, wait_sevent_handle(&ev));
  // The burst counted as one: nothing is left for a further wait.
  signal_sevent_handle(&ev);
  signal_sevent_handle(&ev);
  EXPECT_EQ(0, wait_sevent_handle(&ev));
  EXPECT_EQ(0, ev.signalled);
  // A waiter on another thread is woken by a later signal.
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    wait_sevent_handle(&ev);
    woke = true;
  });
  signal_sevent_handle(&ev);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(0, uninit_simple_event(&ev));
  EXPECT_EQ(OB_ERR_INVALID_ARGUMENT, init_simple_event(nullptr));
}

TEST(SimpleEvent, EventsGetDistinctNameNumbers) {
  EXPECT_EQ(0, init_event_module());
  simple_event a, b;
  ASSERT_EQ(0, init_simple_event(&a));
  ASSERT_EQ(0, init_simple_event(&b));
  EXPECT_NE(a.name_number, b.name_number);
  uninit_simple_event(&a);
  uninit_simple_event(&b);
  EXPECT_EQ(0, uninit_event_module());
}

// Descriptor 0 means "not open": with standard input closed, neither end of a notice nor a
// selector may get it (each would be the lowest free descriptor), and the moved descriptors
// keep their flags and work.
TEST(Notice, NoticesAndSelectorsNeverTakeDescriptorZero) {
  int saved = fcntl(0, F_DUPFD_CLOEXEC, 100);  // standard input may already be closed (-1)
  close(0);
  s32 notice = -1, wait = -1;
  ASSERT_EQ(0, create_notice_handle(&notice, &wait));
  EXPECT_NE(0, notice);
  EXPECT_NE(0, wait);
  EXPECT_EQ(-1, fcntl(0, F_GETFD));  // 0 stays free
  for (s32 fd : {notice, wait}) {
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_EQ(0, reset_notice(wait));  // empty: answers at once

  selector* sel = nullptr;
  ASSERT_EQ(0, create_selector(2, &sel));
  EXPECT_EQ(-1, fcntl(0, F_GETFD));
  EXPECT_EQ(0, add_a_channel(sel, wait, CHANNEL_READ, 7));
  EXPECT_EQ(0, notice_impl(notice));
  EXPECT_EQ(1, selector_wait(sel, 1000));
  EXPECT_EQ(0, destory_selector(sel));

  waitable_container* c = nullptr;
  ASSERT_EQ(0, create_waitable_container(&c));
  EXPECT_EQ(-1, fcntl(0, F_GETFD));
  ASSERT_EQ(0, add_notice_handle(c, wait));
  s32 ready = -1;
  EXPECT_EQ(1, wait_for_notice(c, 1, &ready, 1000));
  EXPECT_EQ(wait, ready);
  EXPECT_EQ(0, destory_waitable_container(c));
  EXPECT_EQ(0, destory_notice_handle(notice, wait));
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  }
}

}  // namespace
