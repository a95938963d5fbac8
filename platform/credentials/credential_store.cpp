/*
 * Keeps one account and password pair, either in the kernel keyring or in process memory. A
 * keyring store holds only its description, so each get, set or remove picks the target keyring
 * again and goes to the kernel. Calls pass through sys, which uses the process-wide replacement
 * function when one is set, and failures are then sorted by errno into a status. Buffers that
 * carry the packed secret wipe themselves on every return path.
 */
#include "platform/credentials/credential_store.h"

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ui {

namespace {

// Guards g_seam, which all stores in the process share.
std::mutex g_seam_mu;
CredentialStore::SyscallFn g_seam;

// A replacement function must set errno when it returns a negative value, as syscall does, because
// the callers choose their status from it.
long sys(long number, long a1, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  CredentialStore::SyscallFn fn;
  {
    // The function is copied under the lock and called outside it. A replacement may therefore
    // call setSyscallSeam itself without deadlock, and the copy stays alive if another thread
    // swaps the seam during the call.
    std::lock_guard<std::mutex> lock(g_seam_mu);
    fn = g_seam;
  }
  if (fn) return fn(number, a1, a2, a3, a4, a5);
  return syscall(number, a1, a2, a3, a4, a5);
}

// Uses explicit_bzero because the compiler may drop a plain memset on memory that is about to be
// released. The wipe comes before clear, which sets the size to 0.
void wipeString(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// A buffer wiped at its end.
struct SecretBuffer {
  std::string bytes;
  ~SecretBuffer() { wipeString(bytes); }
};

// The keyring the entry lives in: the user's persistent one, else the user keyring.
long targetKeyring() {
  // The persistent keyring is linked into the process keyring, which gives this process possession
  // of it. Any failure here falls back to the user keyring and is not reported.
  long persistent = sys(SYS_keyctl, KEYCTL_GET_PERSISTENT, static_cast<long>(getuid()), KEY_SPEC_PROCESS_KEYRING);
  if (persistent >= 0) return persistent;
  return KEY_SPEC_USER_KEYRING;
}

// These errors mean that the call itself is not permitted or not supported, as opposed to a key
// that has gone.
bool refusedByKernel(int err) { return err == ENOSYS || err == EPERM || err == EACCES || err == EOPNOTSUPP; }

class KeyringStore : public CredentialStore {
 public:
  explicit KeyringStore(std::string description) : description_(std::move(description)) {}

  CredentialStatus get(Credential* out) override {
    // Wiping first means that every early return below leaves both texts empty.
    out->wipe();
    long keyring = targetKeyring();
    long key = 0;
    if (CredentialStatus s = findKey(keyring, &key); s != CredentialStatus::kOk) return s;
    SecretBuffer buf;
    // The largest valid payload is 2 * (63 + 1) = 128 bytes: two length bytes and two full texts.
    buf.bytes.assign(2 * (kCredentialTextLimit + 1), '\0');
    long n = sys(SYS_keyctl, KEYCTL_READ, key, reinterpret_cast<long>(buf.bytes.data()),
                 static_cast<long>(buf.bytes.size()));
    // A key can vanish between the search and the read, so an error that is not a refusal counts
    // as not found.
    if (n < 0) return refusedByKernel(errno) ? CredentialStatus::kUnavailable : CredentialStatus::kNotFound;
    size_t len = static_cast<size_t>(n);
    // KEYCTL_READ returns the full payload size even when the buffer is smaller, so a length above
    // 128 marks a foreign or damaged entry. The shortest valid payload is two zero length bytes.
    if (len < 2 || len > buf.bytes.size()) return CredentialStatus::kNotFound;
    size_t a = static_cast<unsigned char>(buf.bytes[0]);
    // Makes sure that the second length byte, at index 1 + a, lies inside the payload before it is
    // read.
    if (a > kCredentialTextLimit || 1 + a + 1 > len) return CredentialStatus::kNotFound;
    size_t p = static_cast<unsigned char>(buf.bytes[1 + a]);
    // The lengths must account for the payload exactly. For "bob" and "xy" the payload has 7
    // bytes: a = 3, p is read at index 4, 2 + 3 + 2 = 7, and the password starts at index 5.
    if (p > kCredentialTextLimit || 2 + a + p != len) return CredentialStatus::kNotFound;
    out->account.assign(buf.bytes, 1, a);
    out->password.assign(buf.bytes, 2 + a, p);
    return CredentialStatus::kOk;
  }

  CredentialStatus set(const Credential& c) override {
    // Checked before any system call, so a refused set leaves the stored entry as it was. The
    // limit also lets each length fit in one byte.
    if (c.account.size() > kCredentialTextLimit || c.password.size() > kCredentialTextLimit)
      return CredentialStatus::kTooLong;
    SecretBuffer payload;
    // Reserving the full size up front keeps the appends from reallocating, which would leave an
    // unwiped copy of the secret in freed memory.
    payload.bytes.reserve(2 + c.account.size() + c.password.size());
    payload.bytes += static_cast<char>(c.account.size());
    payload.bytes += c.account;
    payload.bytes += static_cast<char>(c.password.size());
    payload.bytes += c.password;
    long keyring = targetKeyring();
    // add_key replaces a key of the same type and description in that keyring.
    long key = sys(SYS_add_key, reinterpret_cast<long>("user"), reinterpret_cast<long>(description_.c_str()),
                   reinterpret_cast<long>(payload.bytes.data()), static_cast<long>(payload.bytes.size()), keyring);
    return key < 0 ? CredentialStatus::kUnavailable : CredentialStatus::kOk;
  }

  CredentialStatus remove() override {
    long keyring = targetKeyring();
    long key = 0;
    CredentialStatus found = findKey(keyring, &key);
    if (found == CredentialStatus::kNotFound) return CredentialStatus::kOk;
    if (found != CredentialStatus::kOk) return found;
    // Invalidating makes the key itself unusable at once; unlinking, the fallback, only takes it
    // out of this keyring.
    if (sys(SYS_keyctl, KEYCTL_INVALIDATE, key) == 0) return CredentialStatus::kOk;
    if (sys(SYS_keyctl, KEYCTL_UNLINK, key, keyring) == 0) return CredentialStatus::kOk;
    return CredentialStatus::kUnavailable;
  }

 private:
  // The entry's key in the keyring: ok, not found, or unavailable.
  CredentialStatus findKey(long keyring, long* key) const {
    *key = sys(SYS_keyctl, KEYCTL_SEARCH, keyring, reinterpret_cast<long>("user"),
               reinterpret_cast<long>(description_.c_str()), 0);
    if (*key >= 0) return CredentialStatus::kOk;
    int err = errno;
    // An expired or revoked key can no longer be read, so it counts as missing. Any other error is
    // reported as unavailable.
    if (err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED) return CredentialStatus::kNotFound;
    return CredentialStatus::kUnavailable;
  }

  std::string description_;
};

// Follows the same size limit and status rules as the keyring store, without system calls.
class MemoryStore : public CredentialStore {
 public:
  CredentialStatus get(Credential* out) override {
    out->wipe();
    if (!has_) return CredentialStatus::kNotFound;
    *out = entry_;
    return CredentialStatus::kOk;
  }
  CredentialStatus set(const Credential& c) override {
    if (c.account.size() > kCredentialTextLimit || c.password.size() > kCredentialTextLimit)
      return CredentialStatus::kTooLong;
    entry_ = c;
    has_ = true;
    return CredentialStatus::kOk;
  }
  CredentialStatus remove() override {
    entry_.wipe();
    has_ = false;
    return CredentialStatus::kOk;
  }

 private:
  Credential entry_;
  // Tells a stored entry with two empty texts from no entry at all.
  bool has_ = false;
};

}  // namespace

const char* credentialStatusText(CredentialStatus s) {
  switch (s) {
    case CredentialStatus::kOk: return "ok";
    case CredentialStatus::kUnavailable: return "unavailable";
    case CredentialStatus::kNotFound: return "not found";
    case CredentialStatus::kTooLong: return "too long";
  }
  return "?";
}

void Credential::wipe() {
  wipeString(account);
  wipeString(password);
}

std::unique_ptr<CredentialStore> CredentialStore::keyring(const std::string& description) {
  return std::make_unique<KeyringStore>(description);
}

std::string CredentialStore::descriptionFor(const std::string& data_directory) {
  return "nubisk:credentials:" + data_directory;
}

std::unique_ptr<CredentialStore> CredentialStore::memory() { return std::make_unique<MemoryStore>(); }

void CredentialStore::setSyscallSeam(SyscallFn fn) {
  std::lock_guard<std::mutex> lock(g_seam_mu);
  g_seam = std::move(fn);
}

bool CredentialStore::keyringAvailable(std::string* errno_text) {
  // The last argument, 0, asks only for the keyring's id and does not create the keyring, so the
  // probe changes nothing.
  long r = sys(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0);
  if (r >= 0) return true;
  if (errno_text) *errno_text = std::strerror(errno);
  return false;
}

}  // namespace ui
