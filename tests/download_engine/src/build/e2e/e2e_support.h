// What the whole-engine tests share: random source files served by nginx on 127.0.0.1, the
// engine started through its API with the loopback address as the device's own, the task board
// polled like the service polls it, the independent resume-file reader, and nb_fetch processes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "build/engine_api.h"
#include "nb_nginx.h"
#include "nb_test_support.h"

namespace e2e {

// size bytes of pseudo-random data from seed.
std::string random_bytes(size_t size, unsigned seed);
// sha1sum's answer for the file ("" when it cannot be read).
std::string sha1sum(const std::string& path);
bool exists(const std::string& path);

// The SHA-1 of bytes (20 raw bytes).
std::string sha1_of(const char* data, size_t n);
// The ids the hub gives a file of 61,441 bytes to 128 MiB (blocks of 256 KiB), raw bytes: the CID
// over three 20 KiB parts, the block hashes and the GCID over them.
constexpr unsigned kHubBlockSize = 256u << 10;
struct HubIds {
  std::string cid, gcid, bcids;
};
HubIds hub_ids(const std::string& data);

// The engine up through its API: the platform layer with its urgent log in a private
// directory, the loopback interface as the device's address, the settings given, then ko_init.
class Engine {
 public:
  // real_hub: the hub queries go to the hubs the settings name (else they fail at once).
  explicit Engine(const std::vector<std::pair<std::string, std::string>>& settings = {},
                  bool real_hub = false);
  ~Engine();
  bool up() const { return up_; }

 private:
  nbtest::TempDir log_dir_;
  bool up_ = false;
};

// Polls the board every 100 ms until stop(info) holds or timeout_ms passes; the last record.
// false when the time ran out or the board answered an error other than 4107 (not yet there).
bool poll_board(u32 task_id, const std::function<bool(const t_ko_task_info&)>& stop,
                t_ko_task_info* last, int timeout_ms = 60000);
bool finished(const t_ko_task_info& info);  // state success or failed

// Creates a URL task (new or continued) with the given name in dir; the engine's answer.
int create_task(bool continued, const std::string& url, const std::string& dir,
                const std::string& name, u32* task_id, const std::string& cookie = "");

// The resume-file reader written from the file's layout (tests/support/resume_file_reader.py):
// its exit code and output for "check" (every listed range holds the source's bytes) or "dump"
// (JSON fields).
int bvcfg_check(const std::string& cfg, const std::string& bv, const std::string& source,
                std::string* output);
std::string bvcfg_dump(const std::string& cfg, int* status);
// The written byte ranges [start, end) that the reader finds in a resume file.
std::vector<std::pair<unsigned long long, unsigned long long>> bvcfg_ranges(const std::string& cfg);

// One GET from this thread (a marker in nginx's access log); the status line's code.
int http_get_status(int port, const std::string& path, const std::string& cookie = "");

// nb_fetch with its output in a file.
class Fetch {
 public:
  // Runs nb_fetch, or the program given.
  Fetch(const std::vector<std::string>& args, const std::string& output_path, const std::string& program = binary());
  ~Fetch();  // SIGKILL when still running
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;
  static std::string binary();
  void kill9();
  void stop();  // SIGSTOP: the program holds still (a kill9 still ends it)
  void interrupt();  // SIGINT, as a person's Ctrl-C
  // Waits up to timeout_ms; the exit code, -1 when killed by a signal, -2 on time-out.
  int wait(int timeout_ms);
  bool running();

 private:
  pid_t pid_ = -1;
  int status_ = -3;
};

}  // namespace e2e
