/* The observer: preloaded into a compiler and every process it starts, it
 * records what each one opened, looked for in vain, ran, wrote and removed,
 * through the C library's own entry points. The cache reads the records
 * once the compile has ended (see observe.cpp); it trusts no model of the
 * compiler's search.
 *
 * Each process appends records to DIR/PID (DIR from the variable named in
 * protocol.h). A process's records are kept in a buffer and written when it
 * fills, before an exec or a fork, and at exit: a process that never reaches
 * its exit record (killed, or still running) leaves records without one, and
 * the cache takes that as a compile it cannot trust.
 *
 * A child of vfork shares its parent's memory until it calls exec or _exit:
 * it must not touch the buffer, so whatever it records it writes at once
 * through a descriptor of its own. It is told by its process id, which
 * differs from the owner's. Asking the kernel for it is a system call, and
 * a compile records hundreds of times: it is asked only once a process has
 * started a child that may share or copy this memory unseen (see
 * "processes" below). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <limits.h>
#include <pthread.h>
#include <link.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "protocol.h"

#define EXPORT __attribute__((visibility("default")))
#define DOVRA_OBSERVE_STRING(x) DOVRA_OBSERVE_STRING_(x)
#define DOVRA_OBSERVE_STRING_(x) #x
#define MAX_RECORD (2 * PATH_MAX + 64)

static char g_dir[PATH_MAX];
static int g_active;  /* the variable names a directory */
static int g_started; /* this image's start records are written */
static pid_t g_owner; /* the process the buffer belongs to */
static int g_fd = -1;
static char g_buffer[1 << 16];
static size_t g_used, g_total;
static int g_overflowed;
static int g_lock;

/* Set once this process may have a child running with its memory (vfork,
 * clone) or a copy of it that the fork below did not make (_Fork, fork
 * through the C library's own calls): from then on every record asks which
 * process makes it. Named for the assembly below; on machines without it,
 * always set. */
#if defined(__x86_64__)
#define CHECK_PID_AT_START 0
#else
#define CHECK_PID_AT_START 1
#endif
__attribute__((visibility("hidden"))) int dovra_observe_check_pid = CHECK_PID_AT_START;
/* The children of vfork running in this memory now. */
__attribute__((visibility("hidden"))) int dovra_observe_sharing;

/* The buffer's owner is not the process making a record. */
static int foreign(void) {
  if (!__atomic_load_n(&dovra_observe_check_pid, __ATOMIC_RELAXED) &&
      !__atomic_load_n(&dovra_observe_sharing, __ATOMIC_RELAXED))
    return 0;
  return getpid() != g_owner;
}

/* ---- the real entry points ---- */

#define REAL(name) real_##name
#define DECLARE_REAL(ret, name, ...) static ret (*real_##name)(__VA_ARGS__)
/* The next definition; for the stat wrappers of older programs (__xstat and
 * kin), the C library's compatibility version. */
