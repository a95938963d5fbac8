// The protected credential store of the stand-in platform: one entry {account, password} for
// the automatic login, never in a settings file and never in plain text on disk.
//
// On Linux the entry is a key of type "user" in the kernel keyring, reached through the raw
// add_key and keyctl system calls (no library): in the user's persistent keyring
// (KEYCTL_GET_PERSISTENT), else in the user keyring. Its description is made from the
// application's data directory, so two data directories keep two entries. The payload holds
// both texts, each after its length in one byte; each text is at most 63 bytes. Where the kernel
// refuses the calls (some container sandboxes do) the store is unavailable: set and remove answer
// that, get answers it with empty texts; nothing is remembered and nothing is written anywhere.
// A reboot, or three days without a start (the persistent keyring's expiry), forgets the entry.
//
// The password never reaches a log, a dump or an error text; every copy this module makes is
// wiped before it is released.
//
// Threads: any thread, one call at a time per store.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ui {

enum class CredentialStatus {
  kOk = 0,
  kUnavailable,  // the kernel refuses the keyring calls
  kNotFound,     // no entry stored (get)
  kTooLong,      // a text of more than 63 bytes (set)
};
// "ok", "unavailable", "not found", "too long".
const char* credentialStatusText(CredentialStatus s);

// A credential whose texts are wiped when it goes.
struct Credential {
  std::string account;
  std::string password;
  Credential() = default;
  Credential(std::string a, std::string p) : account(std::move(a)), password(std::move(p)) {}
  Credential(const Credential&) = default;
  Credential& operator=(const Credential&) = default;
  ~Credential() { wipe(); }
  void wipe();
};

inline constexpr size_t kCredentialTextLimit = 63;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Empty texts with any status but kOk.
  virtual CredentialStatus get(Credential* out) = 0;
  virtual CredentialStatus set(const Credential& c) = 0;
  // Removing a missing entry succeeds.
  virtual CredentialStatus remove() = 0;

  // The kernel keyring entry under `description`.
  static std::unique_ptr<CredentialStore> keyring(const std::string& description);
  // The description of the application's entry: "nubisk:credentials:" + data directory.
  static std::string descriptionFor(const std::string& data_directory);
  // An entry in memory (unit tests of the callers).
  static std::unique_ptr<CredentialStore> memory();

  // Seam: replaces the raw system call (number, then its arguments); an empty function
  // restores syscall(2). Tests make the kernel refuse with it.
  using SyscallFn = std::function<long(long number, long a1, long a2, long a3, long a4, long a5)>;
  static void setSyscallSeam(SyscallFn fn);
  // Whether the kernel takes keyring calls here; errno_text gets the reason when it does not.
  static bool keyringAvailable(std::string* errno_text);
};

}  // namespace ui
