// The mini HTTP client against nginx and the scripted server: its own receive buffer first and
// lent ones after, bodies without length, cut and reset bodies, POST bodies in blocks, closes of
// running requests, the time-outs before and after the connection (on the test clock), and the
// one header record. Every request runs under a checking callback: every buffer it lends comes
// back once, event 5 comes once and last.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "asyn_frame/dns_reactor.h"
#include "http_data_pipe/mini_http.h"
#include "interface/ob_os.h"
#include "pipe_harness.h"

namespace {

using namespace pipetest;

// The callback's record of one request; touched on the loop thread only.
struct Recorder {
  std::vector<u32> types;
  std::vector<u32> data_lengths;      // event 4, in order
  std::vector<char*> data_buffers;    // event 4, in order
  std::string body;
  std::vector<t_ko_http_resp_header*> header_records;
  std::vector<t_ko_http_resp_header> headers;
  std::atomic<int> finishes{0};  // also read by the test thread (done())
  s32 result = 12345;
  std::vector<std::string> faults;
  std::set<char*> recv_out, post_out;  // lent and not yet back
  std::vector<std::unique_ptr<char[]>> pool;
  u32 lend_size = 16384;
  std::deque<std::string> post_blocks;  // lent one per event 1
  std::string posted;                   // what event 2 reported as sent
  bool refuse_post = false;

  char* lend(u32 size, const std::string* bytes = nullptr) {
    pool.push_back(std::make_unique<char[]>(size));
    if (bytes != nullptr) std::memcpy(pool.back().get(), bytes->data(), bytes->size());
    return pool.back().get();
  }
  void give_back(std::set<char*>& out, char* buffer, const char* what) {
    if (out.erase(buffer) == 0) faults.push_back(std::string(what) + " not on loan came back");
  }
  bool done() const { return finishes != 0; }
};

s32 on_event(t_ko_http_event* e) {
  auto* r = static_cast<Recorder*>(e->_user_data);
  if (r->finishes != 0) r->faults.push_back("event " + std::to_string(e->_type) + " after event 5");
  r->types.push_back(e->_type);
  switch (e->_type) {
    case KO_HTTP_EVENT_HEADER:
      r->header_records.push_back(e->_header);
      r->headers.push_back(*e->_header);
      return 0;
    case KO_HTTP_EVENT_GET_SEND: {
      if (r->refuse_post || r->post_blocks.empty()) return -1;
      std::string block = r->post_blocks.front();
      r->post_blocks.pop_front();
      char* b = r->lend(static_cast<u32>(block.size()), &block);
      r->post_out.insert(b);
      *e->_send_buffer_ptr = b;
      *e->_send_length_ptr = static_cast<u32>(block.size());
      return 0;
    }
    case KO_HTTP_EVENT_SENT:
      r->give_back(r->post_out, e->_send_buffer, "POST buffer");
      r->posted.append(e->_send_buffer, e->_sent_length);
      return 0;
    case KO_HTTP_EVENT_GET_RECV: {
      char* b = r->lend(r->lend_size);
      r->recv_out.insert(b);
      *e->_recv_buffer_ptr = b;
      *e->_recv_length_ptr = r->lend_size;
      return 0;
    }
    case KO_HTTP_EVENT_RECEIVED:
      r->give_back(r->recv_out, e->_data, "receive buffer");
      r->data_lengths.push_back(e->_data_length);
      r->data_buffers.push_back(e->_data);
      r->body.append(e->_data, e->_data_length);
      return 0;
    case KO_HTTP_EVENT_FINISHED:
      ++r->finishes;
      r->result = e->_result;
      if (!r->recv_out.empty() || !r->post_out.empty()) r->faults.push_back("loans left at event 5");
      return 0;
    default:
      r->faults.push_back("unknown event");
      return -1;
  }
}

void expect_clean(const Recorder& rec) {
  EXPECT_EQ(rec.finishes.load(), 1);
  EXPECT_EQ(rec.faults, std::vector<std::string>{});
  ASSERT_FALSE(rec.types.empty());
  EXPECT_EQ(rec.types.back(), static_cast<u32>(KO_HTTP_EVENT_FINISHED));
}

class MiniHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.run([] { ASSERT_EQ(init_mini_http(), 0); });
  }
  void TearDown() override {
    loop.run([] { EXPECT_EQ(uninit_mini_http(), 0); });
    EXPECT_TRUE(loop.wait_until([] { return http_pipe_records_in_use() == 0; }));
  }
  // A request to url answered through rec; the caller fills in the rest before the start.
  t_ko_http_request request(const std::string& url, Recorder* rec) {
    urls.push_back(std::make_unique<std::string>(url));
    t_ko_http_request q{};
    q._url = urls.back()->c_str();
    q._url_len = static_cast<u32>(urls.back()->size());
    q._callback_fun = on_event;
    q._user_data = rec;
    q._is_pause_download = -1;
    return q;
  }
  u32 start(t_ko_http_request q, bool post = false) {
    u32 id = 0;
    loop.run([&] { ASSERT_EQ(post ? ob_http_post(&q, &id) : ob_http_get(&q, &id), 0); });
    return id;
  }
  bool wait_done(const Recorder& rec, int ms = 20000) {
    return loop.wait_until([&] { return rec.done(); }, ms);
  }
  // Loop cycles, so that anything due has run.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      loop.run([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void advance(u32 ms) {
    ob_test_clock_advance(ms);
    settle();
  }
  // A recorder that outlives the requests of the test (a failed test closes them later).
  Recorder& recorder() {
    recorders.emplace_back();
    return recorders.back();
  }

  nbtest::TempDir dir;
  std::deque<Recorder> recorders;
  Loop loop;
  std::vector<std::unique_ptr<std::string>> urls;
};