static void* next_symbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  return symbol != NULL ? symbol : dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5");
}
#define RESOLVE(name)                                                    \
  do {                                                                   \
    if (real_##name == NULL) *(void**)&real_##name = next_symbol(#name); \
  } while (0)

/* The C library's syscall(): the library's own calls go straight to it,
 * past the wrapper below that every other caller reaches. */
static long (*real_syscall)(long, ...);
static long (*syscall_entry(void))(long, ...) {
  if (real_syscall == NULL) *(void**)&real_syscall = next_symbol("syscall");
  return real_syscall;
}
#define raw_syscall(...) syscall_entry()(__VA_ARGS__)

/* ---- writing records ---- */

/* Set while this thread takes or holds the lock: a signal handler that
 * records (gcc's removes its temporary files) would wait for itself. */
static __thread int t_locking;

static void lock(void) {
  t_locking = 1;
  while (__atomic_exchange_n(&g_lock, 1, __ATOMIC_ACQUIRE)) {
  }
}
static void unlock(void) {
  __atomic_store_n(&g_lock, 0, __ATOMIC_RELEASE);
  t_locking = 0;
}

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

static int open_record_file(pid_t pid) {
  char path[PATH_MAX + 32];
  const int n = snprintf(path, sizeof path, "%s/%ld", g_dir, (long)pid);
  if (n < 0 || (size_t)n >= sizeof path) return -1;
  return (int)raw_syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

/* One record in `out`: kind, length, `a` then `b`. 0 when it does not fit. */
static size_t encode(char* out, char kind, const char* a, size_t alen, const char* b, size_t blen) {
  const size_t len = alen + blen;
  if (len + 5 > MAX_RECORD) return 0;
  out[0] = kind;
  out[1] = (char)(len & 0xff);
  out[2] = (char)((len >> 8) & 0xff);
  out[3] = (char)((len >> 16) & 0xff);
  out[4] = (char)((len >> 24) & 0xff);
  if (alen > 0) memcpy(out + 5, a, alen);
  if (blen > 0) memcpy(out + 5 + alen, b, blen);
  return len + 5;
}

/* The records file's descriptor. A program may have closed it (closing
 * every descriptor it did not open itself is common), and the number may
 * name a file of its own by now: it is used only while it is still the file
 * it was opened on. */
static dev_t g_fd_dev;
static ino_t g_fd_ino;

static int still_records_fd(void) {
  struct stat st;
  return g_fd >= 0 && raw_syscall(SYS_fstat, g_fd, &st) == 0 && st.st_dev == g_fd_dev &&
         st.st_ino == g_fd_ino;
}

static int records_fd(void) {
  struct stat st;
  if (still_records_fd()) return g_fd;
  g_fd = open_record_file(g_owner);
  if (g_fd >= 0 && raw_syscall(SYS_fstat, g_fd, &st) == 0) {
    g_fd_dev = st.st_dev;
    g_fd_ino = st.st_ino;
  }
  return g_fd;
}

static void flush_locked(void) {
  if (g_used == 0) return;
  const int fd = records_fd();
  if (fd >= 0) write_all(fd, g_buffer, g_used);
  g_used = 0;
}

static void append_locked(const char* record, size_t n) {
  if (g_overflowed) return;
  if (g_total + n > DOVRA_ELF_OBSERVE_LIMIT) {
    g_overflowed = 1;
    const char mark[5] = {DOVRA_ELF_OBSERVE_OVERFLOW, 0, 0, 0, 0};
    if (g_used + sizeof mark > sizeof g_buffer) flush_locked();
    memcpy(g_buffer + g_used, mark, sizeof mark);
    g_used += sizeof mark;
    return;
  }
  g_total += n;
  if (g_used + n > sizeof g_buffer) flush_locked();
  if (n > sizeof g_buffer) {
    const int fd = records_fd();
    if (fd >= 0) write_all(fd, record, n);
    return;
  }
  memcpy(g_buffer + g_used, record, n);
  g_used += n;
}

/* A child of vfork (or of a clone the library did not see) writes at once,
 * into its own file, which starts with the working directory its records
 * are named in (each change of it is a record of its own). The descriptor is
 * kept for its next records, in memory the child may share with its parent:
 * it is used only by the process that opened it, and only while it is still
 * that file (the number may name another file in another process). */
static pid_t g_direct_pid;
static int g_direct_fd = -1;
static dev_t g_direct_dev;
static ino_t g_direct_ino;

static int direct_fd(pid_t pid) {
  struct stat st;
  if (g_direct_pid == pid && g_direct_fd >= 0 && raw_syscall(SYS_fstat, g_direct_fd, &st) == 0 &&
      st.st_dev == g_direct_dev && st.st_ino == g_direct_ino)
    return g_direct_fd;
  const int fd = open_record_file(pid);
  if (fd < 0 || raw_syscall(SYS_fstat, fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  char cwd[PATH_MAX + 5];
  if (raw_syscall(SYS_getcwd, cwd + 5, sizeof cwd - 5) > 0) {
    const size_t named = strlen(cwd + 5);
    cwd[0] = DOVRA_ELF_OBSERVE_CWD;
    for (int i = 0; i < 4; ++i) cwd[1 + i] = (char)((named >> (8 * i)) & 0xff);
    write_all(fd, cwd, named + 5);
  } else {
    static const char why[] = "a working directory that cannot be named";
    char record[sizeof why + 5];
    write_all(fd, record, encode(record, DOVRA_ELF_OBSERVE_UNSEEN, why, sizeof why - 1, NULL, 0));
  }
  g_direct_pid = pid;
  g_direct_fd = fd;
  g_direct_dev = st.st_dev;
  g_direct_ino = st.st_ino;
  return fd;
}

static void write_direct(const char* record, size_t n) {
  const int fd = direct_fd(getpid());
  if (fd >= 0) write_all(fd, record, n);
}

static void start(void);

static void emit2(char kind, const char* a, size_t alen, const char* b, size_t blen) {
  if (!g_active) return;
  if (!g_started) start();
  char record[MAX_RECORD];
  size_t n = encode(record, kind, a, alen, b, blen);
  if (n == 0) {
    static const char why[] = "a path longer than the records hold";
    n = encode(record, DOVRA_ELF_OBSERVE_UNSEEN, why, sizeof why - 1, NULL, 0);
  }
  if (foreign()) {
    write_direct(record, n);
    return;
  }
  if (t_locking) {
    /* Out of order with the buffer it interrupted: the record cannot be
     * placed, so the compile is not stored. */
    static const char why[] = "a record made in a signal handler";
    write_direct(record, encode(record, DOVRA_ELF_OBSERVE_UNSEEN, why, sizeof why - 1, NULL, 0));
    return;
  }
  lock();
  append_locked(record, n);
  unlock();
}

static void emit(char kind, const char* text) {
  emit2(kind, text, strlen(text), NULL, 0);
}

static void emit_cwd(void) {
  char cwd[PATH_MAX];
  if (raw_syscall(SYS_getcwd, cwd, sizeof cwd) < 0) {
    emit(DOVRA_ELF_OBSERVE_UNSEEN, "a working directory that cannot be named");
    return;
  }
  emit(DOVRA_ELF_OBSERVE_CWD, cwd);
}

/* A path named relative to a directory descriptor, recorded whole. */
static void emit_at(char kind, int dirfd, const char* path) {
  if (path == NULL || path[0] == '\0') return;
  if (path[0] == '/' || dirfd == AT_FDCWD) {
    emit(kind, path);
    return;
  }
  char link[64], dir[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  const long n = raw_syscall(SYS_readlink, link, dir, sizeof dir - 1);
  if (n <= 0 || dir[0] != '/') {
    emit(DOVRA_ELF_OBSERVE_UNSEEN, "a path relative to a descriptor that cannot be named");
    return;
  }
  dir[n] = '/';
  emit2(kind, dir, (size_t)n + 1, path, strlen(path));
}

static void emit_fd(char kind, int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const long n = raw_syscall(SYS_readlink, link, path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') {
    emit(DOVRA_ELF_OBSERVE_UNSEEN, "a descriptor that cannot be named");
    return;
  }
  emit2(kind, path, (size_t)n, NULL, 0);
}

static void start(void) {
  if (g_started || !g_active) return;
  g_started = 1;
  g_owner = getpid();
  emit(DOVRA_ELF_OBSERVE_START, DOVRA_ELF_OBSERVE_VERSION);
  char exe[PATH_MAX];
  const long n = raw_syscall(SYS_readlink, "/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    emit(DOVRA_ELF_OBSERVE_PROGRAM, exe);
  } else {
    emit(DOVRA_ELF_OBSERVE_UNSEEN, "a program that cannot be named");
  }
  emit_cwd();
  /* Written at once: a process killed before its exit leaves records
   * without an exit record, never no records at all. */
  lock();
  flush_locked();
  unlock();
}

static void child_unseen(void);
static void resolve_sharing_entries(void);

__attribute__((constructor)) static void initialize(void) {
  resolve_sharing_entries();
  pthread_atfork(NULL, NULL, child_unseen);
  const char* dir = getenv(DOVRA_ELF_OBSERVE_DIR_VARIABLE);
  if (dir == NULL || dir[0] != '/' || strlen(dir) >= sizeof g_dir) return;
  strcpy(g_dir, dir);
  g_active = 1;
  start();
}

static void finish(void) {
  if (!g_active) return;
  emit2(DOVRA_ELF_OBSERVE_EXIT, NULL, 0, NULL, 0);
  if (foreign()) return;
  lock();
  flush_locked();
  unlock();
}

__attribute__((destructor)) static void finalize(void) {
  finish();
}

/* ---- what a call did, as records ---- */

static int is_absence(int error) {
  return error == ENOENT || error == ENOTDIR;
}

/* After a lookup (stat, access, readlink...): only a failure says anything. */
static void looked_up(int dirfd, const char* path, int result, int error) {
  if (result < 0 && is_absence(error)) emit_at(DOVRA_ELF_OBSERVE_ABSENT, dirfd, path);
}

static int writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

/* A name that means another file in each process (/proc/self/cwd/...,
 * /dev/fd/N, /dev/stdin): the cache, looking at it, would see its own. */
static int names_by_process(const char* path) {
  return strncmp(path, "/proc/self/", 11) == 0 || strncmp(path, "/proc/thread-self/", 18) == 0 ||
         strncmp(path, "/dev/fd/", 8) == 0 || strncmp(path, "/dev/std", 8) == 0;
}

static void opened(int dirfd, const char* path, int flags, int fd, int error) {
  if (!g_active || path == NULL) return;
  if (fd < 0) {
    if (is_absence(error) && !(flags & O_CREAT) && names_by_process(path))
      emit(DOVRA_ELF_OBSERVE_UNSEEN, "a place named through the process's own names (/proc/self)");
    else if (is_absence(error) && !(flags & O_CREAT))
      emit_at(DOVRA_ELF_OBSERVE_ABSENT, dirfd, path);
    return;
  }
  if (flags & O_PATH) return;
  struct stat st;
  if (raw_syscall(SYS_fstat, fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) return;
  if (!S_ISREG(st.st_mode)) {
    emit_at(DOVRA_ELF_OBSERVE_SPECIAL, dirfd, path);
    return;
  }
  if (names_by_process(path)) {
    /* The file itself, by the name it has everywhere. */
    if ((flags & O_ACCMODE) != O_WRONLY) emit_fd(DOVRA_ELF_OBSERVE_READ, fd);
    if (writes(flags)) emit_fd(DOVRA_ELF_OBSERVE_WRITE, fd);
    return;
  }
  if ((flags & O_ACCMODE) != O_WRONLY) emit_at(DOVRA_ELF_OBSERVE_READ, dirfd, path);
  if (writes(flags)) emit_at(DOVRA_ELF_OBSERVE_WRITE, dirfd, path);
}

static int mode_flags(const char* mode) {
  if (mode == NULL) return O_RDONLY;
  const int plus = strchr(mode, '+') != NULL;
  switch (mode[0]) {
    case 'r': return plus ? O_RDWR : O_RDONLY;
    case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return O_RDONLY;
  }
}

static void changed(char kind, int dirfd, const char* path, int result) {
  if (result == 0) emit_at(kind, dirfd, path);
}

/* ---- opening ---- */

DECLARE_REAL(int, open, const char*, int, ...);
DECLARE_REAL(int, open64, const char*, int, ...);
DECLARE_REAL(int, openat, int, const char*, int, ...);
DECLARE_REAL(int, openat64, int, const char*, int, ...);
DECLARE_REAL(int, __open_2, const char*, int);
DECLARE_REAL(int, __open64_2, const char*, int);
DECLARE_REAL(int, __openat_2, int, const char*, int);
DECLARE_REAL(int, __openat64_2, int, const char*, int);
DECLARE_REAL(int, creat, const char*, mode_t);
DECLARE_REAL(int, creat64, const char*, mode_t);
DECLARE_REAL(FILE*, fopen, const char*, const char*);
DECLARE_REAL(FILE*, fopen64, const char*, const char*);
DECLARE_REAL(FILE*, freopen, const char*, const char*, FILE*);
DECLARE_REAL(FILE*, freopen64, const char*, const char*, FILE*);

static mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_WRAPPER(name)                            \
  EXPORT int name(const char* path, int flags, ...) { \
    va_list args;                                     \
    va_start(args, flags);                            \
    const mode_t mode = mode_of(flags, args);         \
    va_end(args);                                     \
    RESOLVE(name);                                    \
    const int fd = REAL(name)(path, flags, mode);     \
    const int error = errno;                          \
    opened(AT_FDCWD, path, flags, fd, error);         \
    errno = error;                                    \
    return fd;                                        \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                     \
  EXPORT int name(int dirfd, const char* path, int flags, ...) { \
    va_list args;                                                \
    va_start(args, flags);                                       \
    const mode_t mode = mode_of(flags, args);                    \
    va_end(args);                                                \
    RESOLVE(name);                                               \
    const int fd = REAL(name)(dirfd, path, flags, mode);         \
    const int error = errno;                                     \
    opened(dirfd, path, flags, fd, error);                       \
    errno = error;                                               \
    return fd;                                                   \
  }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

#define OPEN2_WRAPPER(name)                      \
  EXPORT int name(const char* path, int flags) { \
    RESOLVE(name);                               \
    const int fd = REAL(name)(path, flags);      \
    const int error = errno;                     \
    opened(AT_FDCWD, path, flags, fd, error);    \
    errno = error;                               \
    return fd;                                   \
  }
OPEN2_WRAPPER(__open_2)
OPEN2_WRAPPER(__open64_2)

#define OPENAT2_WRAPPER(name)                               \
  EXPORT int name(int dirfd, const char* path, int flags) { \
    RESOLVE(name);                                          \
    const int fd = REAL(name)(dirfd, path, flags);          \
    const int error = errno;                                \
    opened(dirfd, path, flags, fd, error);                  \
    errno = error;                                          \
    return fd;                                              \
  }
OPENAT2_WRAPPER(__openat_2)
OPENAT2_WRAPPER(__openat64_2)

#define CREAT_WRAPPER(name)                                          \
  EXPORT int name(const char* path, mode_t mode) {                   \
    RESOLVE(name);                                                   \
    const int fd = REAL(name)(path, mode);                           \
    const int error = errno;                                         \
    opened(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, fd, error); \
    errno = error;                                                   \
    return fd;                                                       \
  }
CREAT_WRAPPER(creat)
CREAT_WRAPPER(creat64)

#define FOPEN_WRAPPER(name)                                                    \
  EXPORT FILE* name(const char* path, const char* mode) {                      \
    RESOLVE(name);                                                             \
    FILE* file = REAL(name)(path, mode);                                       \
    const int error = errno;                                                   \
    opened(AT_FDCWD, path, mode_flags(mode), file ? fileno(file) : -1, error); \
    errno = error;                                                             \
    return file;                                                               \
  }
FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

#define FREOPEN_WRAPPER(name)                                                  \
  EXPORT FILE* name(const char* path, const char* mode, FILE* stream) {        \
    RESOLVE(name);                                                             \
    FILE* file = REAL(name)(path, mode, stream);                               \
    const int error = errno;                                                   \
    opened(AT_FDCWD, path, mode_flags(mode), file ? fileno(file) : -1, error); \
    errno = error;                                                             \
    return file;                                                               \
  }
FREOPEN_WRAPPER(freopen)
FREOPEN_WRAPPER(freopen64)

/* ---- looking up ---- */

DECLARE_REAL(int, stat, const char*, struct stat*);
DECLARE_REAL(int, stat64, const char*, struct stat64*);
DECLARE_REAL(int, lstat, const char*, struct stat*);
DECLARE_REAL(int, lstat64, const char*, struct stat64*);
DECLARE_REAL(int, fstatat, int, const char*, struct stat*, int);
DECLARE_REAL(int, fstatat64, int, const char*, struct stat64*, int);
DECLARE_REAL(int, __xstat, int, const char*, struct stat*);
DECLARE_REAL(int, __xstat64, int, const char*, struct stat64*);
DECLARE_REAL(int, __lxstat, int, const char*, struct stat*);
DECLARE_REAL(int, __lxstat64, int, const char*, struct stat64*);
DECLARE_REAL(int, __fxstatat, int, int, const char*, struct stat*, int);
DECLARE_REAL(int, __fxstatat64, int, int, const char*, struct stat64*, int);
DECLARE_REAL(int, statx, int, const char*, int, unsigned int, struct statx*);
DECLARE_REAL(int, access, const char*, int);
DECLARE_REAL(int, faccessat, int, const char*, int, int);
DECLARE_REAL(int, euidaccess, const char*, int);
DECLARE_REAL(int, eaccess, const char*, int);
DECLARE_REAL(ssize_t, readlink, const char*, char*, size_t);
DECLARE_REAL(ssize_t, readlinkat, int, const char*, char*, size_t);
DECLARE_REAL(char*, realpath, const char*, char*);
DECLARE_REAL(char*, canonicalize_file_name, const char*);

#define LOOKUP(name, dirfd, path, call)  \
  RESOLVE(name);                         \
  const int result = (int)(call);        \
  const int error = errno;               \
  looked_up(dirfd, path, result, error); \
  errno = error;                         \
  return result

EXPORT int stat(const char* path, struct stat* st) {
  LOOKUP(stat, AT_FDCWD, path, REAL(stat)(path, st));
}
EXPORT int stat64(const char* path, struct stat64* st) {
  LOOKUP(stat64, AT_FDCWD, path, REAL(stat64)(path, st));
}
EXPORT int lstat(const char* path, struct stat* st) {
  LOOKUP(lstat, AT_FDCWD, path, REAL(lstat)(path, st));
}
EXPORT int lstat64(const char* path, struct stat64* st) {
  LOOKUP(lstat64, AT_FDCWD, path, REAL(lstat64)(path, st));
}
EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  LOOKUP(fstatat, dirfd, path, REAL(fstatat)(dirfd, path, st, flags));
}
EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  LOOKUP(fstatat64, dirfd, path, REAL(fstatat64)(dirfd, path, st, flags));
}
EXPORT int __xstat(int version, const char* path, struct stat* st) {
  LOOKUP(__xstat, AT_FDCWD, path, REAL(__xstat)(version, path, st));
}
EXPORT int __xstat64(int version, const char* path, struct stat64* st) {
  LOOKUP(__xstat64, AT_FDCWD, path, REAL(__xstat64)(version, path, st));
}
EXPORT int __lxstat(int version, const char* path, struct stat* st) {
  LOOKUP(__lxstat, AT_FDCWD, path, REAL(__lxstat)(version, path, st));
}
EXPORT int __lxstat64(int version, const char* path, struct stat64* st) {
  LOOKUP(__lxstat64, AT_FDCWD, path, REAL(__lxstat64)(version, path, st));
}
EXPORT int __fxstatat(int version, int dirfd, const char* path, struct stat* st, int flags) {
  LOOKUP(__fxstatat, dirfd, path, REAL(__fxstatat)(version, dirfd, path, st, flags));
}
EXPORT int __fxstatat64(int version, int dirfd, const char* path, struct stat64* st, int flags) {
  LOOKUP(__fxstatat64, dirfd, path, REAL(__fxstatat64)(version, dirfd, path, st, flags));
}
EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st) {
  LOOKUP(statx, dirfd, path, REAL(statx)(dirfd, path, flags, mask, st));
}
EXPORT int access(const char* path, int how) {
  LOOKUP(access, AT_FDCWD, path, REAL(access)(path, how));
}
EXPORT int faccessat(int dirfd, const char* path, int how, int flags) {
  LOOKUP(faccessat, dirfd, path, REAL(faccessat)(dirfd, path, how, flags));
}
EXPORT int euidaccess(const char* path, int how) {
  LOOKUP(euidaccess, AT_FDCWD, path, REAL(euidaccess)(path, how));
}
EXPORT int eaccess(const char* path, int how) {
  LOOKUP(eaccess, AT_FDCWD, path, REAL(eaccess)(path, how));
}
EXPORT ssize_t readlink(const char* path, char* out, size_t size) {
  RESOLVE(readlink);
  const ssize_t result = REAL(readlink)(path, out, size);
  const int error = errno;
  looked_up(AT_FDCWD, path, result < 0 ? -1 : 0, error);
  errno = error;
  return result;
}
EXPORT ssize_t readlinkat(int dirfd, const char* path, char* out, size_t size) {
  RESOLVE(readlinkat);
  const ssize_t result = REAL(readlinkat)(dirfd, path, out, size);
  const int error = errno;
  looked_up(dirfd, path, result < 0 ? -1 : 0, error);
  errno = error;
  return result;
}
EXPORT char* realpath(const char* path, char* resolved) {
  RESOLVE(realpath);
  char* result = REAL(realpath)(path, resolved);
  const int error = errno;
  looked_up(AT_FDCWD, path, result == NULL ? -1 : 0, error);
  errno = error;
  return result;
}
EXPORT char* canonicalize_file_name(const char* path) {
  RESOLVE(canonicalize_file_name);
  char* result = REAL(canonicalize_file_name)(path);
  const int error = errno;
  looked_up(AT_FDCWD, path, result == NULL ? -1 : 0, error);
  errno = error;
  return result;
}

/* ---- listing a directory ---- */

DECLARE_REAL(DIR*, opendir, const char*);
DECLARE_REAL(DIR*, fdopendir, int);
DECLARE_REAL(int, scandir, const char*, struct dirent***, int (*)(const struct dirent*),
             int (*)(const struct dirent**, const struct dirent**));

EXPORT DIR* opendir(const char* path) {
  RESOLVE(opendir);
  DIR* dir = REAL(opendir)(path);
  const int error = errno;
  if (dir != NULL)
    emit_at(DOVRA_ELF_OBSERVE_LISTING, AT_FDCWD, path);
  else
    looked_up(AT_FDCWD, path, -1, error);
  errno = error;
  return dir;
}
EXPORT DIR* fdopendir(int fd) {
  RESOLVE(fdopendir);
  DIR* dir = REAL(fdopendir)(fd);
  const int error = errno;
  if (dir != NULL && g_active) emit_fd(DOVRA_ELF_OBSERVE_LISTING, fd);
  errno = error;
  return dir;
}
EXPORT int scandir(const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
                   int (*compare)(const struct dirent**, const struct dirent**)) {
  RESOLVE(scandir);
  const int result = REAL(scandir)(path, list, filter, compare);
  const int error = errno;
  if (result >= 0)
    emit_at(DOVRA_ELF_OBSERVE_LISTING, AT_FDCWD, path);
  else
    looked_up(AT_FDCWD, path, -1, error);
  errno = error;
  return result;
}

/* The C library lists directories for these past its own opendir: what
 * they list is recorded here. */
DECLARE_REAL(int, scandir64, const char*, struct dirent64***, int (*)(const struct dirent64*),
             int (*)(const struct dirent64**, const struct dirent64**));
DECLARE_REAL(int, scandirat, int, const char*, struct dirent***, int (*)(const struct dirent*),
             int (*)(const struct dirent**, const struct dirent**));
DECLARE_REAL(int, scandirat64, int, const char*, struct dirent64***, int (*)(const struct dirent64*),
             int (*)(const struct dirent64**, const struct dirent64**));
DECLARE_REAL(ssize_t, getdents64, int, void*, size_t);
DECLARE_REAL(ssize_t, getdirentries, int, char*, size_t, off_t*);
DECLARE_REAL(ssize_t, getdirentries64, int, char*, size_t, off64_t*);
DECLARE_REAL(int, glob, const char*, int, int (*)(const char*, int), glob_t*);
DECLARE_REAL(int, glob64, const char*, int, int (*)(const char*, int), glob64_t*);

static void listed_at(int dirfd, const char* path, int result, int error) {
  if (result >= 0)
    emit_at(DOVRA_ELF_OBSERVE_LISTING, dirfd, path);
  else
    looked_up(dirfd, path, -1, error);
}

EXPORT int scandir64(const char* path, struct dirent64*** list, int (*filter)(const struct dirent64*),
                     int (*compare)(const struct dirent64**, const struct dirent64**)) {
  RESOLVE(scandir64);
  const int result = REAL(scandir64)(path, list, filter, compare);
  const int error = errno;
  listed_at(AT_FDCWD, path, result, error);
  errno = error;
  return result;
}
EXPORT int scandirat(int dirfd, const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
                     int (*compare)(const struct dirent**, const struct dirent**)) {
  RESOLVE(scandirat);
  const int result = REAL(scandirat)(dirfd, path, list, filter, compare);
  const int error = errno;
  listed_at(dirfd, path, result, error);
  errno = error;
  return result;
}
EXPORT int scandirat64(int dirfd, const char* path, struct dirent64*** list,
                       int (*filter)(const struct dirent64*),
                       int (*compare)(const struct dirent64**, const struct dirent64**)) {
  RESOLVE(scandirat64);
  const int result = REAL(scandirat64)(dirfd, path, list, filter, compare);
  const int error = errno;
  listed_at(dirfd, path, result, error);
  errno = error;
  return result;
}

/* A directory read through its descriptor, with no opendir. */
#define READ_ENTRIES(name, ...)                                        \
  RESOLVE(name);                                                       \
  const ssize_t result = REAL(name)(__VA_ARGS__);                      \
  const int error = errno;                                             \
  if (result >= 0 && g_active) emit_fd(DOVRA_ELF_OBSERVE_LISTING, fd); \
  errno = error;                                                       \
  return result

EXPORT ssize_t getdents64(int fd, void* buffer, size_t size) {
  READ_ENTRIES(getdents64, fd, buffer, size);
}
EXPORT ssize_t getdirentries(int fd, char* buffer, size_t size, off_t* base) {
  READ_ENTRIES(getdirentries, fd, buffer, size, base);
}
EXPORT ssize_t getdirentries64(int fd, char* buffer, size_t size, off64_t* base) {
  READ_ENTRIES(getdirentries64, fd, buffer, size, base);
}

/* A pattern matched in one directory lists it (or finds it missing); one
 * with wildcards in its directories lists places that are not recorded. */
static void globbed(const char* pattern, int flags) {
  if (!g_active || pattern == NULL) return;
  const char* slash = strrchr(pattern, '/');
  const size_t length = slash == NULL ? 0 : (size_t)(slash - pattern);
  char dir[PATH_MAX];
  if (length >= sizeof dir) {
    emit(DOVRA_ELF_OBSERVE_UNSEEN, "a pattern longer than the records hold (glob)");
    return;
  }
  memcpy(dir, slash == pattern ? "/" : pattern, slash == pattern ? 1 : length);
  dir[slash == pattern ? 1 : length] = '\0';
  if (slash == NULL) strcpy(dir, ".");
  const char* magic = flags & (GLOB_BRACE | GLOB_TILDE | GLOB_TILDE_CHECK) ? "*?[\\{~" : "*?[\\";
  if (strpbrk(dir, magic) != NULL) {
    emit(DOVRA_ELF_OBSERVE_UNSEEN, "a pattern with wildcards in its directories (glob)");
    return;
  }
  struct stat st;
  const int found = (int)raw_syscall(SYS_newfstatat, AT_FDCWD, dir, &st, 0);
  if (found != 0)
    looked_up(AT_FDCWD, dir, -1, errno);
  else if (S_ISDIR(st.st_mode))
    emit(DOVRA_ELF_OBSERVE_LISTING, dir);
}

EXPORT int glob(const char* pattern, int flags, int (*on_error)(const char*, int), glob_t* found) {
  RESOLVE(glob);
  const int result = REAL(glob)(pattern, flags, on_error, found);
  const int error = errno;
  globbed(pattern, flags);
  errno = error;
  return result;
}
EXPORT int glob64(const char* pattern, int flags, int (*on_error)(const char*, int), glob64_t* found) {
  RESOLVE(glob64);
  const int result = REAL(glob64)(pattern, flags, on_error, found);
  const int error = errno;
  globbed(pattern, flags);
  errno = error;
  return result;
}

/* A tree walked by the C library: every directory of it listed, none
 * recorded. */
DECLARE_REAL(int, ftw, const char*, __ftw_func_t, int);
DECLARE_REAL(int, ftw64, const char*, __ftw64_func_t, int);
DECLARE_REAL(int, nftw, const char*, __nftw_func_t, int, int);
DECLARE_REAL(int, nftw64, const char*, __nftw64_func_t, int, int);
DECLARE_REAL(FTS*, fts_open, char* const*, int, int (*)(const FTSENT**, const FTSENT**));
DECLARE_REAL(FTS64*, fts64_open, char* const*, int, int (*)(const FTSENT64**, const FTSENT64**));

#define WALKED(name, ...)                                                              \
  RESOLVE(name);                                                                       \
  if (g_active) emit(DOVRA_ELF_OBSERVE_UNSEEN, "a directory tree walked (" #name ")"); \
  return REAL(name)(__VA_ARGS__)

EXPORT int ftw(const char* dir, __ftw_func_t visit, int descriptors) {
  WALKED(ftw, dir, visit, descriptors);
}
EXPORT int ftw64(const char* dir, __ftw64_func_t visit, int descriptors) {
  WALKED(ftw64, dir, visit, descriptors);
}
EXPORT int nftw(const char* dir, __nftw_func_t visit, int descriptors, int flags) {
  WALKED(nftw, dir, visit, descriptors, flags);
}
EXPORT int nftw64(const char* dir, __nftw64_func_t visit, int descriptors, int flags) {
  WALKED(nftw64, dir, visit, descriptors, flags);
}
EXPORT FTS* fts_open(char* const* paths, int options, int (*compare)(const FTSENT**, const FTSENT**)) {
  WALKED(fts_open, paths, options, compare);
}
EXPORT FTS64* fts64_open(char* const* paths, int options,
                         int (*compare)(const FTSENT64**, const FTSENT64**)) {
  WALKED(fts64_open, paths, options, compare);
}

/* ---- writing, removing, renaming ---- */

DECLARE_REAL(int, rename, const char*, const char*);
DECLARE_REAL(int, renameat, int, const char*, int, const char*);
DECLARE_REAL(int, renameat2, int, const char*, int, const char*, unsigned int);
DECLARE_REAL(int, unlink, const char*);
DECLARE_REAL(int, unlinkat, int, const char*, int);
DECLARE_REAL(int, remove, const char*);
DECLARE_REAL(int, rmdir, const char*);
DECLARE_REAL(int, mkdir, const char*, mode_t);
DECLARE_REAL(int, mkdirat, int, const char*, mode_t);
DECLARE_REAL(int, link, const char*, const char*);
DECLARE_REAL(int, linkat, int, const char*, int, const char*, int);
DECLARE_REAL(int, symlink, const char*, const char*);
DECLARE_REAL(int, symlinkat, const char*, int, const char*);
DECLARE_REAL(int, mkfifo, const char*, mode_t);
DECLARE_REAL(int, mkfifoat, int, const char*, mode_t);
DECLARE_REAL(int, mknod, const char*, mode_t, dev_t);
DECLARE_REAL(int, mknodat, int, const char*, mode_t, dev_t);
DECLARE_REAL(int, truncate, const char*, off_t);
DECLARE_REAL(int, truncate64, const char*, off64_t);
DECLARE_REAL(int, mkstemp, char*);
DECLARE_REAL(int, mkstemp64, char*);
DECLARE_REAL(int, mkstemps, char*, int);
DECLARE_REAL(int, mkstemps64, char*, int);
DECLARE_REAL(int, mkostemp, char*, int);
DECLARE_REAL(int, mkostemp64, char*, int);
DECLARE_REAL(int, mkostemps, char*, int, int);
DECLARE_REAL(int, mkostemps64, char*, int, int);
DECLARE_REAL(char*, mkdtemp, char*);

#define RECORDED(name, call, records) \
  RESOLVE(name);                      \
  const int result = (call);          \
  const int error = errno;            \
  if (result == 0) {                  \
    records;                          \
  }                                   \
  errno = error;                      \
  return result

EXPORT int rename(const char* from, const char* to) {
  RECORDED(
      rename, REAL(rename)(from, to),
      (emit_at(DOVRA_ELF_OBSERVE_REMOVE, AT_FDCWD, from), emit_at(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, to)));
}
EXPORT int renameat(int fromfd, const char* from, int tofd, const char* to) {
  RECORDED(renameat, REAL(renameat)(fromfd, from, tofd, to),
           (emit_at(DOVRA_ELF_OBSERVE_REMOVE, fromfd, from), emit_at(DOVRA_ELF_OBSERVE_WRITE, tofd, to)));
}
EXPORT int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  RECORDED(renameat2, REAL(renameat2)(fromfd, from, tofd, to, flags),
           (emit_at(DOVRA_ELF_OBSERVE_REMOVE, fromfd, from), emit_at(DOVRA_ELF_OBSERVE_WRITE, tofd, to),
            emit_at(DOVRA_ELF_OBSERVE_WRITE, fromfd, from)));
}
EXPORT int unlink(const char* path) {
  RECORDED(unlink, REAL(unlink)(path), changed(DOVRA_ELF_OBSERVE_REMOVE, AT_FDCWD, path, 0));
}
EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  RECORDED(unlinkat, REAL(unlinkat)(dirfd, path, flags), changed(DOVRA_ELF_OBSERVE_REMOVE, dirfd, path, 0));
}
EXPORT int remove(const char* path) {
  RECORDED(remove, REAL(remove)(path), changed(DOVRA_ELF_OBSERVE_REMOVE, AT_FDCWD, path, 0));
}
EXPORT int rmdir(const char* path) {
  RECORDED(rmdir, REAL(rmdir)(path), changed(DOVRA_ELF_OBSERVE_REMOVE, AT_FDCWD, path, 0));
}
EXPORT int mkdir(const char* path, mode_t mode) {
  RECORDED(mkdir, REAL(mkdir)(path, mode), changed(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, path, 0));
}
EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
  RECORDED(mkdirat, REAL(mkdirat)(dirfd, path, mode), changed(DOVRA_ELF_OBSERVE_WRITE, dirfd, path, 0));
}
EXPORT int link(const char* from, const char* to) {
  RECORDED(link, REAL(link)(from, to), changed(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, to, 0));
}
EXPORT int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  RECORDED(linkat, REAL(linkat)(fromfd, from, tofd, to, flags),
           changed(DOVRA_ELF_OBSERVE_WRITE, tofd, to, 0));
}
EXPORT int symlink(const char* target, const char* path) {
  RECORDED(symlink, REAL(symlink)(target, path), changed(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, path, 0));
}
EXPORT int symlinkat(const char* target, int dirfd, const char* path) {
  RECORDED(symlinkat, REAL(symlinkat)(target, dirfd, path), changed(DOVRA_ELF_OBSERVE_WRITE, dirfd, path, 0));
}
EXPORT int mkfifo(const char* path, mode_t mode) {
  RECORDED(mkfifo, REAL(mkfifo)(path, mode), changed(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, path, 0));
}
EXPORT int mkfifoat(int dirfd, const char* path, mode_t mode) {
  RECORDED(mkfifoat, REAL(mkfifoat)(dirfd, path, mode), changed(DOVRA_ELF_OBSERVE_WRITE, dirfd, path, 0));
}
EXPORT int mknod(const char* path, mode_t mode, dev_t device) {
  RECORDED(mknod, REAL(mknod)(path, mode, device), changed(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, path, 0));
}
EXPORT int mknodat(int dirfd, const char* path, mode_t mode, dev_t device) {
  RECORDED(mknodat, REAL(mknodat)(dirfd, path, mode, device), changed(DOVRA_ELF_OBSERVE_WRITE, dirfd, path, 0));
}
EXPORT int truncate(const char* path, off_t size) {
  RECORDED(truncate, REAL(truncate)(path, size), changed(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, path, 0));
}
EXPORT int truncate64(const char* path, off64_t size) {
  RECORDED(truncate64, REAL(truncate64)(path, size), changed(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, path, 0));
}

/* A temporary file made by name: written by this process. */
#define TEMPORARY(name, call)                                         \
  RESOLVE(name);                                                      \
  const int fd = (call);                                              \
  const int error = errno;                                            \
  if (fd >= 0) emit_at(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, template_); \
  errno = error;                                                      \
  return fd

EXPORT int mkstemp(char* template_) {
  TEMPORARY(mkstemp, REAL(mkstemp)(template_));
}
EXPORT int mkstemp64(char* template_) {
  TEMPORARY(mkstemp64, REAL(mkstemp64)(template_));
}
EXPORT int mkstemps(char* template_, int suffix) {
  TEMPORARY(mkstemps, REAL(mkstemps)(template_, suffix));
}
EXPORT int mkstemps64(char* template_, int suffix) {
  TEMPORARY(mkstemps64, REAL(mkstemps64)(template_, suffix));
}
EXPORT int mkostemp(char* template_, int flags) {
  TEMPORARY(mkostemp, REAL(mkostemp)(template_, flags));
}
EXPORT int mkostemp64(char* template_, int flags) {
  TEMPORARY(mkostemp64, REAL(mkostemp64)(template_, flags));
}
EXPORT int mkostemps(char* template_, int suffix, int flags) {
  TEMPORARY(mkostemps, REAL(mkostemps)(template_, suffix, flags));
}
EXPORT int mkostemps64(char* template_, int suffix, int flags) {
  TEMPORARY(mkostemps64, REAL(mkostemps64)(template_, suffix, flags));
}
EXPORT char* mkdtemp(char* template_) {
  RESOLVE(mkdtemp);
  char* dir = REAL(mkdtemp)(template_);
  const int error = errno;
  if (dir != NULL) emit_at(DOVRA_ELF_OBSERVE_WRITE, AT_FDCWD, dir);
  errno = error;
  return dir;
}

/* ---- the working directory ---- */

DECLARE_REAL(int, chdir, const char*);
DECLARE_REAL(int, fchdir, int);

EXPORT int chdir(const char* path) {
  RESOLVE(chdir);
  const int result = REAL(chdir)(path);
  const int error = errno;
  if (result == 0 && g_active)
    emit_cwd();
  else
    looked_up(AT_FDCWD, path, result, error);
  errno = error;
  return result;
}
EXPORT int fchdir(int fd) {
  RESOLVE(fchdir);
  const int result = REAL(fchdir)(fd);
  const int error = errno;
  if (result == 0 && g_active) emit_cwd();
  errno = error;
  return result;
}

/* ---- processes ---- */

DECLARE_REAL(pid_t, fork, void);
DECLARE_REAL(int, execve, const char*, char* const[], char* const[]);
DECLARE_REAL(int, posix_spawn, pid_t*, const char*, const posix_spawn_file_actions_t*,
             const posix_spawnattr_t*, char* const[], char* const[]);
DECLARE_REAL(void, _exit, int) __attribute__((noreturn));
DECLARE_REAL(void, _Exit, int) __attribute__((noreturn));

extern char** environ;

EXPORT pid_t fork(void) {
  RESOLVE(fork);
  if (g_active && !foreign()) {
    lock();
    flush_locked();
    unlock();
  }
  const pid_t pid = REAL(fork)();
  const int error = errno;
  if (pid == 0 && g_active) {
    /* A copy of its own: a buffer of its own, and a file. */
    const pid_t parent = g_owner;
    g_lock = 0;
    if (still_records_fd()) close(g_fd);
    g_fd = -1;
    g_owner = getpid();
    /* No child of its own yet; its parent's, if any, are not its. */
    __atomic_store_n(&dovra_observe_check_pid, CHECK_PID_AT_START, __ATOMIC_RELAXED);
    g_direct_pid = 0;
    g_used = g_total = 0;
    g_overflowed = 0;
    char text[32];
    snprintf(text, sizeof text, "%ld", (long)parent);
    emit(DOVRA_ELF_OBSERVE_FORKED, text);
    emit_cwd();
    flush_locked(); /* as at a start: killed unseen, it still leaves a file */
  }
  errno = error;
  return pid;
}

/* The children this library does not make itself. A child of fork made
 * through the C library's own calls (forkpty, daemon) runs the handler
 * below; _Fork runs none; clone may start a child in this memory, where
 * nothing can run before it does. Each of them sets the flag that makes
 * every later record ask which process makes it. */
static void child_unseen(void) {
  __atomic_store_n(&dovra_observe_check_pid, 1, __ATOMIC_RELAXED);
}

DECLARE_REAL(pid_t, _Fork, void);
EXPORT pid_t _Fork(void) {
  RESOLVE(_Fork);
  child_unseen();
  return REAL(_Fork)();
}

#if defined(__x86_64__)
/* vfork, in assembly: a function that called the C library's and returned
 * would leave the child running on a frame the parent still needs. The
 * count of children in this memory is raised before the call and lowered
 * by the parent when it runs again, which is once the child has left this
 * memory (exec or exit). Records made meanwhile ask which process makes
 * them: the child's go to its own file, the parent's other threads' to the
 * buffer. As the C library's own: the return address kept in a register
 * across the call, and the child back to its caller by a jump. */
__attribute__((visibility("hidden"), used)) pid_t dovra_observe_vfork_failed(int error) {
  errno = error;
  return -1;
}
__asm__(".text\n"
        ".globl vfork\n"
        ".globl __vfork\n"
        ".type vfork, @function\n"
        ".type __vfork, @function\n"
        "vfork:\n"
        "__vfork:\n"
        "  lock incl dovra_observe_sharing(%rip)\n"
        "  popq %rdi\n"
        "  movl $" DOVRA_OBSERVE_STRING(SYS_vfork) ", %eax\n"
        "  syscall\n"
        "  testq %rax, %rax\n"
        "  jz 1f\n"
        "  pushq %rdi\n"
        "  lock decl dovra_observe_sharing(%rip)\n"
        "  cmpq $-4095, %rax\n"
        "  jae 2f\n"
        "  ret\n"
        "2:\n"
        "  negl %eax\n"
        "  movl %eax, %edi\n"
        "  jmp dovra_observe_vfork_failed\n"
        "1:\n"
        "  jmp *%rdi\n"
        ".size vfork, .-vfork\n"
        ".size __vfork, .-__vfork\n");

/* clone, as a jump to the C library's once the flag is set (resolved at
 * load; had it not been, it fails). */
__attribute__((visibility("hidden"))) void* dovra_observe_next_clone;
__attribute__((visibility("hidden"), used)) int dovra_observe_no_clone(void) {
  errno = ENOSYS;
  return -1;
}
__asm__(".text\n"
        ".globl clone\n"
        ".globl __clone\n"
        ".type clone, @function\n"
        ".type __clone, @function\n"
        "clone:\n"
        "__clone:\n"
        "  movl $1, dovra_observe_check_pid(%rip)\n"
        "  movq dovra_observe_next_clone(%rip), %r11\n"
        "  testq %r11, %r11\n"
        "  jz dovra_observe_no_clone\n"
        "  jmp *%r11\n"
        ".size clone, .-clone\n"
        ".size __clone, .-__clone\n");

static void resolve_sharing_entries(void) {
  dovra_observe_next_clone = next_symbol("clone");
}
#else
static void resolve_sharing_entries(void) {}
#endif

/* Before the image is replaced: every record written, and the program named
 * with the working directory it is named in. */
static void before_exec(const char* path) {
  if (!g_active) return;
  if (foreign()) {
    /* Written at once, after the working directory its file holds. */
    emit(DOVRA_ELF_OBSERVE_EXEC, path);
    return;
  }
  emit_cwd();
  emit(DOVRA_ELF_OBSERVE_EXEC, path);
  lock();
  flush_locked();
  unlock();
}

static void exec_failed(const char* path, int error) {
  if (!g_active) return;
  emit2(DOVRA_ELF_OBSERVE_EXEC_FAILED, NULL, 0, NULL, 0);
  looked_up(AT_FDCWD, path, -1, error);
}

static int observed_execve(const char* path, char* const argv[], char* const envp[]) {
  RESOLVE(execve);
  before_exec(path);
  REAL(execve)(path, argv, envp);
  const int error = errno;
  exec_failed(path, error);
  errno = error;
  return -1;
}

static int is_path_error(int error) {
  return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT;
}

/* A script without a #! line, run as the shell would. */
static int exec_as_script(const char* path, char* const argv[], char* const envp[]) {
  int argc = 0;
  while (argv[argc] != NULL) ++argc;
  char* script[argc + 2];
  script[0] = (char*)"/bin/sh";
  script[1] = (char*)path;
  for (int i = 1; i <= argc; ++i) script[i + 1] = argv[i];
  return observed_execve("/bin/sh", script, envp);
}

/* `file` (`name` bytes) in the PATH element of `length` bytes at `dir`, the
 * working directory when that is empty, into `out` (length + name + 3 bytes). */
static void in_directory(char* out, const char* dir, size_t length, const char* file, size_t name) {
  if (length == 0) {
    memcpy(out, "./", 2);
    memcpy(out + 2, file, name + 1);
    return;
  }
  memcpy(out, dir, length);
  out[length] = '/';
  memcpy(out + length + 1, file, name + 1);
}

/* execvpe as glibc's: each directory of PATH in turn; each place where the
 * program was not is a lookup that found nothing. */
static int exec_search(const char* file, char* const argv[], char* const envp[]) {
  if (file == NULL || file[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (strchr(file, '/') != NULL) {
    observed_execve(file, argv, envp);
    if (errno == ENOEXEC) exec_as_script(file, argv, envp);
    return -1;
  }
  const char* path = getenv("PATH");
  if (path == NULL) path = "/bin:/usr/bin";
  const size_t name = strlen(file);
  int denied = 0;
  for (const char* dir = path;; ++dir) {
    const char* end = strchrnul(dir, ':');
    const size_t length = (size_t)(end - dir);
    char candidate[length + name + 3];
    in_directory(candidate, dir, length, file, name);
    observed_execve(candidate, argv, envp);
    const int error = errno;
    if (error == ENOEXEC) exec_as_script(candidate, argv, envp);
    if (error == EACCES)
      denied = 1;
    else if (!is_path_error(error))
      return -1;
    if (*end == '\0') break;
    dir = end;
  }
  errno = denied ? EACCES : ENOENT;
  return -1;
}

EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
  return observed_execve(path, argv, envp);
}
EXPORT int execv(const char* path, char* const argv[]) {
  return observed_execve(path, argv, environ);
}
EXPORT int execvp(const char* file, char* const argv[]) {
  return exec_search(file, argv, environ);
}
EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
  return exec_search(file, argv, envp);
}

/* execl, execle and execlp: their arguments as an array. */
#define COLLECT_ARGUMENTS(first, args, argv)  \
  int argc = 1;                               \
  va_start(args, first);                      \
  while (va_arg(args, char*) != NULL) ++argc; \
  va_end(args);                               \
  char* argv[argc + 1];                       \
  argv[0] = (char*)first;                     \
  va_start(args, first);                      \
  for (int i = 1; i <= argc; ++i) argv[i] = va_arg(args, char*)

EXPORT int execl(const char* path, const char* first, ...) {
  va_list args;
  COLLECT_ARGUMENTS(first, args, argv);
  va_end(args);
  return observed_execve(path, argv, environ);
}
EXPORT int execlp(const char* file, const char* first, ...) {
  va_list args;
  COLLECT_ARGUMENTS(first, args, argv);
  va_end(args);
  return exec_search(file, argv, environ);
}
EXPORT int execle(const char* path, const char* first, ...) {
  va_list args;
  COLLECT_ARGUMENTS(first, args, argv);
  char* const* envp = va_arg(args, char* const*);
  va_end(args);
  return observed_execve(path, argv, envp);
}

DECLARE_REAL(int, execveat, int, const char*, char* const[], char* const[], int);

/* As execve, for a program named relative to a directory; one run from the
 * descriptor itself cannot be named. */
EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) {
  RESOLVE(execveat);
  if (g_active && (path[0] == '\0' || (flags & AT_EMPTY_PATH)))
    emit(DOVRA_ELF_OBSERVE_UNSEEN, "a program run from a descriptor (execveat)");
  else if (g_active) {
    emit_cwd();
    emit_at(DOVRA_ELF_OBSERVE_EXEC, dirfd, path);
    if (!foreign()) {
      lock();
      flush_locked();
      unlock();
    }
  }
  REAL(execveat)(dirfd, path, argv, envp, flags);
  const int error = errno;
  if (g_active) {
    emit2(DOVRA_ELF_OBSERVE_EXEC_FAILED, NULL, 0, NULL, 0);
    looked_up(dirfd, path, -1, error);
  }
  errno = error;
  return -1;
}

