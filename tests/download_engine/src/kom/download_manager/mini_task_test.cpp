// The service's small HTTP requests over the real engine, against nginx and the scripted server
// on 127.0.0.1: plain GET and POST with their events on the engine thread, file requests and
// service requests delivered once on the service thread by the reaper, the header values, the
// network-down refusal, mini_clear cutting requests without recreating their files, a long
// reply into a short buffer, cancels, the silent server's time-out and the downloads' pause.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "common/ob_local_ip.h"
#include "common/ob_settings.h"
#include "connect_manager/global_connect_manager.h"
#include "interface/ob_customed_interface.h"
#include "interface/ob_fs.h"
#include "interface/ob_network.h"
#include "interface/ob_os.h"
#include "kom/build_em/kom_api.h"
#include "kom/download_manager/mini_task_interface.h"
#include "kom/em_common/em_webpage.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/ko_interface/ko_interface.h"
#include "nb_nginx.h"
#include "p2p_transfer_layer/p2p_transfer_layer.h"
#include "res_query/res_query_test.h"
#include "../kom_test_support.h"

namespace {

using komtest::eventually;
using komtest::run_on_service;

constexpr u32 kLongTimeout = 3600;  // seconds: no request ends on its time-out unless a test says

// The same n and seed give the same bytes on each run, so a failure can be repeated. The tests
// pass a different seed for each file, so a reply put into the wrong file or buffer shows up in
// the comparison.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The scripted server's file: byte i is (i * 2654435761 >> 13) & 0xFF.
std::string scripted_bytes(size_t n) {
  std::string s(n, '\0');
  // Byte 0 is 0. For i = 1, 2654435761 >> 13 is 324027, whose low byte is 187. The file can
  // therefore be computed here for comparison without asking the server for it.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((static_cast<u64>(i) * 2654435761ull) >> 13) & 0xFF);
  return s;
}

// Starts one scripted server process for as long as the object lives. The scenario picks its
// behaviour and names its log inside dir. Tests declare the TempDir first, so the process object
// is destroyed before its directory.
struct Scripted {
  Scripted(const nbtest::TempDir& dir, const std::string& scenario, size_t size) {
    proc = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        "/usr/bin/python3",
        nbtest::source_dir() + "/tests/download_engine/src/http_data_pipe/pipe/servers/scripted_http_server.py",
        scenario, dir.file(scenario + ".log"), std::to_string(size)});
    // The port stays -1 when the server does not report ready. A constructor cannot use ASSERT, so
    // each test checks port > 0 before it builds a URL.
    if (proc->wait_ready()) port = proc->ready_port();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::unique_ptr<nbtest::HelperProcess> proc;
  int port = -1;
};

// The service with the real engine, its network up on loopback, on the test clock.
class MiniTask : public ::testing::Test {
 protected:
  // The order matters: nginx, the query seam and the test clock are set before kom_init starts the
  // service, and the engine is confined to loopback before the network comes up. A failed step
  // returns at once, and TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(nbtest::Nginx::installed());
    ASSERT_TRUE(nginx_.up());
    res_query_test_seam(1);
    ob_test_clock_enable(70000000);
    ::mkdir(dir_.file("tmp").c_str(), 0755);
    ::mkdir(dir_.file("out").c_str(), 0755);
    ASSERT_EQ(kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
    ASSERT_TRUE(komtest::keep_engine_on_loopback());
    // MiniTaskNetworkDown leaves here, with the service initialised but its network not yet
    // started.
    if (!network_up_) return;
    ASSERT_EQ(kom_init_network(-1), 0);
    ASSERT_TRUE(eventually([] { return kom_get_network_status() == OB_NET_STATUS_INIT; }));
    // The first wait makes sure the connection has begun before the clock moves. Only then is one
    // second of test clock given, and the second wait sees it connected.
    ob_test_clock_advance(1000);
    ASSERT_TRUE(eventually([] { return kom_get_network_status() == OB_NET_STATUS_CONNECTED; }));
  }
  // gtest runs this even after a fatal failure, so the write hook and the held connection are
  // undone here for tests that stopped before doing so themselves. kom_uninit comes first, while
  // the clock, the hooks and the kept objects still exist. The seams are removed after it.
  void TearDown() override {
    kom_uninit();
    ci_set(CI_FS_PWRITE, nullptr);
    ob_test_hold_connecting(0);
    ob_test_reset_interfaces();
    ob_uninit_network();
    ob_test_clock_disable();
    res_query_test_seam(0);
  }

  // Moves the test clock by reaper periods until pred holds (at most 400 s of test clock).
  template <class Pred>
  bool reap_until(Pred pred) {
    // 400 s of test clock is less than both kLongTimeout and the 600 s given to the silent server,
    // so one call of this cannot by itself run a fresh request into its time-out.
    for (int i = 0; i < 4000; ++i) {
      if (pred()) return true;
      ob_test_clock_advance(EM_MINI_REAPER_MS);
      // Sockets and threads work in real time while the clock is moved by hand. Without this pause
      // the 4000 steps could be used up before a reply arrives; with it they take at least 8 real
      // seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A last look, for a condition that came true during the final step.
    return pred();
  }
  // Lets the reaper run n more periods (for what must not come).
  void reap_periods(int n) {
    // Each period is followed by two empty jobs run to their end on the service thread, so the
    // service has had its turn before the clock moves again. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    for (int i = 0; i < n; ++i) {
      ob_test_clock_advance(EM_MINI_REAPER_MS);
      ASSERT_TRUE(run_on_service([] {}));
      ASSERT_TRUE(run_on_service([] {}));
    }
  }

