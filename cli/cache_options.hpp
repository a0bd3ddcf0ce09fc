// The options compile and cache share: where the store is, how large it may
// grow, and the remote.
#pragma once

#include <dovra_elf/cache.hpp>
#include <string_view>

#include "arguments.hpp"

namespace dovra_elf_cli {

inline constexpr OptionSpec kCacheDirOption{"cache-dir", 0, "DIR",
                                            "the local store (default: $DOVRA_ELF_CACHE_DIR,\n"
                                            "else $XDG_CACHE_HOME/dovra-elf, else\n"
                                            "~/.cache/dovra-elf)"};
inline constexpr OptionSpec kMaxSizeOption{"max-size", 0, "SIZE",
                                           "the store's limit, with K, M, G or T (powers of\n"
                                           "1024; default 5G); least recently used entries\n"
                                           "go first"};
inline constexpr OptionSpec kRemoteOption{"remote", 0, "URL",
                                          "a Redis shared by a team (default:\n"
                                          "$DOVRA_ELF_REMOTE): redis://[[USER]:PASSWORD@]\n"
                                          "HOST[:PORT][/DB][?OPTIONS] or\n"
                                          "redis+unix://[[USER]:PASSWORD@]/PATH[?OPTIONS];\n"
                                          "OPTIONS, joined by '&': read-only,\n"
                                          "connect-timeout=MS (100), timeout=MS (1000),\n"
                                          "password-file=FILE"};
inline constexpr OptionSpec kSecretOption{"remote-secret-file", 0, "FILE",
                                          "sign remote values and use only signed ones\n"
                                          "(default: the file $DOVRA_ELF_REMOTE_SECRET_FILE\n"
                                          "names)"};

// The cache the options name; a malformed URL or an unreadable secret is a
// Failure of `command`.
dovra_elf::Cache open_cache(const Arguments& arguments, std::string_view command);

// What a cache problem says in a warning.
std::string cache_problem(const dovra_elf::ElfError& error);

}  // namespace dovra_elf_cli
