// The service contract the bridges rely on, run on every KomApi: the in-process fake, and the
// real service for the areas whose handlers it has built (the others skip on it).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core/kom_api.h"
#include "app/fake_service/fake_kom.h"
#include "nb_test_support.h"
#ifdef NB_HAVE_KOM_SERVICE
#include "app/core/service_adapter/kom_api_real.h"
#endif

namespace {

// The parts of the contract a backend can claim. A case names its areas with NEEDS and is skipped
// where one is not claimed.
enum class Area { start, settings, unloaded, local_tasks, trees, links, member, cloud, http };

struct Backend {
  const char* name;
  // Called by each SetUp: the fake gives a new object every time, the real service the same
  // instance again.
  std::function<std::shared_ptr<KomApi>()> make;
  std::set<Area> areas;  // what this backend answers in full
};

// Each entry runs the whole suite once. The fake claims every area; the real service claims three,
// so cases on tasks, trees, links, member, cloud and HTTP skip on it.
std::vector<Backend> backends() {
  std::vector<Backend> out;
  out.push_back({"fake", [] { return std::make_shared<FakeKom>(); },
                 {Area::start, Area::settings, Area::unloaded, Area::local_tasks, Area::trees,
                  Area::links, Area::member, Area::cloud, Area::http}});
#ifdef NB_HAVE_KOM_SERVICE
  // The real service is one per process: a shared_ptr that does not own it.
  out.push_back({"real", [] { return std::shared_ptr<KomApi>(kom_api_real(), [](KomApi*) {}); },
                 {Area::start, Area::settings, Area::unloaded}});
#endif
  return out;
}

// What the service's callbacks saw (they are plain functions).
struct Seen {
  // Guards the fields below, since the callback may run on a thread of the service while the test
  // reads them.
  std::mutex lock;
  std::vector<std::pair<u32, u32>> states;  // task id, state
  // When set, the callback calls back into the service through it; null makes the callback a mere
  // recorder.
  KomApi* api = nullptr;
  int posted_inside = 0;
  // Starts at -1 so that a 0 shows the settings call really ran and succeeded.
  int settings_inside = -1;
};
// Global because a plain function pointer carries no test object. SetUp and TearDown reset it, or
// one case would see what another recorded.
Seen g_seen;

// Records the new state and, if api is set, tries one posted call and one settings call from
// inside the callback. The lock is held throughout and std::mutex is not recursive, so neither
// call may lead back here on the same thread.
s32 on_task_state(u32 task_id, const t_kom_task_info* info, s32) {
  std::lock_guard<std::mutex> g(g_seen.lock);
  g_seen.states.emplace_back(task_id, info->_state);
  if (g_seen.api) {
    g_seen.posted_inside = g_seen.api->kom_pause_task(task_id);
    // Only the return code is kept; 7 is just the default that the get takes in.
    s32 value = 7;
    g_seen.settings_inside = g_seen.api->kom_settings_get_int_item("test.inside", &value);
  }
  return 0;
}

class KomContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // The service is not initialised here: the start and unloaded cases must see it before
    // kom_init, and the others call load() themselves.
    api_ = GetParam().make();
    ::mkdir(dir_.file("tmp").c_str(), 0755);
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.states.clear();
    g_seen.api = nullptr;
  }
  void TearDown() override {
    {
      // Detaches the callback from the service before drain() lets queued callbacks finish. The
      // inner braces release the lock first, because those callbacks take it.
      std::lock_guard<std::mutex> g(g_seen.lock);
      g_seen.api = nullptr;
    }
    if (auto* fake = dynamic_cast<FakeKom*>(api_.get())) fake->drain();
    // The answer is not checked, since a case that did not load, or has unloaded already, gets -1.
    // For the real service, which is one per process, this call is what lets the next case's
    // kom_init succeed instead of answering KOM_ERR_ALREADY_INIT.
    api_->kom_uninit();
  }
  // Skips a case of an area the backend does not answer yet.
  bool covered(Area area) const { return GetParam().areas.count(area) > 0; }
  // A failed ASSERT returns from this helper only: the case is marked as failed but its body goes
  // on.
  void load() {
    ASSERT_EQ(api_->kom_init(dir_.path().c_str(), static_cast<u32>(dir_.path().size())), 0);
  }
  // Waits for the task-state callbacks queued so far (the fake: all of them; the real service
  // delivers them in its own time, so a case then polls).
  void settle() {
    if (auto* fake = dynamic_cast<FakeKom*>(api_.get())) fake->drain();
  }
  // A copy made under the lock, so a caller can examine it while callbacks go on adding.
  std::vector<std::pair<u32, u32>> states() {
    std::lock_guard<std::mutex> g(g_seen.lock);
    return g_seen.states;
  }

  std::shared_ptr<KomApi> api_;
  // GoogleTest builds a new fixture for each case, so each gets its own directory object, whose
  // path load() gives to kom_init.
  nbtest::TempDir dir_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// must be the test body. The do-while makes it a single statement.
