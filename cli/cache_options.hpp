// The options compile and cache share: where the store is, how large it may
// grow, and the remote.
#pragma once

#include <dovra_elf/cache.hpp>
#include <string_view>

#include "arguments.hpp"

namespace dovra_elf_cli {

// The name is the key cache_options looks up, so the two must change together. The 0 stands where
// an option with a short form has its letter, as include-dir has 'I' in compile's table. The
// defaults in the text are not applied by cache_options: without this option it leaves the
// directory as a new CacheOptions has it.
inline constexpr OptionSpec kCacheDirOption{"cache-dir", 0, "DIR",
                                            "the local store (default: $DOVRA_ELF_CACHE_DIR,\n"
                                            "else $XDG_CACHE_HOME/dovra-elf, else\n"
                                            "~/.cache/dovra-elf)"};
// Only a size given with this option goes through parse_size in cache_options, and one it refuses
// ends in a bad-usage Failure. By the units listed, 5G is 5 * 1024^3 = 5368709120 bytes, while 5GB
// is 5000000000.
inline constexpr OptionSpec kMaxSizeOption{"max-size", 0, "SIZE",
                                           "the store's limit (default: $DOVRA_ELF_MAX_SIZE,\n"
                                           "else the config's max_size, else 5G): a number\n"
                                           "with K, M, G, T or KiB, MiB, GiB, TiB (powers of\n"
                                           "1024) or KB, MB, GB, TB (powers of 1000); least\n"
                                           "recently used entries go first"};
// cache_options reads this with values() and passes each URL on as written, without looking at its
// form; a malformed one shows only when open_cache opens the cache. One URL listing several
// ?cluster seeds is still one element, while two --remote options make two.
inline constexpr OptionSpec kRemoteOption{"remote", 0, "URL",
                                          "a shared store; repeated, the shards of one\n"
                                          "store (default: $DOVRA_ELF_REMOTE, else the\n"
                                          "config's remote, URLs separated by spaces):\n"
                                          "redis://[[USER]:PASSWORD@]\n"
                                          "HOST[:PORT][/DB][?ATTRIBUTES],\n"
                                          "redis+unix://[[USER]:PASSWORD@]/PATH[?...],\n"
                                          "redis://HOST[:PORT][,HOST[:PORT]]...?cluster (a\n"
                                          "Redis Cluster, through the first of those seeds\n"
                                          "that answers) or\n"
                                          "http[s]://[USER:PASSWORD@]HOST[:PORT]/PREFIX/[?...];\n"
                                          "ATTRIBUTES, joined by '&': read-only,\n"
                                          "connect-timeout=MS (100), timeout=MS (1000, for\n"
                                          "a whole exchange), backoff=MS (30000: how long a\n"
                                          "failed server is left alone), password-file=FILE,\n"
                                          "bearer-token-file=FILE (HTTP), ca-file=FILE\n"
                                          "(https: the CAs trusted instead of the system's)"};
// cache_options stores just the path and does not open the file, so an unreadable one comes to
// light in open_cache.
inline constexpr OptionSpec kSecretOption{"remote-secret-file", 0, "FILE",
                                          "sign remote values and use only signed ones\n"
                                          "(default: the file $DOVRA_ELF_REMOTE_SECRET_FILE\n"
                                          "names, else the config's remote_secret_file)"};

// The settings the options give, unresolved; a malformed size is a Failure of `command`.
dovra_elf::CacheOptions cache_options(const Arguments& arguments, std::string_view command);

// The cache the options name; a malformed URL or an unreadable secret is a
// Failure of `command`.
dovra_elf::Cache open_cache(const Arguments& arguments, std::string_view command);

// What a cache problem says in a warning.
std::string cache_problem(const dovra_elf::ElfError& error);

}  // namespace dovra_elf_cli
