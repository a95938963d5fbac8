// The FTP pipe's readings of what a server says (reply lines, the 227 address, SIZE and the
// 150's byte count) and of the URLs it accepts.
#include <gtest/gtest.h>

#include <string>

#include "common/ob_settings.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "nb_engine.h"

namespace {

TEST(FtpParse, ReplyLines) {
  struct Case {
    const char* line;
    u32 code;
    const char* text;
  } const cases[] = {
      {"220 ready", 220, "ready"},
      {"226", 226, ""},
      {"211-Features:", 0, nullptr},   // the first line of a multi-line reply
      {" REST STREAM", 0, nullptr},    // a continuation
      {"21 short", 0, nullptr},
      {"2a0 letters", 0, nullptr},
      {"2200 four digits", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const char* text = nullptr;
    u32 len = 0;
    EXPECT_EQ(ftp_parse_line(c.line, (u32)strlen(c.line), &text, &len), c.code);
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(text, len), c.text);
    }
  }
}

TEST(FtpParse, PassiveAddresses) {
  struct Case {
    const char* text;
    int ret;
    const char* host;
    u16 port;
  } const cases[] = {
      {"Entering Passive Mode (127,0,0,1,195,80).", 0, "127.0.0.1", 195 * 256 + 80},
      {"=(10, 1, 2, 3, 0, 21)", 0, "10.1.2.3", 21},
      {"Entering Passive Mode (127,0,0,1,256,1)", FTP_ERR_BAD_PASV, nullptr, 0},
      {"(127,0,0,1,1,300)", FTP_ERR_BAD_PASV, nullptr, 0},
      {"(127,0,0,1,1)", FTP_ERR_BAD_PASV, nullptr, 0},
      {"(127,0,0,1,1,2,3)", FTP_ERR_BAD_PASV, nullptr, 0},
      {"(127,0,0,1,a,2)", FTP_ERR_BAD_PASV, nullptr, 0},
      {"(127,0,0,1,99999999999999999999999,2)", FTP_ERR_BAD_PASV, nullptr, 0},
      {"(1270,0,0,1,1,2)", FTP_ERR_PASV_FIELD, nullptr, 0},
      {"no parentheses 127,0,0,1,1,2", FTP_ERR_BAD_PASV, nullptr, 0},
      {"(127,0,0,1,1,2", FTP_ERR_BAD_PASV, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char host[128] = {};
    u16 port = 0;
    EXPECT_EQ(ftp_parse_pasv(c.text, (u32)strlen(c.text), host, sizeof host, &port), c.ret);
    if (c.ret == 0) {
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(FtpParse, SizesThatFitAndThoseThatDoNot) {
  struct Case {
    const char* text;
    int ret;
    u64 size;
  } const cases[] = {
      {"1048576", 0, 1048576},
      {"  42  ", 0, 42},
      {"18446744073709551615", 0, 18446744073709551615ull},
      {"18446744073709551616", FTP_ERR_BAD_SIZE, 0},  // 2^64
      {"111111111111111111111", FTP_ERR_BAD_SIZE, 0}, // 21 digits
      {"12a", FTP_ERR_BAD_SIZE, 0},
      {"-1", FTP_ERR_BAD_SIZE, 0},
      {"", FTP_ERR_BAD_SIZE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u64 size = 7;
    EXPECT_EQ(ftp_parse_size(c.text, (u32)strlen(c.text), &size), c.ret);
    if (c.ret == 0) {
      EXPECT_EQ(size, c.size);
    }
  }
  struct Transfer {
    const char* text;
    int ret;
    u64 size;
  } const transfers[] = {
      {"Opening BINARY mode data connection for a.bin (300000 bytes).", 1, 300000},
      {"Opening BINARY mode data connection for a.bin.", 0, 0},
      {"Opening (18446744073709551616 bytes)", FTP_ERR_WRONG_SIZE, 0},
      {"Opening (111111111111111111111 bytes)", FTP_ERR_WRONG_SIZE, 0},
      {"Opening (12bytes)", FTP_ERR_WRONG_SIZE, 0},
      {"Opening (bytes)", FTP_ERR_WRONG_SIZE, 0},
      {"Opening (12 bytes", FTP_ERR_WRONG_SIZE, 0},
  };
  for (const Transfer& t : transfers) {
    SCOPED_TRACE(t.text);
    u64 size = 0;
    EXPECT_EQ(ftp_parse_150_size(t.text, (u32)strlen(t.text), &size), t.ret);
    if (t.ret == 1) {
      EXPECT_EQ(size, t.size);
    }
  }
}

TEST(FtpPipe, BufferRetriesFollowTheSpeed) {
  const std::pair<u32, u32> cases[] = {{200000, 50}, {100001, 50}, {100000, 100}, {60000, 100},
                                       {50000, 200}, {20001, 200}, {20000, 300}, {0, 300}};
  for (const auto& [speed, ms] : cases) EXPECT_EQ(ftp_pipe_buffer_retry_ms(speed), ms) << speed;
}

TEST(FtpResource, OnlyUrlsThatNameAFileWithoutCommandsInThem) {
  nbtest::EngineHarness engine({nbtest::base_modules(),
                                {"ftp", [] { return init_ftp_pipe_module(); },
                                 [] { uninit_ftp_pipe_module(); }}});
  ASSERT_EQ(engine.up(), 0);
  struct Case {
    const char* url;
    int ret;
  } const cases[] = {
      {"ftp://127.0.0.1/pub/a.bin", 0},
      {"ftp://alice:s3cret@127.0.0.1:2121/a.bin", 0},
      {"http://127.0.0.1/a.bin", FTP_ERR_BAD_URL},
      {"ftp://127.0.0.1/pub/", FTP_ERR_BAD_URL},
      {"ftp://127.0.0.1/a.bin?x=1", FTP_ERR_BAD_URL},
      // A decoded line break would end USER or PASS early and add a command.
      {"ftp://alice:s3cret%0d%0aDELE%20x@127.0.0.1/a.bin", FTP_ERR_BAD_URL},
      {"ftp://al%0aice@127.0.0.1/a.bin", FTP_ERR_BAD_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ftp_resource* res = nullptr;
    EXPECT_EQ(ftp_resource_create(c.url, (u32)strlen(c.url), 1, &res), c.ret);
    if (res != nullptr) {
      EXPECT_EQ(res->_base._resource_type, (u32)FTP_RESOURCE);
      EXPECT_EQ(res->_base._level, (u32)RESOURCE_MAX_LEVEL);
      char name[64];
      EXPECT_EQ(ftp_resource_get_file_name(res, name, sizeof name, 0), 1);
      EXPECT_STREQ(name, "a.bin");
      EXPECT_EQ(ftp_resource_destroy(&res), 0);
      EXPECT_EQ(res, nullptr);
    }
  }
}

}  // namespace