#define NEEDS(area)                                                      \
  do {                                                                   \
    if (!covered(area)) GTEST_SKIP() << "not built yet in this service"; \
  } while (0)

// ---- start and the service's setters ----

TEST_P(KomContract, StartRefusalsThenLoadOnce) {
  NEEDS(Area::start);
  const std::string p = dir_.path();
  const std::string long_path(512, 'a');
  EXPECT_EQ(api_->kom_uninit(), -1);
  EXPECT_EQ(api_->kom_init(nullptr, 4), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_init(p.c_str(), 0), KOM_ERR_INVALID_ARGUMENT);
  // The stated length of 4 does not help: the text itself is looked at, and an empty path is
  // refused.
  EXPECT_EQ(api_->kom_init("", 4), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_init(long_path.c_str(), 512), KOM_ERR_INVALID_ARGUMENT);
  const std::string missing = p + "/missing";
  // A well-formed path to a directory that is not there has a code of its own, apart from the
  // argument errors.
  EXPECT_EQ(api_->kom_init(missing.c_str(), static_cast<u32>(missing.size())), KOM_ERR_BAD_PATH);
  // The refusals above must leave the service unloaded, or this call would answer
  // KOM_ERR_ALREADY_INIT.
  ASSERT_EQ(api_->kom_init(p.c_str(), static_cast<u32>(p.size())), 0);
  EXPECT_EQ(api_->kom_init(p.c_str(), static_cast<u32>(p.size())), KOM_ERR_ALREADY_INIT);
  EXPECT_EQ(api_->kom_uninit(), 0);
  // One load allows one successful unload; the next answers -1, as it did before the load.
  EXPECT_EQ(api_->kom_uninit(), -1);
}

TEST_P(KomContract, SettersRefuseWhatTheServiceRefuses) {
  NEEDS(Area::start);
  load();
  const std::string p = dir_.path();
  const std::string missing = p + "/missing";
  const std::string long_path(512, 'a');
  EXPECT_EQ(api_->kom_set_download_path(p.c_str(), 0), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_set_download_path(long_path.c_str(), 512), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_set_download_path(missing.c_str(), static_cast<u32>(missing.size())),
            KOM_ERR_BAD_PATH);
  EXPECT_EQ(api_->kom_set_download_path(p.c_str(), static_cast<u32>(p.size())), 0);
  EXPECT_EQ(api_->kom_set_download_limit_speed(0), KOM_ERR_INVALID_ARGUMENT);
  // -1 is accepted although 0 is refused, so a check that turned away everything below 1 would
  // break this.
  EXPECT_EQ(api_->kom_set_download_limit_speed(-1), 0);
  EXPECT_EQ(api_->kom_set_ui_version("", 1, 2), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_set_ui_version(nullptr, 1, 2), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_set_ui_version("1.0.0.1", 1, 2), 0);
  EXPECT_EQ(api_->kom_set_task_state_changed_callback(nullptr), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_set_task_auto_start(1), 0);
  char version[256] = "none";
  EXPECT_EQ(api_->kom_settings_get_str_item("system.ui_version", version), 0);
  EXPECT_STREQ(version, "1.0.0.1");
}