/* The calls that reach files or processes, made through syscall() past
 * every entry point above: unseen. Others (futex, getrandom...) pass. */
static const char* unseen_call(long number) {
  switch (number) {
    case SYS_open:
    case SYS_openat:
    case SYS_openat2:
    case SYS_creat:
    case SYS_open_by_handle_at: return "a file opened by a direct system call";
    case SYS_stat:
    case SYS_lstat:
    case SYS_newfstatat:
    case SYS_statx:
    case SYS_access:
    case SYS_faccessat:
    case SYS_faccessat2:
    case SYS_readlink:
    case SYS_readlinkat:
    case SYS_getdents:
    case SYS_getdents64:
    case SYS_name_to_handle_at: return "a file looked up or listed by a direct system call";
    case SYS_execve:
    case SYS_execveat:
    case SYS_fork:
    case SYS_vfork:
    case SYS_clone:
    case SYS_clone3: return "a process started by a direct system call";
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_link:
    case SYS_linkat:
    case SYS_symlink:
    case SYS_symlinkat:
    case SYS_mknod:
    case SYS_mknodat:
    case SYS_truncate:
    case SYS_rmdir: return "a file changed by a direct system call";
    case SYS_chdir:
    case SYS_fchdir:
    case SYS_chroot:
    case SYS_pivot_root:
    case SYS_io_uring_setup: return "a working directory, root or ring set by a direct system call";
    default: return NULL;
  }
}