  // The name goes into both the path and the URL as it is, so it must need no escaping. The
  // function returns a value, which rules out ASSERT; a failed write is reported and the test
  // continues.
  std::string serve(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(nbtest::write_file(nginx_.www("files/" + name), bytes));
    return nginx_.url("/files/" + name);
  }

  // What the engine or the service may still touch when a test ends early lives until after
  // kom_uninit.
  template <class T>
  T& make() {
    // shared_ptr<void> remembers how to destroy the real T, so objects of different types can
    // share one vector. The vector holds pointers, so a returned reference stays valid when later
    // calls make it grow.
    auto p = std::make_shared<T>();
    kept_.push_back(p);
    return *p;
  }

  // Read by SetUp, so a derived fixture has to change it in its constructor.
  bool network_up_ = true;
  std::vector<std::shared_ptr<void>> kept_;
  nbtest::TempDir dir_;
  // The added location serves the same directory as /files/ under /hdr/, with two more headers. A
  // file put there by serve() can thus be fetched with or without them.
  nbtest::Nginx nginx_{nbtest::NginxOptions{
      "", "location /hdr/ { alias @ROOT@/files/; add_header Set-Cookie \"sid=abc123\"; "
          "add_header Content-Encoding x-test; }"}};
};

// ---- plain requests: the engine's events on the engine thread ----

// What a plain request's callback saw; written on the engine thread until `done`.
struct PlainRecorder {
  // Holds runs and not single events: a type equal to the last one is not added again, so header,
  // data, data, finish is kept as three entries.
  std::vector<u32> types;
  std::string body;
  u32 status = 0;
  // Starts at a value no test expects, so a finish that never set it cannot pass for success. The
  // other recorders do the same.
  s32 result = 12345;
  int finishes = 0;
  bool off_engine_thread = false;
  // Owns each buffer handed to the engine until the recorder is destroyed, so none is freed while
  // the engine may still write to it. The arrays stay where they are when the vector grows.
  std::vector<std::unique_ptr<char[]>> lent;
  char* first_data = nullptr;  // the first event 4's buffer and length
  u32 first_length = 0;
  std::atomic<bool> done{false};

  static s32 on_event(t_ko_http_event* e) {
    auto* self = static_cast<PlainRecorder*>(e->_user_data);
    if (!asyn_frame_on_loop_thread()) self->off_engine_thread = true;
    if (self->types.empty() || self->types.back() != e->_type) self->types.push_back(e->_type);
    switch (e->_type) {
      case KO_HTTP_EVENT_HEADER:
        self->status = e->_header->_status_code;
        break;
      case KO_HTTP_EVENT_GET_RECV:
        // The engine asks here for room to receive into. The answer goes back through the two
        // pointers in the event, and a new 8192-byte array is lent each time.
        self->lent.emplace_back(new char[8192]);
        *e->_recv_buffer_ptr = self->lent.back().get();
        *e->_recv_length_ptr = 8192;
        break;
      case KO_HTTP_EVENT_RECEIVED:
        // Only the first piece is noted, so the test can tell whether it landed in the buffer
        // passed with the request.
        if (self->first_data == nullptr) {
          self->first_data = e->_data;
          self->first_length = e->_data_length;
        }
        self->body.append(e->_data, e->_data_length);
        break;
      case KO_HTTP_EVENT_FINISHED:
        self->result = e->_result;
        ++self->finishes;
        // Must stay the last write. The test thread reads the other fields without a lock once it
        // sees done, and this store is what makes them visible to it.
        self->done.store(true);
        break;
    }
    return 0;
  }
};