// ---- unloaded ----

TEST_P(KomContract, UnloadedServiceAnswersMinusOneButForTheCallerThreadHelpers) {
  NEEDS(Area::unloaded);
  u32 id = 0;
  s32 tree = 0;
  // The task and HTTP requests are filled in with names, exact lengths and a callback, so that the
  // -1 comes from the unloaded service and not from an argument check.
  t_kom_create_task create{};
  create._name = "a.bin";
  create._name_len = 5;
  create._url = "http://127.0.0.1/a.bin";
  create._url_len = 22;
  t_kom_task_info info{};
  t_kom_http_get_para get{};
  get._url = "http://127.0.0.1/page";
  get._url_len = 21;
  get._callback = [](t_ko_http_event*) -> s32 { return 0; };
  t_enb_task_list_req list{};
  char buffer[256] = "x";
  // Each call is wrapped with its name so that one loop can check them all and a failure tells
  // which one it was.
  const struct {
    const char* name;
    std::function<int()> call;
  } posted[] = {
      {"init_network", [&] { return api_->kom_init_network(-1); }},
      {"set_download_path", [&] { return api_->kom_set_download_path("/tmp", 4); }},
      {"create_task", [&] { return api_->kom_create_task(&create, &id); }},
      {"get_task_info", [&] { return api_->kom_get_task_info(1, &info); }},
      {"open_tree", [&] { return api_->kom_open_tree("t.tree", 1, &tree); }},
      {"http_get", [&] { return api_->kom_http_get(&get, &id); }},
      {"nubisk_get_task_list", [&] { return api_->kom_nubisk_get_task_list(&list, &id); }},
      {"member_login", [&] { return api_->kom_member_login("a", "b"); }},
      {"settings_get", [&] { return api_->kom_settings_get_str_item("k", buffer); }},
  };
  for (const auto& c : posted) EXPECT_EQ(c.call(), -1) << c.name;
  // Calls that answer with a pointer or an amount have no room for an error code: unloaded, they
  // give null or 0.
  EXPECT_EQ(api_->kom_get_task_tcid(1), nullptr);
  EXPECT_EQ(api_->kom_get_all_task_need_space(), 0u);
  EXPECT_EQ(api_->kom_get_network_status(), 0);
  EXPECT_EQ(api_->kom_nubisk_get_cookie(), nullptr);
  EXPECT_EQ(api_->kom_nubisk_is_url_downloadable("short"), 0) << "answers, unloaded too";
  t_ko_http_resp_header header{};
  header._status_code = 206;
  // Needs nothing but the header passed in: the number 206 comes back as the text "206".
  const char* status = api_->kom_get_http_header_value(&header, KOM_HTTP_HEADER_STATUS);
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(status, "206");
  // A plain test instead of NEEDS, which would skip the whole case on a backend that lacks only
  // this area.
  if (covered(Area::links)) {
    char name[64];
    u32 name_len = sizeof name;
    EXPECT_EQ(api_->kom_get_file_name_and_size_from_url("http://h/a/b.zip", 16, name, &name_len,
                                                        nullptr),
              0);
    EXPECT_STREQ(name, "b.zip");
  }
}

// ---- settings ----