EXPORT long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
  va_end(args);
  const char* why = g_active ? unseen_call(number) : NULL;
  if (why != NULL) emit(DOVRA_ELF_OBSERVE_UNSEEN, why);
  return raw_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* Opened by handle, a file has no name the cache could look at again. */
DECLARE_REAL(int, open_by_handle_at, int, struct file_handle*, int);
EXPORT int open_by_handle_at(int mount, struct file_handle* handle, int flags) {
  RESOLVE(open_by_handle_at);
  if (g_active) emit(DOVRA_ELF_OBSERVE_UNSEEN, "a file opened by handle");
  return REAL(open_by_handle_at)(mount, handle, flags);
}

/* Past a change of root, every path names another file than it seems. */
DECLARE_REAL(int, chroot, const char*);
EXPORT int chroot(const char* path) {
  RESOLVE(chroot);
  if (g_active) emit(DOVRA_ELF_OBSERVE_UNSEEN, "a changed root directory");
  return REAL(chroot)(path);
}

/* A file a spawned process opens before its program starts: recorded when
 * the action is added, as the open it will be. */
DECLARE_REAL(int, posix_spawn_file_actions_addopen, posix_spawn_file_actions_t*, int, const char*, int,
             mode_t);
DECLARE_REAL(int, posix_spawn_file_actions_addchdir_np, posix_spawn_file_actions_t*, const char*);
DECLARE_REAL(int, posix_spawn_file_actions_addfchdir_np, posix_spawn_file_actions_t*, int);

