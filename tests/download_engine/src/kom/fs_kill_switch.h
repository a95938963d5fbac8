// A kill -9 at a chosen file call, through the platform's override table: from the chosen
// mutating call on (a write, a rename over a file, a cut or a deletion), every one of them fails
// and changes nothing, as the files would stand after a kill there.
#ifndef TESTS_KOM_FS_KILL_SWITCH_H
#define TESTS_KOM_FS_KILL_SWITCH_H

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "interface/ob_customed_interface.h"
#include "interface/ob_fs.h"

namespace komtest {

struct kill_switch {
  // Atomic: the service's threads write while the test arms and reads.
  static inline std::atomic<int> calls{0};
  static inline std::atomic<int> kill_at{0};
  static inline std::atomic<bool> fired{false};

  static bool killed() {
    if (++calls >= kill_at) fired = true;
    return fired;
  }
  static s32 pwrite(ob_file f, const char* d, u32 s, u64 o, u32* c) {
    if (killed()) return EIO;
    ssize_t n = ::pwrite(f, d, s, static_cast<off_t>(o));
    *c = n > 0 ? static_cast<u32>(n) : 0;
    return n < 0 ? errno : 0;
  }
  static s32 write(ob_file f, const char* d, u32 s, u32* c) {
    if (killed()) return EIO;
    ssize_t n = ::write(f, d, s);
    *c = n > 0 ? static_cast<u32>(n) : 0;
    return n < 0 ? errno : 0;
  }
  static s32 rename(const char* a, const char* b) { return killed() ? EIO : (std::rename(a, b) == 0 ? 0 : errno); }
  static s32 truncate(ob_file f, u64 size) {
    return killed() ? EIO : (::ftruncate(f, static_cast<off_t>(size)) == 0 ? 0 : errno);
  }
  static s32 unlink(const char* p) { return killed() ? EIO : (::unlink(p) == 0 ? 0 : errno); }

  static constexpr u32 kSlots[] = {CI_FS_PWRITE, CI_FS_WRITE, CI_FS_RENAME_REPLACE, CI_FS_TRUNCATE, CI_FS_DELETE};

  // The kill_at-th mutating call from now (1: the next one) is the first that fails.
  static void arm(int at) {
    calls = 0;
    kill_at = at;
    fired = false;
    ci_set(CI_FS_PWRITE, reinterpret_cast<void*>(pwrite));
    ci_set(CI_FS_WRITE, reinterpret_cast<void*>(write));
    ci_set(CI_FS_RENAME_REPLACE, reinterpret_cast<void*>(rename));
    ci_set(CI_FS_TRUNCATE, reinterpret_cast<void*>(truncate));
    ci_set(CI_FS_DELETE, reinterpret_cast<void*>(unlink));
  }
  static void disarm() {
    for (u32 slot : kSlots) ci_set(slot, nullptr);
  }
};

}  // namespace komtest

#endif