TEST_F(MiniHttp, OwnReceiveBufferTakesTheFirstDataAndLentBuffersTheRest) {
  Nginx nginx;
  NBTEST_REQUIRE_NGINX(nginx);
  const std::string data = make_data(100000);
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/a.bin"), data));
  Recorder& rec = recorder();
  std::vector<char> own(16384);
  t_ko_http_request q = request(nginx.url("/files/a.bin"), &rec);
  q._recv_buffer = own.data();
  q._recv_buffer_len = static_cast<u32>(own.size());
  loop.run([&] { rec.recv_out.insert(own.data()); });  // on loan from the start
  start(q);
  ASSERT_TRUE(wait_done(rec));
  loop.run([&] {
    expect_clean(rec);
    EXPECT_EQ(rec.result, 0);
    EXPECT_EQ(rec.body, data);
    ASSERT_FALSE(rec.data_buffers.empty());
    EXPECT_EQ(rec.data_buffers[0], own.data());
    // No buffer was asked for before the first data; every later one was.
    const auto first_data = std::find(rec.types.begin(), rec.types.end(), KO_HTTP_EVENT_RECEIVED);
    EXPECT_EQ(std::count(rec.types.begin(), first_data, KO_HTTP_EVENT_GET_RECV), 0);
    EXPECT_EQ(std::count(rec.types.begin(), rec.types.end(), KO_HTTP_EVENT_GET_RECV),
              static_cast<long>(rec.data_buffers.size()) - 1);
    ASSERT_EQ(rec.headers.size(), 1u);
    EXPECT_EQ(rec.headers[0]._status_code, 200u);
    EXPECT_EQ(u64{rec.headers[0]._content_length}, 100000u);
    EXPECT_EQ(rec.types[0], static_cast<u32>(KO_HTTP_EVENT_HEADER));
  });
}

