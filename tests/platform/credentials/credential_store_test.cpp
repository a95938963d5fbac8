// The credential store: the kernel keyring round trip, the unavailable store and the password's
// absence from logs and files.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_test_support.h"
#include "platform/credentials/credential_store.h"
#include "platform/ui/text_field.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_log.h"

namespace {

// Exercises the credential store three ways: against the kernel keyring, against a system call
// that refuses, and in memory. The keyring test writes, replaces, reads back from a forked child
// and removes one entry, and skips itself where the keyring can't be used. The refusal test swaps
// in a failing system call and a log sink, both static settings that it puts back before it ends,
// then looks for the password in the log, the data directory and a UI dump. The process id in the
// description keeps entries of test processes running side by side apart.
std::string uniqueDescription(const char* what) {
  return "nubisk:test:" + std::string(what) + ":" + std::to_string(getpid());
}

TEST(CredentialKeyring, SetGetReplaceRemoveAndAChildReadsIt) {
  std::string why;
  if (!ui::CredentialStore::keyringAvailable(&why)) GTEST_SKIP() << "kernel keyring unavailable: " << why;
  std::string desc = uniqueDescription("roundtrip");
  auto store = ui::CredentialStore::keyring(desc);
  ui::Credential got;
  // The availability check may pass and the write still be refused, so the first write can skip
  // the test as well.
  if (store->set({"13800138000", "secret-1"}) == ui::CredentialStatus::kUnavailable)
    GTEST_SKIP() << "kernel keyring unavailable: add_key refused";
  ASSERT_EQ(store->get(&got), ui::CredentialStatus::kOk);
  EXPECT_EQ(got.account, "13800138000");
  EXPECT_EQ(got.password, "secret-1");
  ASSERT_EQ(store->set({"user@mail.test", "second"}), ui::CredentialStatus::kOk);
  ASSERT_EQ(store->get(&got), ui::CredentialStatus::kOk);
  EXPECT_EQ(got.account, "user@mail.test");
  EXPECT_EQ(got.password, "second");
  // The child opens its own store from desc, built before the fork. Calling uniqueDescription() in
  // the child would put the child's pid in the name and miss the entry.
  pid_t child = fork();
  if (child == 0) {
    ui::Credential c;
    auto s = ui::CredentialStore::keyring(desc);
    bool ok = s->get(&c) == ui::CredentialStatus::kOk && c.account == "user@mail.test" && c.password == "second";
    // _exit skips the exit handlers and the stdio buffers copied from the parent. The exit code
    // carries the result, because a failed expectation in the child wouldn't reach the parent's
    // test report.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child process reads the entry";
  EXPECT_EQ(store->remove(), ui::CredentialStatus::kOk);
  // got still holds "second" from the earlier read, so the next check proves that a failed get
  // empties both fields.
  EXPECT_EQ(store->get(&got), ui::CredentialStatus::kNotFound);
  EXPECT_TRUE(got.account.empty() && got.password.empty());
  EXPECT_EQ(store->remove(), ui::CredentialStatus::kOk) << "removing a missing entry succeeds";
  // The account limit lies between 63 and 64 characters: 64 is refused even with a one-letter
  // password, and 63 fits together with a password of 63.
  EXPECT_EQ(store->set({std::string(64, 'a'), "p"}), ui::CredentialStatus::kTooLong);
  EXPECT_EQ(store->set({std::string(63, 'a'), std::string(63, 'p')}), ui::CredentialStatus::kOk);
  EXPECT_EQ(store->remove(), ui::CredentialStatus::kOk);
}

TEST(CredentialKeyring, UnavailableWhenTheKernelRefuses) {
  nbtest::TempDir data;
  std::vector<std::string> logged;
  ui::setLogSink([&](const std::string& l) { logged.push_back(l); });
  // Answers as a kernel without the call does: -1 with errno set to ENOSYS. It stays in force
  // until the seam is set to nullptr, so the checks in between use EXPECT, which doesn't leave the
  // test early.
  ui::CredentialStore::setSyscallSeam([](long, long, long, long, long, long) -> long {
    errno = ENOSYS;
    return -1;
  });
  auto store = ui::CredentialStore::keyring(ui::CredentialStore::descriptionFor(data.path()));
  const std::string password = "never-anywhere-7";
  EXPECT_EQ(store->set({"acct", password}), ui::CredentialStatus::kUnavailable);
  // Starts from non-empty fields; otherwise the two empty checks would pass even if get left its
  // output alone.
  ui::Credential got{"stale", "stale"};
  EXPECT_EQ(store->get(&got), ui::CredentialStatus::kUnavailable);
  EXPECT_TRUE(got.account.empty());
  EXPECT_TRUE(got.password.empty());
  EXPECT_EQ(store->remove(), ui::CredentialStatus::kUnavailable);
  std::string why;
  EXPECT_FALSE(ui::CredentialStore::keyringAvailable(&why));
  EXPECT_FALSE(why.empty());
  ui::CredentialStore::setSyscallSeam(nullptr);
  ui::setLogSink(nullptr);
  // find prints one line per file and wc counts them, so an empty tree gives "0" and a newline.
  EXPECT_EQ(nbtest::run_command("find '" + data.path() + "' -type f | wc -l"), "0\n") << "no file appears";
  for (const auto& l : logged) EXPECT_EQ(l.find(password), std::string::npos);
  // A password field shows in a dump as stars.
  ui::TextField field(ui::Rect(0, 0, 280, 31));
  field.setSecureTextEntry(true);
  field.setText(password);
  std::string dump = ui::Driver::dump(field);
  EXPECT_EQ(dump.find(password), std::string::npos);
  // The password has 16 characters, so the dump must hold a run of 16 stars.
  EXPECT_NE(dump.find(std::string(password.size(), '*')), std::string::npos);
  EXPECT_STREQ(ui::credentialStatusText(ui::CredentialStatus::kUnavailable), "unavailable");
}

TEST(CredentialMemory, KeepsOneEntry) {
  auto m = ui::CredentialStore::memory();
  ui::Credential c;
  EXPECT_EQ(m->get(&c), ui::CredentialStatus::kNotFound);
  EXPECT_EQ(m->set({"a", "b"}), ui::CredentialStatus::kOk);
  EXPECT_EQ(m->get(&c), ui::CredentialStatus::kOk);
  EXPECT_EQ(c.password, "b");
  // wipe() empties the caller's own struct; the entry is taken out of the store by remove().
  c.wipe();
  EXPECT_TRUE(c.password.empty());
  EXPECT_EQ(m->remove(), ui::CredentialStatus::kOk);
  EXPECT_EQ(m->get(&c), ui::CredentialStatus::kNotFound);
}

}  // namespace