TEST_F(MiniTask, PlainGetAndPostGiveEveryByteOnTheEngineThread) {
  const std::string file = random_bytes(1 << 20, 1);
  const std::string url = serve("one.bin", file);
  std::vector<char>& buffer = make<std::vector<char>>();
  // The file is 16 times this size (1048576 / 65536), so the engine has to ask the callback for
  // further buffers and the GET_RECV path is exercised.
  buffer.resize(65536);
  PlainRecorder& get_rec = make<PlainRecorder>();
  t_kom_http_get_para get{};
  get._url = url.c_str();
  get._url_len = static_cast<u32>(url.size());
  get._recv_buffer = buffer.data();
  get._recv_buffer_len = static_cast<u32>(buffer.size());
  get._callback = PlainRecorder::on_event;
  get._user_data = &get_rec;
  get._timeout = kLongTimeout;
  u32 handle = 0;
  ASSERT_EQ(kom_http_get(&get, &handle), 0);
  EXPECT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return get_rec.done.load(); }));
  EXPECT_EQ(get_rec.result, 0);
  EXPECT_EQ(get_rec.finishes, 1);
  EXPECT_EQ(get_rec.status, 200u);
  EXPECT_FALSE(get_rec.off_engine_thread);
  // Header, data, a request for a buffer and the finish make four runs at the least, since equal
  // neighbours are merged.
  ASSERT_GE(get_rec.types.size(), 4u);
  EXPECT_EQ(get_rec.types.front(), static_cast<u32>(KO_HTTP_EVENT_HEADER));
  EXPECT_EQ(get_rec.types.back(), static_cast<u32>(KO_HTTP_EVENT_FINISHED));
  EXPECT_NE(std::find(get_rec.types.begin(), get_rec.types.end(), KO_HTTP_EVENT_GET_RECV),
            get_rec.types.end());
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes; EXPECT_EQ would try to
  // print both binary strings.
  EXPECT_TRUE(get_rec.body == file) << get_rec.body.size() << " bytes of " << file.size();
  EXPECT_EQ(get_rec.first_data, buffer.data()) << "the first data lands in the caller's buffer";
  EXPECT_EQ(std::memcmp(buffer.data(), file.data(), get_rec.first_length), 0);

  nbtest::TempDir server_dir;
  Scripted echo(server_dir, "echo_post", 100);
  ASSERT_GT(echo.port, 0);
  // The assignment returns the kept string itself, so body refers to an object that outlives the
  // test function. The request holds a bare pointer to these bytes.
  const std::string& body = make<std::string>() = random_bytes(100000, 2);
  const std::string post_url = echo.url("/echo");
  std::vector<char>& reply = make<std::vector<char>>();
  // Twice the size of the body that is echoed.
  reply.resize(200000);
  PlainRecorder& post_rec = make<PlainRecorder>();
  t_kom_http_post_para post{};
  post._url = post_url.c_str();
  post._url_len = static_cast<u32>(post_url.size());
  post._content_len = body.size();
  post._post_data = body.data();
  post._post_data_len = static_cast<u32>(body.size());
  post._recv_buffer = reply.data();
  post._recv_buffer_len = static_cast<u32>(reply.size());
  post._callback = PlainRecorder::on_event;
  post._user_data = &post_rec;
  post._timeout = kLongTimeout;
  ASSERT_EQ(kom_http_post(&post, &handle), 0);
  ASSERT_TRUE(eventually([&] { return post_rec.done.load(); }));
  EXPECT_EQ(post_rec.result, 0);
  EXPECT_FALSE(post_rec.off_engine_thread);
  EXPECT_TRUE(post_rec.body == body) << post_rec.body.size() << " bytes echoed";
}

TEST_F(MiniTask, HeaderValuesTable) {
  const std::string file = random_bytes(1234, 3);
  serve("h.bin", file);
  // nginx takes Last-Modified from the file's modification time, and 1000000000 seconds after the
  // epoch is the date expected in the table. This has to follow serve(), whose write would set the
  // time anew.
  utimbuf times{1000000000, 1000000000};
  ASSERT_EQ(::utime(nginx_.www("files/h.bin").c_str(), &times), 0);
  const std::string url = nginx_.url("/hdr/h.bin");
  struct Seen {
    t_ko_http_resp_header header{};
    std::atomic<bool> done{false};
  };
  Seen& seen = make<Seen>();
  t_kom_http_get_para get{};
  get._url = url.c_str();
  get._url_len = static_cast<u32>(url.size());
  // A lambda without captures converts to the plain function pointer the request needs, so its
  // state travels in _user_data. The header is copied during the event because the test reads it
  // only after the request has ended.
  get._callback = [](t_ko_http_event* e) -> s32 {
    auto* s = static_cast<Seen*>(e->_user_data);
    if (e->_type == KO_HTTP_EVENT_HEADER) s->header = *e->_header;
    if (e->_type == KO_HTTP_EVENT_FINISHED) s->done.store(true);
    return 0;
  };
  get._user_data = &seen;
  std::vector<char>& buffer = make<std::vector<char>>();
  buffer.resize(4096);  // the whole body
  get._recv_buffer = buffer.data();
  get._recv_buffer_len = static_cast<u32>(buffer.size());
  get._timeout = kLongTimeout;
  u32 handle = 0;
  ASSERT_EQ(kom_http_get(&get, &handle), 0);
  ASSERT_TRUE(eventually([&] { return seen.done.load(); }));
  const t_ko_http_resp_header empty{};
  // Covers a value for each of the five named kinds, a kind that has none (5), a header in which
  // nothing was filled in, and no header at all. The last three must give null and not an empty
  // string.
  const struct {
    const t_ko_http_resp_header* header;
    u32 kind;
    const char* want;  // null: no value
  } cases[] = {
      {&seen.header, KOM_HTTP_HEADER_STATUS, "200"},
      {&seen.header, KOM_HTTP_HEADER_LAST_MODIFIED, "Sun, 09 Sep 2001 01:46:40 GMT"},
      {&seen.header, KOM_HTTP_HEADER_SET_COOKIE, "sid=abc123"},
      {&seen.header, KOM_HTTP_HEADER_CONTENT_ENCODING, "x-test"},
      {&seen.header, KOM_HTTP_HEADER_CONTENT_LENGTH, "1234"},
      {&seen.header, 5, nullptr},
      {&empty, KOM_HTTP_HEADER_LAST_MODIFIED, nullptr},
      {&empty, KOM_HTTP_HEADER_SET_COOKIE, nullptr},
      {&empty, KOM_HTTP_HEADER_CONTENT_ENCODING, nullptr},
      {nullptr, KOM_HTTP_HEADER_STATUS, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = kom_get_http_header_value(c.header, c.kind);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << "kind " << c.kind;
    } else {
      EXPECT_STREQ(got, c.want) << "kind " << c.kind;
    }
  }
}