EXPORT int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd, const char* path,
                                            int flags, mode_t mode) {
  RESOLVE(posix_spawn_file_actions_addopen);
  const int result = REAL(posix_spawn_file_actions_addopen)(actions, fd, path, flags, mode);
  if (result != 0 || !g_active) return result;
  const int error = errno;
  struct stat st;
  if (raw_syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) != 0) {
    if (flags & O_CREAT)
      emit(DOVRA_ELF_OBSERVE_WRITE, path);
    else
      looked_up(AT_FDCWD, path, -1, errno);
  } else if (S_ISREG(st.st_mode)) {
    if ((flags & O_ACCMODE) != O_WRONLY) emit(DOVRA_ELF_OBSERVE_READ, path);
    if (writes(flags)) emit(DOVRA_ELF_OBSERVE_WRITE, path);
  } else if (!S_ISDIR(st.st_mode)) {
    emit(DOVRA_ELF_OBSERVE_SPECIAL, path);
  }
  errno = error;
  return result;
}
EXPORT int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions, const char* path) {
  RESOLVE(posix_spawn_file_actions_addchdir_np);
  if (g_active) emit(DOVRA_ELF_OBSERVE_UNSEEN, "a spawned process's directory set before it starts");
  return REAL(posix_spawn_file_actions_addchdir_np)(actions, path);
}
EXPORT int posix_spawn_file_actions_addfchdir_np(posix_spawn_file_actions_t* actions, int fd) {
  RESOLVE(posix_spawn_file_actions_addfchdir_np);
  if (g_active) emit(DOVRA_ELF_OBSERVE_UNSEEN, "a spawned process's directory set before it starts");
  return REAL(posix_spawn_file_actions_addfchdir_np)(actions, fd);
}