TEST_P(KomContract, SettingsGetStoresItsDefaultAndValuesAreCut) {
  NEEDS(Area::settings);
  load();
  char buffer[256] = "  first  ";
  ASSERT_EQ(api_->kom_settings_get_str_item("test.text", buffer), 0);
  EXPECT_STREQ(buffer, "  first  ") << "a missing key answers its default";
  // The buffer carries the default in and the value out. The second get goes in with "second" and
  // must come back with the stored "first".
  std::strcpy(buffer, "second");
  ASSERT_EQ(api_->kom_settings_get_str_item("test.text", buffer), 0);
  EXPECT_STREQ(buffer, "first") << "the default was stored (trimmed)";
  s32 number = 42;
  ASSERT_EQ(api_->kom_settings_get_int_item("test.number", &number), 0);
  // Reset so that the 42 can come only from the store, where the first get put its default, and
  // not from the variable.
  number = 0;
  ASSERT_EQ(api_->kom_settings_get_int_item("test.number", &number), 0);
  EXPECT_EQ(number, 42);
  ASSERT_EQ(api_->kom_settings_set_int_item("test.number", -7), 0);
  ASSERT_EQ(api_->kom_settings_get_int_item("test.number", &number), 0);
  EXPECT_EQ(number, -7);
  // 300 characters go in and 255 come out, which with the terminator just fill the 256-byte
  // buffer.
  const std::string long_value(300, 'v');
  ASSERT_EQ(api_->kom_settings_set_str_item("test.long", long_value.c_str()), 0);
  char cut[256] = "";
  ASSERT_EQ(api_->kom_settings_get_str_item("test.long", cut), 0);
  EXPECT_EQ(std::string(cut), std::string(255, 'v'));
  EXPECT_EQ(api_->kom_settings_set_str_item(nullptr, "v"), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_settings_set_str_item("k", nullptr), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_settings_get_int_item("k", nullptr), KOM_ERR_INVALID_ARGUMENT);
}

// ---- local tasks ----

TEST_P(KomContract, LocalTaskLifeAndItsRefusals) {
  NEEDS(Area::local_tasks);
  load();
  ASSERT_EQ(api_->kom_set_task_state_changed_callback(on_task_state), 0);
  const std::string url = "http://127.0.0.1/files/a.bin";
  // The explicit length of 12 keeps the zero byte in the middle (6 + 1 + 5). User data is bytes
  // and not text, so a service that used strlen would return only "cookie".
  const std::string user = std::string("cookie\0thumb", 12);
  t_kom_create_task c{};
  c._type = KOM_TASK_TYPE_URL;
  c._name = "a.bin";
  c._name_len = 5;
  c._url = url.c_str();
  c._url_len = static_cast<u32>(url.size());
  c._file_size = 1000;
  c._user_data = user.data();
  c._user_data_len = static_cast<u32>(user.size());
  u32 id = 0;
  ASSERT_EQ(api_->kom_create_task(&c, &id), 0);
  ASSERT_NE(id, 0u);
  settle();
  // The whole list is compared, so a second report for the same creation would fail too.
  EXPECT_EQ(states(), (std::vector<std::pair<u32, u32>>{{id, KOM_TASK_WAITING}}));

  // Starts at 0 so that the id found in it below must have been written by the refused call.
  u32 again = 0;
  EXPECT_EQ(api_->kom_create_task(&c, &again), KOM_ERR_TASK_EXIST);
  EXPECT_EQ(again, id) << "the existing task's id comes back";
  const std::string other = "http://127.0.0.1/other/a.bin";
  // The same name under a new URL: this is a clash of files, told apart from the same task created
  // twice.
  t_kom_create_task clash = c;
  clash._url = other.c_str();
  clash._url_len = static_cast<u32>(other.size());
  EXPECT_EQ(api_->kom_create_task(&clash, &again), KOM_ERR_FILE_NAME_CLASH);
  // The URL still ends in a.bin, yet no name is taken from it: a task without a name is refused.
  t_kom_create_task nameless = clash;
  nameless._name = nullptr;
  nameless._name_len = 0;
  EXPECT_EQ(api_->kom_create_task(&nameless, &again), KOM_ERR_BAD_NAME);
  EXPECT_EQ(api_->kom_create_task(nullptr, &again), KOM_ERR_INVALID_ARGUMENT);

  t_kom_task_info info{};
  ASSERT_EQ(api_->kom_get_task_info(id, &info), 0);
  EXPECT_STREQ(info._file_name, "a.bin");
  EXPECT_EQ(info._file_size, 1000u);
  u32 length = 0;
  // No buffer and a length of 0 ask for the size: the call is refused, but length comes back as
  // 12.
  EXPECT_EQ(api_->kom_get_task_user_data(id, nullptr, &length), KOM_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, user.size());
  char small[4];
  length = sizeof small;
  EXPECT_EQ(api_->kom_get_task_user_data(id, small, &length), KOM_ERR_BUFFER_TOO_SMALL);
  char data[64];
  length = sizeof data;
  ASSERT_EQ(api_->kom_get_task_user_data(id, data, &length), 0);
  // Built with the length, since a comparison of C strings would stop at the zero byte.
  EXPECT_EQ(std::string(data, length), user);

  EXPECT_EQ(api_->kom_resume_task(id), KOM_ERR_BAD_TASK_STATE) << "a waiting task";
  ASSERT_EQ(api_->kom_pause_task(id), 0);
  u32 ids[4];
  // Goes in as the room in ids and comes back as the number found.
  u32 count = 4;
  ASSERT_EQ(api_->kom_get_local_task_id_by_state(KOM_TASK_PAUSED, ids, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], id);
  // The paused task still counts, and with its full size of 1000.
  EXPECT_EQ(api_->kom_get_all_task_need_space(), 1000u);
  ASSERT_EQ(api_->kom_resume_task(id), 0);
  settle();
  // Only the last report is checked, as the pause before it may have reported a state too. A
  // resumed task goes back to waiting.
  EXPECT_EQ(states().back(), (std::pair<u32, u32>{id, KOM_TASK_WAITING}));
  EXPECT_EQ(api_->kom_get_task_tcid(id), nullptr) << "a URL task has no content id yet";
  ASSERT_EQ(api_->kom_destroy_task(id, 1), 0);
  EXPECT_EQ(api_->kom_get_task_info(id, &info), KOM_ERR_NO_SUCH_TASK);
  EXPECT_EQ(api_->kom_pause_task(id), KOM_ERR_NO_SUCH_TASK);
  // Id 0 is refused as an argument, unlike an id that was valid until its task was destroyed.
  EXPECT_EQ(api_->kom_pause_task(0), KOM_ERR_INVALID_ARGUMENT);
}