// ---- registered requests: delivered on the service thread ----

// What a file request's requester saw, on the service thread.
struct FileRecorder {
  // Guards the fields between the service thread and the test thread. Once finished() has returned
  // non-zero under this lock, the result written before it can be read without holding it.
  std::mutex lock;
  std::vector<u32> types;
  u32 status = 0;
  s32 result = 12345;
  int finishes = 0;
  bool off_service_thread = false;

  static s32 on_event(t_ko_http_event* e) {
    auto* self = static_cast<FileRecorder*>(e->_user_data);
    std::lock_guard<std::mutex> hold(self->lock);
    // Each event is recorded, repeats included, unlike in PlainRecorder. A list of exactly header
    // and finish therefore also shows that no data event reached the requester.
    if (!em_on_loop_thread()) self->off_service_thread = true;
    self->types.push_back(e->_type);
    if (e->_type == KO_HTTP_EVENT_HEADER) self->status = e->_header->_status_code;
    if (e->_type == KO_HTTP_EVENT_FINISHED) {
      self->result = e->_result;
      ++self->finishes;
    }
    return 0;
  }
  int finished() {
    std::lock_guard<std::mutex> hold(lock);
    return finishes;
  }
};

// The URL is passed by pointer, so the caller's string must stay alive for the call that takes the
// result. Directory and name are copied into the struct, which starts zeroed, so a shorter text is
// followed by a zero byte.
t_kom_http_get_file_para file_request(const std::string& url, const std::string& dir,
                                      const std::string& name, FileRecorder* rec,
                                      u32 timeout = kLongTimeout) {
  t_kom_http_get_file_para p{};
  p._url = url.c_str();
  p._url_len = static_cast<u32>(url.size());
  std::memcpy(p._file_path, dir.data(), dir.size());
  p._file_path_len = static_cast<u32>(dir.size());
  std::memcpy(p._file_name, name.data(), name.size());
  p._file_name_len = static_cast<u32>(name.size());
  p._callback = FileRecorder::on_event;
  p._user_data = rec;
  p._timeout = timeout;
  return p;
}

// Every ob_pwrite: the file's path and the offset, after writing as asked.
std::mutex g_writes_lock;
std::vector<std::pair<std::string, u64>> g_writes;
// Stands in for the engine's positioned write. It reports failure as an errno value and success as
// 0 with the count filled in, and only writes that succeeded are recorded.
s32 recording_pwrite(ob_file file, const char* data, u32 size, u64 offset, u32* count) {
  ssize_t n = ::pwrite(file, data, size, static_cast<off_t>(offset));
  if (n < 0) return errno;
  *count = static_cast<u32>(n);
  char path[512] = {};
  // The hook is given only a descriptor; on Linux this link names the file behind it. readlink
  // adds no terminator, so the zeroed array and the one byte held back end the string.
  const std::string fd_link = "/proc/self/fd/" + std::to_string(file);
  if (::readlink(fd_link.c_str(), path, sizeof path - 1) < 0) path[0] = '\0';
  std::lock_guard<std::mutex> hold(g_writes_lock);
  g_writes.emplace_back(path, offset);
  return 0;
}

TEST_F(MiniTask, FileRequestReplacesTheFileWritingAtIncreasingOffsets) {
  const std::string file = random_bytes(5 << 20, 4);
  const std::string url = serve("five.bin", file);
  const std::string out = dir_.file("out");
  // One MiB longer than the new file. If the old one were merely written over, a tail of 'x' would
  // remain and the comparison below would fail.
  ASSERT_TRUE(nbtest::write_file(out + "/five.bin", std::string(6 << 20, 'x')));
  g_writes.clear();
  // Installed before the request starts, so that the write at offset 0 is seen, and removed before
  // g_writes is read without its lock.
  ci_set(CI_FS_PWRITE, reinterpret_cast<void*>(recording_pwrite));
  FileRecorder& rec = make<FileRecorder>();
  t_kom_http_get_file_para p = file_request(url, out, "five.bin", &rec);  // no final '/'
  u32 handle = 0;
  ASSERT_EQ(kom_http_get_file(&p, &handle), 0);
  ASSERT_TRUE(reap_until([&] { return rec.finished() > 0; }));
  ci_set(CI_FS_PWRITE, nullptr);
  EXPECT_EQ(rec.result, 0);
  EXPECT_EQ(rec.types, (std::vector<u32>{KO_HTTP_EVENT_HEADER, KO_HTTP_EVENT_FINISHED}));
  EXPECT_EQ(rec.status, 200u);
  EXPECT_FALSE(rec.off_service_thread);
  EXPECT_TRUE(nbtest::read_file(out + "/five.bin") == file) << "the old, longer file is replaced";
  std::vector<u64> offsets;
  // Other files may be written through the same hook; only paths ending in the nine characters
  // "/five.bin" count.
  for (const auto& [path, offset] : g_writes)
    if (path.size() >= 9 && path.compare(path.size() - 9, 9, "/five.bin") == 0) offsets.push_back(offset);
  ASSERT_GT(offsets.size(), 1u);
  EXPECT_EQ(offsets.front(), 0u);
  // Strictly greater, so a block written twice fails as well as one written out of order.
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_GT(offsets[i], offsets[i - 1]) << "write " << i;
  EXPECT_EQ(em_mini_registered_count(), 0u);

  FileRecorder& missing = make<FileRecorder>();
  const std::string url404 = nginx_.url("/files/none.bin");
  // Here the directory ends in '/', above it does not; both forms are accepted. A 404 still brings
  // a header and a finish, so a requester has to look at the status to tell it from a file.
  p = file_request(url404, out + "/", "none.bin", &missing);
  ASSERT_EQ(kom_http_get_file(&p, &handle), 0);
  ASSERT_TRUE(reap_until([&] { return missing.finished() > 0; }));
  EXPECT_EQ(missing.types, (std::vector<u32>{KO_HTTP_EVENT_HEADER, KO_HTTP_EVENT_FINISHED}));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_FALSE(missing.off_service_thread);
}

