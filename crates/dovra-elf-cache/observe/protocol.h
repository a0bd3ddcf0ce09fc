/* What the observer library and the cache say to each other: the names of the
 * variables that switch it on, and the records it writes. C and C++ alike. */
#ifndef DOVRA_ELF_OBSERVE_PROTOCOL_H
#define DOVRA_ELF_OBSERVE_PROTOCOL_H

/* The directory each observed process writes its records to, in a file
 * named by its process id (decimal). */
#define DOVRA_ELF_OBSERVE_DIR_VARIABLE "DOVRA_ELF_OBSERVE_DIR"

/* The first record of every program image the library is loaded into
 * carries this text: records of another version are never read. */
#define DOVRA_ELF_OBSERVE_VERSION "dovra-elf-observe 2"

/* The file name, as installed beside the command (see observer_library). */
#define DOVRA_ELF_OBSERVE_LIBRARY "libdovra-elf-observe.so"

/* A record: one kind byte, the payload's length as 4 little-endian bytes,
 * then the payload. Paths are as the process named them; a relative one is
 * resolved in the working directory of the latest Cwd record. */
enum dovra_elf_observe_kind {
  DOVRA_ELF_OBSERVE_START = 'S',   /* a program image begins: the version text */
  DOVRA_ELF_OBSERVE_FORKED = 'K',  /* a forked copy begins: the parent's process id */
  DOVRA_ELF_OBSERVE_PROGRAM = 'P', /* the image's own file (/proc/self/exe), or a shared object it loaded */
  DOVRA_ELF_OBSERVE_CWD = 'C',     /* the working directory, at start and after a change */
  DOVRA_ELF_OBSERVE_READ = 'R',    /* a regular file opened for reading */
  DOVRA_ELF_OBSERVE_ABSENT = 'A',  /* a lookup that found nothing (ENOENT, ENOTDIR) */
  DOVRA_ELF_OBSERVE_WRITE = 'W',   /* created, written, truncated, or a rename's or link's new name */
  DOVRA_ELF_OBSERVE_REMOVE = 'D',  /* removed, or a rename's old name */
  DOVRA_ELF_OBSERVE_EXEC = 'X',    /* about to replace the image with this program */
  DOVRA_ELF_OBSERVE_EXEC_FAILED = 'F',
  DOVRA_ELF_OBSERVE_SPAWNED = 'N',  /* posix_spawn started this process id (decimal) */
  DOVRA_ELF_OBSERVE_SPECIAL = 'V',  /* a device, FIFO or socket opened: the path */
  DOVRA_ELF_OBSERVE_LISTING = 'L',  /* a directory listed */
  DOVRA_ELF_OBSERVE_UNSEEN = 'U',   /* something the library cannot follow: what it was */
  DOVRA_ELF_OBSERVE_OVERFLOW = 'O', /* records were dropped: the process wrote too many */
  DOVRA_ELF_OBSERVE_EXIT = 'T',     /* the process ends */
};

/* At most this many bytes of records per process; past it, one overflow
 * record and nothing more. */
#define DOVRA_ELF_OBSERVE_LIMIT (16u << 20)

#endif