DECLARE_REAL(int, fexecve, int, char* const[], char* const[]);

EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) {
  RESOLVE(fexecve);
  if (g_active) emit(DOVRA_ELF_OBSERVE_UNSEEN, "a program run from a descriptor (fexecve)");
  return REAL(fexecve)(fd, argv, envp);
}

static void spawned(const char* path, int result, pid_t* pid) {
  if (!g_active) return;
  if (result != 0) {
    looked_up(AT_FDCWD, path, -1, result);
    return;
  }
  char text[32];
  snprintf(text, sizeof text, "%ld", pid != NULL ? (long)*pid : -1L);
  emit(DOVRA_ELF_OBSERVE_SPAWNED, text);
}

EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  RESOLVE(posix_spawn);
  pid_t child = 0;
  const int result = REAL(posix_spawn)(&child, path, actions, attributes, argv, envp);
  const int error = errno;
  spawned(path, result, &child);
  if (pid != NULL && result == 0) *pid = child;
  errno = error;
  return result;
}

/* posix_spawnp: PATH searched here, each place where the program was not
 * recorded, the first that holds it run. */
EXPORT int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (strchr(file, '/') != NULL)
    return posix_spawn(pid, file, actions, attributes, argv, envp);
  const char* path = getenv("PATH");
  if (path == NULL) path = "/bin:/usr/bin";
  const size_t name = strlen(file);
  for (const char* dir = path;; ++dir) {
    const char* end = strchrnul(dir, ':');
    const size_t length = (size_t)(end - dir);
    char candidate[length + name + 3];
    in_directory(candidate, dir, length, file, name);
    if (raw_syscall(SYS_faccessat, AT_FDCWD, candidate, X_OK) == 0)
      return posix_spawn(pid, candidate, actions, attributes, argv, envp);
    if (g_active && is_absence(errno)) emit(DOVRA_ELF_OBSERVE_ABSENT, candidate);
    if (*end == '\0') break;
    dir = end;
  }
  return ENOENT;
}