// Pages fetched from nginx into files and scanned for their links, as the cloud client does:
// a `gzip -c` page scans like the plain one, an eD2k link goes through the engine's parser,
// and a gzipped text that is not HTML is refused.
TEST_F(MiniTask, FetchedPagesAreScannedForTheirLinksPlainOrGzipped) {
  // The scan below reports the name decoded, with %20 turned into a space, while the URL stays as
  // it is written here.
  const std::string ed2k = "ed2k://|file|Film%20A.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/";
  // Contains each case once: an address in plain text, one starting at the root, one relative to
  // the page, and a repeat of the first. The repeat must not give a second record.
  const std::string html = "<!DOCTYPE html><p>" + ed2k + " http://h.ex/a.zip</p><a href=\"/d/b.pdf\">b</a>"
                           "<a href=\"c.torrent\">c</a><a href=\"http://h.ex/a.zip\">again</a>";
  ASSERT_TRUE(nbtest::write_file(dir_.file("page.html"), html));
  ASSERT_TRUE(nbtest::write_file(dir_.file("notes.txt"), "no page marks here"));
  int status = 0;
  const std::string gz = nbtest::run_command("gzip -c " + dir_.file("page.html"), &status);
  ASSERT_EQ(status, 0);
  const std::string gz_text = nbtest::run_command("gzip -c " + dir_.file("notes.txt"), &status);
  ASSERT_EQ(status, 0);
  const std::string out = dir_.file("out");
  struct Fetch {
    const char* name;
    std::string bytes;
    // The second page lies in the same directory as the first, so its relative links resolve to
    // the same addresses and the two scans can be compared whole.
    s32 ret;
  } const fetches[] = {{"page.html", html, 0}, {"page.gz", gz, 0}, {"notes.gz", gz_text, KOM_ERR_NO_EIGENVALUE}};
  std::vector<std::vector<std::string>> scans;
  for (const Fetch& f : fetches) {
    const std::string url = serve(f.name, f.bytes);
    FileRecorder& rec = make<FileRecorder>();
    t_kom_http_get_file_para p = file_request(url, out, f.name, &rec);
    u32 handle = 0;
    ASSERT_EQ(kom_http_get_file(&p, &handle), 0);
    ASSERT_TRUE(reap_until([&] { return rec.finished() > 0; }));
    ASSERT_EQ(rec.result, 0) << f.name;
    u32 count = 0;
    t_enb_downloadable_url* records = nullptr;
    s32 ret = -2;
    // The scan has to run on the service thread. run_on_service returns after the job has run, so
    // capturing these locals by reference is sound.
    ASSERT_TRUE(run_on_service([&] {
      ret = em_get_downloadable_url_from_webpage((out + "/" + f.name).c_str(), url.c_str(), &count, &records);
    }));
    EXPECT_EQ(ret, f.ret) << f.name;
    std::vector<std::string> found;
    for (u32 i = 0; i < count; ++i)
      found.push_back(std::string(records[i]._url) + " " + records[i]._name + " " + std::to_string(records[i]._url_type));
    // The records are the caller's to free. For the refused text the pointer is expected to stay
    // null, which free accepts.
    std::free(records);
    scans.push_back(found);
  }
  // The order is that of the scan and not of the page: the eD2k link, the torrent, then the other
  // two. The number closing each entry is its _url_type.
  EXPECT_EQ(scans[0], (std::vector<std::string>{
                          "ed2k://|file|Film%20A.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/ Film A.avi 3",
                          nginx_.url("/files/c.torrent") + " c.torrent 5", nginx_.url("/d/b.pdf") + " b.pdf 0",
                          "http://h.ex/a.zip a.zip 0"}));
  EXPECT_EQ(scans[1], scans[0]) << "the gzipped page";
  EXPECT_TRUE(scans[2].empty());
}