TEST_P(KomContract, APostedCallInsideACallbackIsRefusedAndSettingsWork) {
  NEEDS(Area::local_tasks);
  load();
  ASSERT_EQ(api_->kom_set_task_state_changed_callback(on_task_state), 0);
  {
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.api = api_.get();
    // Both start values differ from the results expected below, so a callback that did not run
    // cannot pass for one that did.
    g_seen.posted_inside = 0;
    g_seen.settings_inside = -1;
  }
  t_kom_create_task c{};
  c._name = "b.bin";
  c._name_len = 5;
  c._url = "http://127.0.0.1/files/b.bin";
  c._url_len = 28;
  u32 id = 0;
  ASSERT_EQ(api_->kom_create_task(&c, &id), 0);
  settle();
  // Taken only after settle(), which waits for callbacks that need this same lock; the other way
  // round the two would block each other.
  std::lock_guard<std::mutex> g(g_seen.lock);
  ASSERT_FALSE(g_seen.states.empty());
  // The pause is refused at once inside the callback, while the settings call next to it goes
  // through.
  EXPECT_EQ(g_seen.posted_inside, KOM_ERR_BUSY);
  EXPECT_EQ(g_seen.settings_inside, 0);
  g_seen.api = nullptr;
}

// ---- trees ----

TEST_P(KomContract, TreesKeepOrderRefuseCyclesAndMatchWholeData) {
  NEEDS(Area::trees);
  load();
  s32 tree = 0;
  ASSERT_EQ(api_->kom_open_tree("history.tree", 1, &tree), 0);
  // Tree ids are negative. Callers must not take a value below zero for an error; the return code
  // alone tells.
  ASSERT_LT(tree, 0);
  // Opening a tree that is already open gives the same id and not a second tree.
  s32 same = 0;
  ASSERT_EQ(api_->kom_open_tree("history.tree", 1, &same), 0);
  EXPECT_EQ(same, tree);
  // The tree's id read as unsigned is also the id of its root node; an id of -1 would give
  // 4294967295.
  const u32 root = static_cast<u32>(tree);
  const std::string long_url = "http://127.0.0.1/a/b.html";
  const std::string prefix = "http://127.0.0.1/a";
  u32 a = 0, b = 0, c = 0, child = 0;
  ASSERT_EQ(api_->kom_create_node(tree, root, "a", 1, long_url.data(),
                                  static_cast<u32>(long_url.size()), &a), 0);
  ASSERT_EQ(api_->kom_create_node(tree, root, "b", 1, nullptr, 0, &b), 0);
  ASSERT_EQ(api_->kom_create_node(tree, root, "c", 1, prefix.data(),
                                  static_cast<u32>(prefix.size()), &c), 0);
  ASSERT_EQ(api_->kom_create_node(tree, a, "a1", 2, nullptr, 0, &child), 0);
  u32 ids[8];
  u32 count = 8;
  ASSERT_EQ(api_->kom_get_node_children(tree, root, ids, &count), 0);
  EXPECT_EQ(std::vector<u32>(ids, ids + count), (std::vector<u32>{a, b, c}));
  // Room for two of the three children: the call is refused and count becomes 3, the room needed.
  // As count is overwritten by each call, it is set again before the next.
  count = 2;
  EXPECT_EQ(api_->kom_get_node_children(tree, root, ids, &count), KOM_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  count = 8;
  ASSERT_EQ(api_->kom_get_node_children(tree, b, ids, &count), 0);
  // A node without children is a success with a count of 0.
  EXPECT_EQ(count, 0u);

  // The child lies below a, so making it the parent of a would close a loop.
  EXPECT_EQ(api_->kom_set_node_parent(tree, a, child), fakekom::kErrBadParent);
  EXPECT_EQ(api_->kom_find_first_node_by_data(tree, root, prefix.data(),
                                              static_cast<u32>(prefix.size())),
            c)
      << "the longer URL stored first does not match by its prefix";
  EXPECT_EQ(api_->kom_find_first_node_by_name(tree, root, "b", 1), b);
  // The find calls return a node id and not an error code, so 0 means no match.
  EXPECT_EQ(api_->kom_find_first_node_by_name(tree, root, "z", 1), 0u);
  // -1 moves the node to the front and not up by one place: a, b, c becomes c, a, b, where a
  // single step would give a, c, b.
  ASSERT_EQ(api_->kom_node_move_up(tree, c, -1), 0);
  count = 8;
  ASSERT_EQ(api_->kom_get_node_children(tree, root, ids, &count), 0);
  EXPECT_EQ(std::vector<u32>(ids, ids + count), (std::vector<u32>{c, a, b}));
  // A moved node joins at the end of its new parent's children, here after the existing child.
  ASSERT_EQ(api_->kom_set_node_parent(tree, b, a), 0);
  count = 8;
  ASSERT_EQ(api_->kom_get_node_children(tree, a, ids, &count), 0);
  EXPECT_EQ(std::vector<u32>(ids, ids + count), (std::vector<u32>{child, b}));

  char data[8];
  u32 length = sizeof data;
  EXPECT_EQ(api_->kom_get_node_data(tree, a, data, &length), KOM_ERR_BUFFER_TOO_SMALL);
  // The data has 25 bytes and the buffer 8: the refusal reports the full length.
  EXPECT_EQ(length, long_url.size());
  ASSERT_NE(api_->kom_get_node_name(tree, child), nullptr);
  EXPECT_STREQ(api_->kom_get_node_name(tree, child), "a1");
  // Takes the whole subtree along, so ids of nodes below it must not be used afterwards.
  ASSERT_EQ(api_->kom_delete_node(tree, a), 0);
  EXPECT_EQ(api_->kom_delete_node(tree, child), fakekom::kErrNoSuchNode) << "went with its parent";
  EXPECT_EQ(api_->kom_delete_node(tree, root), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_create_node(tree - 5, root, "x", 1, nullptr, 0, &a), fakekom::kErrNoSuchTree);
  // The tree exists but no node has this id, so the parent is reported and not the tree.
  EXPECT_EQ(api_->kom_create_node(tree, 12345, "x", 1, nullptr, 0, &a), fakekom::kErrBadParent);
  EXPECT_EQ(api_->kom_open_tree("", 1, &same), KOM_ERR_INVALID_ARGUMENT);
  // Takes the name and not the id, and works although the tree was opened above and not closed.
  EXPECT_EQ(api_->kom_destroy_tree("history.tree"), 0);
}

// ---- links ----

TEST_P(KomContract, LinksOnTheCallerThread) {
  NEEDS(Area::links);
  load();
  const struct {
    const char* url;
    // Passed in as the size of the name buffer.
    u32 room;
    int answer;
    const char* name;  // or the length needed
    // What comes back depends on the outcome: 13 is the length of "movie one.mkv" without its
    // terminator, 10 is the room "movie.mkv" needs with it (9 + 1), and 64 is the given room, left
    // as it was when the URL holds no name.
    u32 length;
  } cases[] = {
      {"http://127.0.0.1/dir/movie%20one.mkv?x=1", 64, 0, "movie one.mkv", 13},
      {"http://127.0.0.1/dir/movie.mkv", 4, KOM_ERR_BUFFER_TOO_SMALL, nullptr, 10},
      {"http://127.0.0.1/", 64, KOM_ERR_BAD_NAME, nullptr, 64},
      {"ed2k://|file|song.mp3|1024|0123456789ABCDEF0123456789ABCDEF|/", 64, 0, "song.mp3", 8},
  };
  for (const auto& c : cases) {
    char name[64] = "";
    u32 length = c.room;
    EXPECT_EQ(api_->kom_get_file_name_and_size_from_url(c.url, static_cast<u32>(std::strlen(c.url)),
                                                        name, &length, nullptr),
              c.answer)
        << c.url;
    EXPECT_EQ(length, c.length) << c.url;
    if (c.name) {
      EXPECT_STREQ(name, c.name) << c.url;
    }
  }
  // Starts at 1 so that the 0 below shows it was written by a failing call. Name and length may be
  // null when only the size is asked for, which a plain http link does not carry.
  u64 size = 1;
  EXPECT_EQ(api_->kom_get_file_name_and_size_from_url("http://127.0.0.1/a.zip", 22, nullptr,
                                                      nullptr, &size),
            KOM_ERR_NO_SIZE);
  EXPECT_EQ(size, 0u);
  t_kom_magnet_info magnet{};
  EXPECT_EQ(api_->kom_parse_magnet_url("", &magnet), KOM_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(api_->kom_parse_magnet_url(
                "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a+b&xl=99",
                &magnet),
            0);
  EXPECT_STREQ(magnet._name, "a b");
  EXPECT_EQ(magnet._file_size, 99u);
  // The 40 hex digits make 20 bytes, so index 19 is the last one, read from the final digits "67".
  EXPECT_EQ(magnet._info_hash[19], 0x67);
  t_kom_ed2k_url_info ed2k{};
  // The link is complete, but this call needs the network, whereas the name of such a link was
  // read above without it.
  EXPECT_EQ(api_->kom_extract_ed2k_url("ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDEF|/", &ed2k),
            KOM_ERR_NETWORK_DOWN);
  EXPECT_EQ(api_->kom_nubisk_is_url_downloadable("http://a.b"), 0);
  t_kom_seed_info* seed = nullptr;
  EXPECT_EQ(api_->kom_get_torrent_seed_info("/no/such.torrent", 5, &seed), KOM_ERR_INVALID_ARGUMENT);
}

// ---- member, cloud and HTTP before a login ----

TEST_P(KomContract, MemberAndCloudRefuseBeforeALogin) {
  NEEDS(Area::member);
  NEEDS(Area::cloud);
  load();
  tagKOM_MEMBER_INFO member{};
  EXPECT_EQ(api_->kom_member_get_info(&member), fakekom::kErrMemberState);
  EXPECT_EQ(api_->kom_member_logout(), fakekom::kErrMemberState);
  EXPECT_EQ(api_->kom_member_login(nullptr, "x"), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_member_set_callback_func(nullptr), KOM_ERR_INVALID_ARGUMENT);
  t_enb_task_list_req list{};
  u32 action = 0;
  EXPECT_EQ(api_->kom_nubisk_get_task_list(&list, &action), -1) << "nobody is logged in";
  EXPECT_EQ(api_->kom_nubisk_set_user_info(0, "a", nullptr, 0, "s"), KOM_ERR_INVALID_ARGUMENT);
  t_enb_create_task_req create{};
  // Arguments are checked before the login: this empty request is refused as invalid, while the
  // empty list request above passes that check and gets -1.
  EXPECT_EQ(api_->kom_nubisk_create_task(&create, &action), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_nubisk_set_jumpkey("k", 0), KOM_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(api_->kom_nubisk_get_downloadable_url_ids("http://127.0.0.1/never.html", nullptr, &action),
            KOM_ERR_BAD_URL);
  t_enb_eigenvalue_key key{};
  // Starts at 5 so that the 0 below shows the failing call cleared it.
  u64 task = 5;
  EXPECT_EQ(api_->kom_nubisk_get_task_id_by_eigenvalue(&key, &task), KOM_ERR_NO_EIGENVALUE);
  EXPECT_EQ(task, 0u);
}

TEST_P(KomContract, HttpRefusesShortUrlsAndADownNetwork) {
  NEEDS(Area::http);
  load();
  t_kom_http_get_para get{};
  get._url = "http://a";
  get._url_len = 8;
  get._callback = [](t_ko_http_event*) -> s32 { return 0; };
  u32 handle = 0;
  // The callback and the length are right, so the refusal is for the URL being too short.
  EXPECT_EQ(api_->kom_http_get(&get, &handle), KOM_ERR_INVALID_ARGUMENT);
  get._url = "http://127.0.0.1/x";
  get._url_len = 18;
  EXPECT_EQ(api_->kom_http_get(&get, &handle), -1) << "the network is down";
  // The URL is the one that just got -1, so the missing callback is noticed before the network is.
  get._callback = nullptr;
  EXPECT_EQ(api_->kom_http_get(&get, &handle), KOM_ERR_INVALID_ARGUMENT);
  // Lengths of 35 and 1024 are refused at the two ends, and the report of 52 characters below is
  // accepted.
  const std::string short_report(35, 'r');
  EXPECT_EQ(api_->kom_http_report(short_report.c_str(), 35), KOM_ERR_INVALID_ARGUMENT);
  const std::string long_report(1024, 'r');
  EXPECT_EQ(api_->kom_http_report(long_report.c_str(), 1024), KOM_ERR_INVALID_ARGUMENT);
  const std::string report = "u=launch&u1=ABCDEF012345003V&u2=1.0.0.1&u3=811597825";
  // Answers 0 although kom_http_get has just failed without a network, so success here does not
  // mean that the report was delivered.
  EXPECT_EQ(api_->kom_http_report(report.c_str(), static_cast<u32>(report.size())), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, KomContract, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           // Becomes the end of the test's name, as in
                           // Backends/KomContract.LinksOnTheCallerThread/fake. GoogleTest wants
                           // these names unique and made of letters, digits or underscores, which
                           // binds the names given in backends().
                           return std::string(info.param.name);
                         });

}  // namespace
