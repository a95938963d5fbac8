// eD2k tags and tag lists: each type read, the writable ones written back, the refusals, list
// order, duplicates and counts; the pools hand back everything they gave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../engine_test_env.h"
#include "common/container_define.h"
#include "emule/emule_utility/emule_memory_slab.h"
#include "emule/emule_utility/emule_tag.h"

namespace {

std::string hdr(u8 type, const std::string& name) {
  std::string s(1, static_cast<char>(type));
  s += static_cast<char>(name.size() & 0xFF);
  s += static_cast<char>(name.size() >> 8);
  return s + name;
}

std::string le(u64 v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

class EmuleTag : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(emule_init_memory_slab(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(emule_memory_slab_items_out(), 0) << "every record went back to its pool";
    emule_uninit_memory_slab();
    EngineTest::TearDown();
  }
  // Reads one tag from the bytes; the code, and the bytes left unread.
  int read(const std::string& bytes, emule_tag** tag, s32* left) {
    buffer_ = bytes;
    char* cursor = buffer_.data();
    *left = static_cast<s32>(buffer_.size());
    return emule_tag_from_buffer(tag, &cursor, left);
  }
  std::string buffer_;
};

TEST_F(EmuleTag, EachTypeReadsAndTheRefusalsFreeTheRecord) {
  const std::string hash = "0123456789abcdef";
  const struct {
    const char* name;
    std::string bytes;
    int result;
    u64 number;        // for the number types
    std::string text;  // for the buffer types
  } cases[] = {
      {"hash", hdr(1, "\x01") + hash, 0, 0, hash},
      {"string", hdr(2, "\x01") + le(3, 2) + "abc", 0, 0, "abc"},
      {"u32", hdr(3, "\x0f") + le(0xDEADBEEF, 4), 0, 0xDEADBEEF, ""},
      {"float bits", hdr(4, "\x11") + le(0x3F800000, 4), 0, 0x3F800000, ""},
      {"bool", hdr(5, "\x12") + "\x01", 0, 1, ""},
      {"u16", hdr(8, "\x13") + le(4662, 2), 0, 4662, ""},
      {"u8", hdr(9, "port") + "\x07", 0, 7, ""},
      {"u64", hdr(11, "\x3a") + le(1ull << 40, 8), 0, 1ull << 40, ""},
      {"type 17", hdr(17, "\x01") + "x", 0, 0, "x"},
      {"type 38", hdr(38, "\x01") + std::string(22, 'y'), 0, 0, std::string(22, 'y')},
      {"five-byte name", hdr(9, "abcde") + "\x01", 0, 1, ""},
      {"six-byte name", hdr(9, "abcdef") + "\x01", -1, 0, ""},
      {"type 6", hdr(6, "\x01") + "\x01", -1, 0, ""},
      {"type 39", hdr(39, "\x01") + std::string(23, 'z'), -1, 0, ""},
      {"short string", hdr(2, "\x01") + le(5, 2) + "ab", OB_ERR_BUFFER_SHORT, 0, ""},
      {"short u64", hdr(11, "\x01") + le(1, 4), OB_ERR_BUFFER_SHORT, 0, ""},
      {"short name", hdr(9, "abc").substr(0, 4), OB_ERR_BUFFER_SHORT, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emule_tag* tag = nullptr;
    s32 left = 0;
    ASSERT_EQ(read(c.bytes, &tag, &left), c.result);
    if (c.result != 0) {
      EXPECT_EQ(tag, nullptr);
      continue;
    }
    EXPECT_EQ(left, 0);
    switch (tag->_type) {
      case 1: case 2: case 17: case 38:
        EXPECT_EQ(std::string(tag->_value._buffer), c.text);
        break;
      case 3: case 4: EXPECT_EQ(tag->_value._u32, c.number); break;
      case 5: case 9: EXPECT_EQ(tag->_value._u8, c.number); break;
      case 8: EXPECT_EQ(tag->_value._u16, c.number); break;
      case 11: EXPECT_EQ(tag->_value._u64, c.number); break;
    }
    emule_destroy_tag(tag);
  }
}

TEST_F(EmuleTag, WritableTypesRoundTripAndTheOthersRefuse) {
  emule_tag* tags[5] = {};
  ASSERT_EQ(emule_create_str_tag(&tags[0], "\x01", "name.avi"), 0);
  ASSERT_EQ(emule_create_u32_tag(&tags[1], "\x02", 123456789), 0);
  ASSERT_EQ(emule_create_u16_tag(&tags[2], "\x03", 4662), 0);
  ASSERT_EQ(emule_create_u8_tag(&tags[3], "\x04", 200), 0);
  ASSERT_EQ(emule_create_u64_tag(&tags[4], "size", 5ull << 32), 0);
  for (emule_tag* t : tags) {
    std::string out(emule_tag_size(t), '\0');
    char* cursor = out.data();
    s32 room = static_cast<s32>(out.size());
    ASSERT_EQ(emule_tag_to_buffer(t, &cursor, &room), 0) << int(t->_type);
    EXPECT_EQ(room, 0) << "the size is what is written";
    emule_tag* back = nullptr;
    s32 left = 0;
    ASSERT_EQ(read(out, &back, &left), 0);
    EXPECT_STREQ(back->_name, t->_name);
    EXPECT_EQ(back->_type, t->_type);
    if (t->_type == 2) {
      EXPECT_STREQ(back->_value._buffer, "name.avi");
    } else {
      EXPECT_EQ(back->_value._u64, t->_value._u64);
    }
    emule_destroy_tag(back);
    room = static_cast<s32>(out.size()) - 1;
    cursor = out.data();
    EXPECT_EQ(emule_tag_to_buffer(t, &cursor, &room), OB_ERR_BUFFER_SHORT);
    emule_destroy_tag(t);
  }
  emule_tag* tag = nullptr;
  EXPECT_EQ(emule_create_u8_tag(&tag, "sixsix", 1), -1);
  ASSERT_EQ(emule_create_str_tag(&tag, "\x01", ""), 0);
  char out[32];
  char* cursor = out;
  s32 room = sizeof out;
  EXPECT_EQ(emule_tag_to_buffer(tag, &cursor, &room), OB_ERR_INVALID_ARGUMENT) << "empty string";
  emule_destroy_tag(tag);
  s32 left = 0;
  ASSERT_EQ(read(hdr(1, "\x01") + "0123456789abcdef", &tag, &left), 0);
  cursor = out;
  room = sizeof out;
  EXPECT_EQ(emule_tag_to_buffer(tag, &cursor, &room), -1) << "a hash is not written";
  EXPECT_EQ(emule_tag_size(tag), 4u) << "the header only";
  emule_destroy_tag(tag);
}

TEST_F(EmuleTag, ListsOrderByNameKeepTheFirstDuplicateAndCountSigned) {
  const std::string b = hdr(9, "b") + "\x02";
  const std::string a = hdr(9, "a") + "\x01";
  const std::string a2 = hdr(9, "a") + "\x09";
  const struct {
    const char* name;
    std::string bytes;
    int result;
    std::vector<std::string> names;
  } cases[] = {
      {"two", le(2, 4) + b + a, 0, {"a", "b"}},
      {"duplicate last", le(3, 4) + a + b + a2, CONTAINER_ALREADY_EXIST, {"a", "b"}},
      {"duplicate not last", le(3, 4) + a + a2 + b, 0, {"a", "b"}},
      {"count 0", le(0, 4) + a, 0, {}},
      {"negative count", le(0xFFFFFFFF, 4) + a, 0, {}},
      {"no count", "", 0, {}},
      {"cut tag", le(2, 4) + a + b.substr(0, 3), OB_ERR_BUFFER_SHORT, {"a"}},
      {"type 17 then a hash", le(2, 4) + hdr(17, "n") + "x" + hdr(1, "h") + "0123456789abcdef", 0,
       {"h", "n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emule_tag_list list;
    ASSERT_EQ(emule_tag_list_init(&list), 0);
    std::string bytes = c.bytes;
    char* cursor = bytes.data();
    s32 left = static_cast<s32>(bytes.size());
    EXPECT_EQ(emule_tag_list_from_buffer(&list, &cursor, &left), c.result);
    std::vector<std::string> names;
    for (set_node* n = set_begin(&list._tags); n != set_end(&list._tags); n = successor(&list._tags, n))
      names.push_back(static_cast<emule_tag*>(n->_data)->_name);
    EXPECT_EQ(names, c.names);
    if (emule_tag* first = emule_tag_list_get(&list, "a")) {
      EXPECT_EQ(first->_value._u8, 1);
    }
    emule_tag_list_uninit(&list, 1);
  }

  emule_tag_list list;
  ASSERT_EQ(emule_tag_list_init(&list), 0);
  EXPECT_EQ(emule_tag_list_size(&list), 0u);
  emule_tag *x = nullptr, *y = nullptr, *dup = nullptr;
  ASSERT_EQ(emule_create_u32_tag(&x, "\x0f", 1), 0);
  ASSERT_EQ(emule_create_str_tag(&y, "\x01", "abc"), 0);
  ASSERT_EQ(emule_create_u8_tag(&dup, "\x01", 1), 0);
  ASSERT_EQ(emule_tag_list_add(&list, x), 0);
  ASSERT_EQ(emule_tag_list_add(&list, y), 0);
  EXPECT_EQ(emule_tag_list_add(&list, dup), CONTAINER_ALREADY_EXIST);
  emule_destroy_tag(dup);
  EXPECT_EQ(emule_tag_list_size(&list), 4u + 8u + 9u);
  const struct {
    u32 count_type;
    std::string head;
  } forms[] = {{0, std::string(1, '\x02')}, {1, le(2, 4)}, {2, ""}};
  for (const auto& f : forms) {
    emule_tag_list_set_count_type(&list, f.count_type);
    std::string out(64, '\0');
    char* cursor = out.data();
    s32 room = static_cast<s32>(out.size());
    ASSERT_EQ(emule_tag_list_to_buffer(&list, &cursor, &room), 0);
    out.resize(out.size() - static_cast<size_t>(room));
    EXPECT_EQ(out, f.head + hdr(2, "\x01") + le(3, 2) + "abc" + hdr(3, "\x0f") + le(1, 4))
        << "count type " << f.count_type << ": tags in name order";
  }
  emule_tag_list_uninit(&list, 1);
}

TEST_F(EmuleTag, PoolsGiveAndTakeBackEachKind) {
  void* records[10] = {};
  int (*gets[])(void**) = {emule_get_emule_server_slip, emule_get_emule_upload_req_slip,
                           emule_get_emule_socket_device_slip, emule_get_emule_tcp_device_slip,
                           emule_get_emule_udt_device_slip, emule_get_emule_udt_send_buffer_slip,
                           emule_get_emule_udt_recv_buffer_slip, emule_get_emule_udt_recv_queue_slip,
                           emule_get_emule_udt_send_queue_slip, emule_get_emule_udt_send_req_slip};
  int (*frees[])(void*) = {emule_free_emule_server_slip, emule_free_emule_upload_req_slip,
                           emule_free_emule_socket_device_slip, emule_free_emule_tcp_device_slip,
                           emule_free_emule_udt_device_slip, emule_free_emule_udt_send_buffer_slip,
                           emule_free_emule_udt_recv_buffer_slip, emule_free_emule_udt_recv_queue_slip,
                           emule_free_emule_udt_send_queue_slip, emule_free_emule_udt_send_req_slip};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(gets[i](&records[i]), 0) << i;
  char* udp = nullptr;
  ASSERT_EQ(emule_get_udp_buffer_slip(&udp), 0);
  udp[EMULE_UDP_BUFFER_SIZE - 1] = 1;
  EXPECT_EQ(emule_memory_slab_items_out(), 11);
  for (int i = 0; i < 10; ++i) frees[i](records[i]);
  emule_free_udp_buffer_slip(udp);
  EXPECT_EQ(emule_init_memory_slab(), 0) << "already made";
}

}  // namespace
