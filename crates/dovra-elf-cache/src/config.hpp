// The settings' one table: each key of the config file, the environment
// variable that overrides it, and how its value is read.
#pragma once

#include <dovra_elf/cache.hpp>

#include "store.hpp"

namespace dovra_elf::cache_config {

// The settings of the config files: the store's own (when `store` is not
// null), else the user's, else the system's.
[[nodiscard]] Result<CacheOptions> parse(const cache_store::Store* store);

// Each setting `given` leaves unset, from the environment, else `config`,
// else its default.
[[nodiscard]] Result<CacheOptions> resolve(CacheOptions given, const CacheOptions& config);

}  // namespace dovra_elf::cache_config