/* ---- shared objects loaded while it runs ---- */

/* A library the dynamic loader opens is read by the loader itself, past every
 * entry point above: a plugin (gcc's -fplugin, the linker's LTO plugin) is
 * recorded as a program of the compile, hashed by content, once it is
 * loaded. The libraries a program starts with are its program's: they come
 * with it, as its version does. */
DECLARE_REAL(void*, dlopen, const char*, int);
DECLARE_REAL(void*, dlmopen, Lmid_t, const char*, int);

static void loaded(void* handle) {
  if (!g_active || handle == NULL) return;
  struct link_map* map = NULL;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == NULL) {
    emit(DOVRA_ELF_OBSERVE_UNSEEN, "a shared object whose file cannot be named");
    return;
  }
  /* Its own file, and those it needed that were not loaded before: each
   * object loaded after it in the chain. */
  for (; map != NULL; map = map->l_next)
    if (map->l_name != NULL && map->l_name[0] == '/') emit(DOVRA_ELF_OBSERVE_PROGRAM, map->l_name);
}

/* A shared object that could not be loaded: a plugin that is optional. A
 * path is a place that must stay empty, or a file whose content it was; a
 * bare name was looked for in places only the loader knows. */
static void not_loaded(const char* file) {
  if (!g_active) return;
  if (strchr(file, '/') == NULL) {
    emit(DOVRA_ELF_OBSERVE_UNSEEN, "a shared object looked for by name and not found");
    return;
  }
  struct stat st;
  if (raw_syscall(SYS_newfstatat, AT_FDCWD, file, &st, 0) != 0)
    looked_up(AT_FDCWD, file, -1, errno);
  else if (S_ISREG(st.st_mode))
    emit(DOVRA_ELF_OBSERVE_READ, file);
  else
    emit(DOVRA_ELF_OBSERVE_SPECIAL, file);
}

EXPORT void* dlopen(const char* file, int mode) {
  RESOLVE(dlopen);
  void* handle = REAL(dlopen)(file, mode);
  if (file != NULL && handle != NULL) loaded(handle);
  if (file != NULL && handle == NULL && !(mode & RTLD_NOLOAD)) not_loaded(file);
  return handle;
}

EXPORT void* dlmopen(Lmid_t namespace_id, const char* file, int mode) {
  RESOLVE(dlmopen);
  void* handle = REAL(dlmopen)(namespace_id, file, mode);
  if (file != NULL && handle != NULL) loaded(handle);
  if (file != NULL && handle == NULL && !(mode & RTLD_NOLOAD)) not_loaded(file);
  return handle;
}

EXPORT void _exit(int status) {
  RESOLVE(_exit);
  finish();
  REAL(_exit)(status);
}
EXPORT void _Exit(int status) {
  RESOLVE(_Exit);
  finish();
  REAL(_Exit)(status);
}