TEST_F(MiniTask, ReaperRunsWhileAnyIsRegisteredAndTheSilentServerEndsAtItsTimeout) {
  nbtest::TempDir server_dir;
  Scripted silent(server_dir, "silent", 100);
  ASSERT_GT(silent.port, 0);
  const std::string a = serve("a.bin", random_bytes(3000, 5));
  const std::string b = serve("b.bin", random_bytes(4000, 6));
  const std::string s = silent.url("/quiet");
  const std::string out = dir_.file("out");
  FileRecorder& ra = make<FileRecorder>();
  FileRecorder& rb = make<FileRecorder>();
  FileRecorder& rs = make<FileRecorder>();
  u32 handle = 0;
  t_kom_http_get_file_para p = file_request(a, out, "a.bin", &ra);
  ASSERT_EQ(kom_http_get_file(&p, &handle), 0);
  p = file_request(b, out, "b.bin", &rb);
  ASSERT_EQ(kom_http_get_file(&p, &handle), 0);
  // 600 s is more than one reap_until can pass, so the two nginx files are finished while this
  // request is still waiting.
  p = file_request(s, out, "s.bin", &rs, 600);
  ASSERT_EQ(kom_http_get_file(&p, &handle), 0);
  // The clock has not moved since the three calls, so the reaper has had no period in which to
  // take any of them out, even if a transfer is already complete.
  EXPECT_EQ(em_mini_registered_count(), 3u);
  EXPECT_EQ(em_mini_reaper_running(), 1);
  ASSERT_TRUE(reap_until([&] { return ra.finished() == 1 && rb.finished() == 1; }));
  EXPECT_EQ(em_mini_registered_count(), 1u);
  EXPECT_EQ(em_mini_reaper_running(), 1) << "one is still registered";
  EXPECT_EQ(rs.finished(), 0);
  // The time-out is given in seconds and the clock moves in milliseconds. Together with the time
  // already passed, this single step puts the request beyond its limit.
  ob_test_clock_advance(600 * 1000);
  ASSERT_TRUE(reap_until([&] { return rs.finished() == 1; }));
  EXPECT_NE(rs.result, 0) << "the silent server's request ends with an error";
  EXPECT_EQ(em_mini_registered_count(), 0u);
  EXPECT_EQ(em_mini_reaper_running(), 0) << "nothing registered: the reaper stops";
  EXPECT_EQ(ra.result, 0);
  EXPECT_EQ(rb.result, 0);
}

TEST_F(MiniTask, MiniClearCutsRequestsOnceAndTheirFilesKeepWhatCameBefore) {
  nbtest::TempDir server_dir;
  // 4000 pieces at 20 ms each take 80 s, while the 1000 bytes awaited below come after about 200
  // ms. All three requests are thus certain to be in mid-transfer when they are cut.
  constexpr size_t kSize = 400000;  // 100 bytes every 20 ms: far longer than the test
  Scripted slow(server_dir, "by_path", kSize);
  ASSERT_GT(slow.port, 0);
  const std::string source = scripted_bytes(kSize);
  const std::string out = dir_.file("out");
  std::vector<FileRecorder*> recs;
  for (int i = 0; i < 3; ++i) recs.push_back(&make<FileRecorder>());
  std::vector<std::string> urls, paths;
  for (int i = 0; i < 3; ++i) {
    urls.push_back(slow.url("/trickle/f" + std::to_string(i)));
    paths.push_back(out + "/f" + std::to_string(i));
    // The request points into urls[i], which is used up by the call below before the next
    // push_back can move the strings.
    t_kom_http_get_file_para p = file_request(urls[i], out, "f" + std::to_string(i), recs[i]);
    u32 handle = 0;
    ASSERT_EQ(kom_http_get_file(&p, &handle), 0);
  }
  // A file that does not exist yet gives -1, which the wait below treats as too short.
  auto size_of = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1ll;
  };
  // Waits in real time with the test clock standing still: the data reaches the files without the
  // reaper's help.
  ASSERT_TRUE(eventually([&] {
    for (const std::string& p : paths)
      if (size_of(p) < 1000) return false;
    return true;
  }));
  // The finishes are delivered inside this call, which is why the loop below checks them without
  // waiting.
  ASSERT_TRUE(run_on_service([] { mini_clear(); }));
  for (FileRecorder* r : recs) {
    ASSERT_EQ(r->finished(), 1);
    EXPECT_EQ(r->result, -1);
    EXPECT_EQ(r->types.back(), static_cast<u32>(KO_HTTP_EVENT_FINISHED));
  }
  EXPECT_EQ(em_mini_registered_count(), 0u);
  EXPECT_EQ(em_mini_reaper_running(), 0);
  std::vector<std::string> at_cut;
  // The contents at the cut, to be compared after the engine has done more work. A late write or a
  // file created anew would make the two differ.
  for (const std::string& p : paths) at_cut.push_back(nbtest::read_file(p));
  // Another request's round trip: the engine has passed many cycles since the cut.
  FileRecorder& after = make<FileRecorder>();
  const std::string url = serve("after.bin", "after");
  t_kom_http_get_file_para p = file_request(url, out, "after.bin", &after);
  u32 handle = 0;
  ASSERT_EQ(kom_http_get_file(&p, &handle), 0);
  ASSERT_TRUE(reap_until([&] { return after.finished() == 1; }));
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string now = nbtest::read_file(paths[i]);
    EXPECT_TRUE(now == at_cut[i]) << paths[i] << " changed after the cut";
    ASSERT_GE(now.size(), 1000u);
    // What remains must be an unbroken beginning of the source, with no gap and nothing from
    // another place.
    EXPECT_TRUE(now == source.substr(0, now.size())) << paths[i] << " holds what was received";
  }
  // Checked again after the reaper has run for the later request, which would have shown a second
  // delivery.
  for (FileRecorder* r : recs) EXPECT_EQ(r->finished(), 1) << "delivered once";
}