TEST_F(MiniHttp, BodiesEndAsTheirFramingSaysAndACutBodyNeverCompletes) {
  constexpr size_t kSize = 41000;
  const std::string data = make_data(kSize);
  struct Case {
    const char* scenario;
    bool complete;
    size_t bytes;  // body bytes delivered
  } cases[] = {
      // No Content-Length: the close ends it, the short last buffer completes it.
      {"close_body", true, kSize},
      {"chunked_whole", true, kSize},
      {"whole200", true, kSize},
      // Cut: by a close inside the chunks, or by a reset inside a body with a length.
      {"chunk_cut", false, 20000},
      {"reset_halfway", false, kSize / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    nbtest::TempDir server_dir;
    Scripted server(server_dir, c.scenario, kSize);
    ASSERT_GT(server.port, 0);
    Recorder& rec = recorder();
    start(request(server.url("/f.bin"), &rec));
    ASSERT_TRUE(wait_done(rec));
    loop.run([&] {
      expect_clean(rec);
      if (c.complete) {
        EXPECT_EQ(rec.result, 0);
        EXPECT_EQ(rec.body, data);
        ASSERT_FALSE(rec.data_lengths.empty());
        EXPECT_LT(rec.data_lengths.back(), 16384u);  // the last buffer is the short one
        for (size_t i = 0; i + 1 < rec.data_lengths.size(); ++i) {
          EXPECT_EQ(rec.data_lengths[i], 16384u) << i;
        }
      } else {
        EXPECT_NE(rec.result, 0);
        EXPECT_EQ(rec.body, data.substr(0, rec.body.size()));
        EXPECT_LE(rec.body.size(), c.bytes);
      }
    });
  }
}

TEST_F(MiniHttp, PostBodyInBlocksIsSentWholeAndCounted) {
  nbtest::TempDir server_dir;
  Scripted server(server_dir, "echo_post", 100);
  ASSERT_GT(server.port, 0);
  struct Case {
    const char* name;
    std::string own;                  // the request's own POST data
    std::vector<std::string> blocks;  // lent through event 1
  } cases[] = {
      {"own data whole", "a=1&b=22", {}},
      {"own data then blocks", "a=1", {"&b=2", "2&c=333"}},
      {"blocks only", "", {"x=1", "&y=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder& rec = recorder();
    std::string whole = c.own;
    for (const std::string& b : c.blocks) whole += b;
    rec.post_blocks.assign(c.blocks.begin(), c.blocks.end());
    t_ko_http_request q = request(server.url("/post"), &rec);
    q._content_len = whole.size();
    q._post_data = c.own.empty() ? nullptr : c.own.data();
    q._post_data_len = static_cast<u32>(c.own.size());
    loop.run([&] {
      if (!c.own.empty()) rec.post_out.insert(const_cast<char*>(c.own.data()));
    });
    start(q, true);
    ASSERT_TRUE(wait_done(rec));
    loop.run([&] {
      expect_clean(rec);
      EXPECT_EQ(rec.result, 0);
      EXPECT_EQ(rec.posted, whole);  // each block counted once, the header lines not at all
      EXPECT_EQ(rec.body, whole);    // the server echoes what it got
    });
  }
}

TEST_F(MiniHttp, ClosingARunningPostGivesBackItsBodyBufferBeforeEvent5) {
  nbtest::TempDir server_dir;
  Scripted server(server_dir, "silent", 100);  // reads no body: the send stalls
  ASSERT_GT(server.port, 0);
  Recorder& rec = recorder();
  rec.post_blocks = {std::string(8u << 20, 'p'), std::string(8u << 20, 'q')};
  t_ko_http_request q = request(server.url("/post"), &rec);
  q._content_len = 16u << 20;
  const u32 id = start(q, true);
  ASSERT_TRUE(loop.wait_until([&] { return rec.post_out.size() == 1; }));
  settle();
  loop.run([&] {
    EXPECT_EQ(rec.finishes.load(), 0);
    char* lent = *rec.post_out.begin();
    const size_t before = rec.types.size();
    ASSERT_EQ(ob_http_close(id), 0);
    // The block comes back with 0 bytes, then the end; and the caller may free it at once.
    ASSERT_EQ(rec.types.size(), before + 2);
    EXPECT_EQ(rec.types[before], static_cast<u32>(KO_HTTP_EVENT_SENT));
    EXPECT_EQ(rec.types[before + 1], static_cast<u32>(KO_HTTP_EVENT_FINISHED));
    EXPECT_NE(rec.result, 0);
    expect_clean(rec);
    for (auto& b : rec.pool) {
      if (b.get() == lent) b.reset();
    }
    EXPECT_EQ(ob_http_close(id), -1);  // gone
  });
}

TEST_F(MiniHttp, SilentServerEndsAtTheTimeoutWhileATricklingBodyIsNotCut) {
  TestClock clock;
  {
    nbtest::TempDir server_dir;
    Scripted server(server_dir, "silent", 100);
    ASSERT_GT(server.port, 0);
    Recorder& rec = recorder();
    t_ko_http_request q = request(server.url("/f.bin"), &rec);
    q._timeout = 2;
    u32 id = start(q);
    // Connected and the request sent: only the silence is left.
    ASSERT_TRUE(loop.wait_until([&] {
      return server.requests().size() == 1 && mini_http_request_count() == 1;
    }));
    advance(1500);
    loop.run([&] { EXPECT_EQ(rec.finishes.load(), 0); });
    for (int i = 0; i < 10 && !rec.done(); ++i) advance(100);
    loop.run([&] {
      expect_clean(rec);
      EXPECT_EQ(rec.result, -1);
      EXPECT_EQ(ob_http_close(id), -1);  // ended and freed by the scheduler
    });
  }
  {
    constexpr size_t kSize = 2000;  // sent 100 bytes at a time, as the test lets the server
    nbtest::TempDir server_dir;
    Scripted server(server_dir, "paced", kSize);
    ASSERT_GT(server.port, 0);
    Recorder& rec = recorder();
    t_ko_http_request q = request(server.url("/f.bin"), &rec);
    q._timeout = 1;
    const u32 id = start(q);
    // After each 100 bytes, 400 ms of the request's clock pass: 8 s in all, never a whole second
    // without a byte.
    u32 advanced = 0;
    for (size_t allowed = 100; allowed <= kSize; allowed += 100) {
      u64 seen = 0;
      loop.run([&] { seen = mini_http_bytes_received(id); });
      ASSERT_TRUE(nbtest::write_file(server.log_path + ".steps", std::to_string(allowed)));
      ASSERT_TRUE(loop.wait_until([&] { return rec.done() || mini_http_bytes_received(id) > seen; }))
          << "no byte of the server's first " << allowed << " in 20 s";
      ASSERT_FALSE(rec.done() && allowed < kSize) << "ended at " << allowed << " bytes";
      advance(400);
      advanced += 400;
    }
    ASSERT_TRUE(loop.wait_until([&] { return rec.done(); }));
    loop.run([&] {
      expect_clean(rec);
      EXPECT_EQ(rec.result, 0);
      EXPECT_EQ(rec.body, make_data(kSize));
    });
    EXPECT_GT(advanced, 2000u);  // twice the time-out passed
  }
}

TEST_F(MiniHttp, TwoHeaderEventsShareOneRecord) {
  Nginx nginx;
  NBTEST_REQUIRE_NGINX(nginx);
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/a.bin"), make_data(1000)));
  ASSERT_TRUE(nbtest::write_file(nginx.www("files/b.bin"), make_data(2000)));
  Recorder& a = recorder();
  Recorder& b = recorder();
  start(request(nginx.url("/files/a.bin"), &a));
  start(request(nginx.url("/files/b.bin"), &b));
  ASSERT_TRUE(wait_done(a));
  ASSERT_TRUE(wait_done(b));
  loop.run([&] {
    expect_clean(a);
    expect_clean(b);
    ASSERT_EQ(a.header_records.size(), 1u);
    ASSERT_EQ(b.header_records.size(), 1u);
    EXPECT_EQ(a.header_records[0], b.header_records[0]);
    EXPECT_EQ(u64{a.headers[0]._content_length}, 1000u);  // each saw its own values at its event
    EXPECT_EQ(u64{b.headers[0]._content_length}, 2000u);
  });
}

// The name look-up of "slow.test" never answers until released: the connect never completes.
std::mutex g_slow_mu;
std::condition_variable g_slow_cv;
bool g_slow_released = false;

int slow_resolver(const char* name, u32*, u32, u32* count) {
  *count = 0;
  if (std::strcmp(name, "slow.test") != 0) return -1;
  std::unique_lock<std::mutex> hold(g_slow_mu);
  g_slow_cv.wait_for(hold, std::chrono::seconds(30), [] { return g_slow_released; });
  return -1;
}

struct SlowResolver {
  SlowResolver() {
    g_slow_released = false;
    dns_set_resolver(slow_resolver);
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(g_slow_mu);
      g_slow_released = true;
    }
    g_slow_cv.notify_all();
  }
  ~SlowResolver() {
    release();
    dns_set_resolver(nullptr);
  }
};

TEST(MiniHttpConnect, ARequestThatNeverConnectsEndsAtItsTimeout) {
  SlowResolver resolver;  // set before the loop starts
  TestClock clock;
  Loop loop;
  // The look-up worker must be free again before the loop stops.
  struct Release {
    SlowResolver& resolver;
    ~Release() { resolver.release(); }
  } release{resolver};
  loop.run([] { ASSERT_EQ(init_mini_http(), 0); });
  Recorder rec;
  const std::string url = "http://slow.test/f.bin";
  t_ko_http_request q{};
  q._url = url.c_str();
  q._url_len = static_cast<u32>(url.size());
  q._callback_fun = on_event;
  q._user_data = &rec;
  q._timeout = 3;
  q._is_pause_download = -1;
  u32 id = 0;
  loop.run([&] { ASSERT_EQ(ob_http_get(&q, &id), 0); });
  const auto step = [&](u32 ms) {
    ob_test_clock_advance(ms);
    for (int i = 0; i < 5; ++i) {
      loop.run([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  step(2900);
  loop.run([&] { EXPECT_EQ(rec.finishes.load(), 0); });
  for (int i = 0; i < 10 && !rec.done(); ++i) step(100);
  loop.run([&] {
    expect_clean(rec);
    EXPECT_TRUE(rec.result == -1 || rec.result > 0) << rec.result;
    EXPECT_EQ(uninit_mini_http(), 0);
  });
  // The pipe goes once the look-up it cancelled is back from the worker.
  release.resolver.release();
  EXPECT_TRUE(loop.wait_until([] { return http_pipe_records_in_use() == 0; }));
}

}  // namespace
