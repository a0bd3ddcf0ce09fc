// The options compile and cache share: where the store is, how large it may
// grow, and the remote.
#pragma once

#include <dovra_elf/cache.hpp>
#include <string_view>

#include "arguments.hpp"

namespace dovra_elf_cli {

inline constexpr OptionSpec kCacheDirOption{"cache-dir", 0, true};
inline constexpr OptionSpec kMaxSizeOption{"max-size", 0, true};
inline constexpr OptionSpec kRemoteOption{"remote", 0, true};
inline constexpr OptionSpec kSecretOption{"remote-secret-file", 0, true};

inline constexpr std::string_view kCacheOptionsUsage =
    "  --cache-dir DIR        the local store (default: $DOVRA_ELF_CACHE_DIR, else\n"
    "                         $XDG_CACHE_HOME/dovra-elf, else ~/.cache/dovra-elf)\n"
    "  --max-size SIZE        the store's limit, with K, M, G or T (powers of 1024;\n"
    "                         default 5G); least recently used entries go first\n"
    "  --remote URL           a Redis shared by a team (default: $DOVRA_ELF_REMOTE):\n"
    "                         redis://[[USER]:PASSWORD@]HOST[:PORT][/DB][?OPTIONS] or\n"
    "                         redis+unix://[[USER]:PASSWORD@]/PATH[?OPTIONS]; OPTIONS,\n"
    "                         joined by '&': read-only, connect-timeout=MS (100),\n"
    "                         timeout=MS (1000), password-file=FILE\n"
    "  --remote-secret-file FILE\n"
    "                         sign remote values and use only signed ones (default:\n"
    "                         the file $DOVRA_ELF_REMOTE_SECRET_FILE names)\n";

// The cache the options name; a malformed URL or an unreadable secret is a
// Failure of `command`.
dovra_elf::Cache open_cache(const Arguments& arguments, std::string_view command);

// What a cache problem says in a warning.
std::string cache_problem(const dovra_elf::ElfError& error);

}  // namespace dovra_elf_cli