// What a service request's requester got.
struct Completion {
  // Counted up last in on_done, so a test that sees it above zero can read the plain fields beside
  // it.
  std::atomic<int> calls{0};
  s32 result = 12345;
  char* buffer = nullptr;
  u32 count = 0;
  u32 status = 0;
  const char* body = nullptr;
  bool off_service_thread = false;
  static void on_done(void* ud, s32 result, char* buffer, u32 count, const t_ko_http_resp_header* header,
                      const char* body) {
    auto* self = static_cast<Completion*>(ud);
    if (!em_on_loop_thread()) self->off_service_thread = true;
    self->result = result;
    self->buffer = buffer;
    self->count = count;
    // Relies on a header being passed with each completion, failed ones included.
    self->status = header->_status_code;
    self->body = body;
    self->calls.fetch_add(1);
  }
};

// The service writes the new request's handle back into this struct, so callers keep it to cancel
// with. The pause word is left at 0, the setting under which downloads are paused.
t_em_mini_request service_request(const std::string& url, char* buffer, u32 size, Completion* c) {
  t_em_mini_request q{};
  q._url = url.c_str();
  q._url_len = static_cast<u32>(url.size());
  q._recv_buffer = buffer;
  q._recv_buffer_len = size;
  q._callback = Completion::on_done;
  q._user_data = c;
  q._timeout = kLongTimeout;
  return q;
}

TEST_F(MiniTask, LongReplyIntoAShortBufferIsCountedNotKeptAndCancelDeliversNothing) {
  const std::string file = random_bytes(100 << 10, 7);
  const std::string url = serve("hundred.bin", file);
  std::vector<char>& buffer = make<std::vector<char>>();
  buffer.resize(16 << 10);
  Completion& done = make<Completion>();
  t_em_mini_request q = service_request(url, buffer.data(), static_cast<u32>(buffer.size()), &done);
  s32 ret = -5;
  ASSERT_TRUE(run_on_service([&] { ret = em_get_mini_file_from_url_impl(&q); }));
  ASSERT_EQ(ret, 0);
  EXPECT_NE(q._request_handle, 0u);
  ASSERT_TRUE(reap_until([&] { return done.calls.load() > 0; }));
  reap_periods(3);
  EXPECT_EQ(done.calls.load(), 1);
  EXPECT_EQ(done.result, 0);
  // The count is the length of the whole reply, 102400, although only 16384 bytes were kept. A
  // requester must limit it to its buffer's size before using it as a length.
  EXPECT_EQ(done.count, 100u << 10);
  EXPECT_EQ(done.buffer, buffer.data());
  EXPECT_EQ(done.status, 200u);
  EXPECT_FALSE(done.off_service_thread);
  EXPECT_EQ(std::memcmp(buffer.data(), file.data(), buffer.size()), 0);

  // A POST gives its body pointer back with the completion.
  nbtest::TempDir server_dir;
  Scripted echo(server_dir, "echo_post", 100);
  ASSERT_GT(echo.port, 0);
  const std::string echo_url = echo.url("/echo");
  const std::string& body = make<std::string>() = "name=value";
  std::vector<char>& reply = make<std::vector<char>>();
  reply.resize(64);
  Completion& posted = make<Completion>();
  t_em_mini_request pq = service_request(echo_url, reply.data(), 64, &posted);
  pq._post_data = body.data();
  pq._post_data_len = static_cast<u32>(body.size());
  ASSERT_TRUE(run_on_service([&] { ret = em_post_mini_file_to_url_impl(&pq); }));
  ASSERT_EQ(ret, 0);
  ASSERT_TRUE(reap_until([&] { return posted.calls.load() > 0; }));
  EXPECT_EQ(posted.result, 0);
  // The same pointer and not a copy, so a requester can use the completion to release the body it
  // passed in.
  EXPECT_EQ(posted.body, body.data());
  // The ten bytes fit into the 64 of the buffer, so here the count is also the number of bytes
  // stored.
  EXPECT_EQ(std::string(reply.data(), posted.count), body);

  // A cancelled request: nothing delivered, nothing registered.
  Scripted slow(server_dir, "trickle", 400000);
  ASSERT_GT(slow.port, 0);
  const std::string slow_url = slow.url("/slow");
  Completion& cancelled = make<Completion>();
  t_em_mini_request cq = service_request(slow_url, buffer.data(), 1024, &cancelled);
  ASSERT_TRUE(run_on_service([&] { ret = em_get_mini_file_from_url_impl(&cq); }));
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(em_mini_registered_count(), 1u);
  ASSERT_TRUE(run_on_service([&] {
    ret = em_mini_cancel(cq._request_handle);
    // Packs both answers into one number: 0 and then -1 gives -1. Had the first cancel failed too,
    // the result would be -11; had both succeeded, 0.
    ret = ret * 10 + em_mini_cancel(cq._request_handle);
  }));
  EXPECT_EQ(ret, -1) << "the first cancel 0, the second finds nothing";
  EXPECT_EQ(em_mini_registered_count(), 0u);
  reap_periods(3);
  EXPECT_EQ(cancelled.calls.load(), 0);
  EXPECT_EQ(em_mini_reaper_running(), 0);
}

TEST_F(MiniTask, OnlyTheStatisticsFormLeavesRunningDownloadsUnpaused) {
  nbtest::TempDir server_dir;
  Scripted silent(server_dir, "silent", 100);
  ASSERT_GT(silent.port, 0);
  const std::string url = silent.url("/quiet");
  const auto callback = [](t_ko_http_event*) -> s32 { return 0; };
  // kom_http_get takes no pause word, so it always pauses the downloads. The other two forms are
  // tried with EM_MINI_NO_PAUSE, and the service request also without it.
  const struct {
    const char* name;
    int form;  // 0 kom_http_get, 1 em_http_get_impl, 2 service request
    s32 pause_word;
    u32 paused;
  } cases[] = {
      {"kom_http_get", 0, 0, 1},
      {"statistics GET", 1, EM_MINI_NO_PAUSE, 0},
      {"service request", 2, 0, 1},
      {"service request without pause", 2, EM_MINI_NO_PAUSE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_kom_http_get_para get{};
    get._url = url.c_str();
    get._url_len = static_cast<u32>(url.size());
    get._callback = callback;
    get._timeout = kLongTimeout;
    Completion& done = make<Completion>();
    t_em_mini_request q = service_request(url, nullptr, 0, &done);
    q._pause_download = c.pause_word;
    u32 handle = 0;
    s32 ret = -5;
    // The public call is made from the test thread, the two inner ones on the service thread. The
    // silent server never answers, so the request is still open when the pause is read.
    if (c.form == 0) {
      ret = kom_http_get(&get, &handle);
    } else {
      ASSERT_TRUE(run_on_service([&] {
        ret = c.form == 1 ? em_http_get_impl(&get, &handle, c.pause_word) : em_get_mini_file_from_url_impl(&q);
      }));
      if (c.form == 2) handle = q._request_handle;
    }
    ASSERT_EQ(ret, 0);
    // Neither 0 nor 1, so a read that did not happen cannot match. The value is fetched on the
    // engine thread, after the request has been handed over.
    u32 paused = 7;
    ASSERT_TRUE(nbtest::run_on_loop([&] { paused = is_pause_global_pipes(); }, 10));
    EXPECT_EQ(paused, c.paused);
    // Each form has its own way to end: a service request is cancelled through its registration,
    // while a plain one is closed by its engine handle.
    ASSERT_TRUE(run_on_service([&] {
      if (c.form == 2) {
        em_mini_cancel(handle);
      } else {
        iko_http_close(handle);
      }
    }));
    ASSERT_TRUE(nbtest::run_on_loop([&] { paused = is_pause_global_pipes(); }, 10));
    EXPECT_EQ(paused, 0u) << "released with the request";
  }
}

class MiniTaskNetworkDown : public MiniTask {
 protected:
  // Runs before SetUp, which reads the flag.
  MiniTaskNetworkDown() { network_up_ = false; }
};

TEST_F(MiniTaskNetworkDown, TheThreeCallsAnswerMinusOneAndStartNothing) {
  const std::string url = serve("d.bin", "data");
  const auto callback = [](t_ko_http_event*) -> s32 { return 0; };
  t_kom_http_get_para get{};
  get._url = url.c_str();
  get._url_len = static_cast<u32>(url.size());
  get._callback = callback;
  t_kom_http_post_para post{};
  post._url = url.c_str();
  post._url_len = static_cast<u32>(url.size());
  post._callback = callback;
  FileRecorder& rec = make<FileRecorder>();
  t_kom_http_get_file_para file = file_request(url, dir_.file("out"), "d.bin", &rec);
  // The first call starts the network; it stays connecting, so none of the three finds it up.
  ob_test_hold_connecting(1);
  u32 handle = 0;
  // All three must refuse in the same way: -1 at once, with no callback to wait for. The checks
  // after them look for traces of a start in the engine, the registry and nginx's own list of
  // requests.
  EXPECT_EQ(kom_http_get(&get, &handle), -1);
  EXPECT_EQ(kom_http_post(&post, &handle), -1);
  EXPECT_EQ(kom_http_get_file(&file, &handle), -1);
  EXPECT_EQ(ko_check_running(), 0) << "the engine was not started";
  EXPECT_EQ(em_mini_registered_count(), 0u);
  EXPECT_TRUE(nginx_.requests().empty());
  ob_test_hold_connecting(0);
}

}  // namespace
