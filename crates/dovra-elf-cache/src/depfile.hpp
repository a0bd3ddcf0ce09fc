// The Make dependency files gcc writes, as an entry keeps them: the files the
// first rule names, those under the base directory relative to the working
// directory; and restored naming this compile's targets.
#pragma once

#include <cstdint>
#include <dovra_elf/cache.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"

namespace dovra_elf::cache_depfile {

// The prerequisites of `text`, then each of `more` it does not name, as an
// entry stores them.
[[nodiscard]] std::vector<std::uint8_t> stored(std::string_view text, const cache_arguments::BaseDir& base,
                                               std::span<const std::string> more = {});

// The dependency file `file` asks for, naming what `stored` holds; nullopt
// when it is no stored form.
[[nodiscard]] std::optional<std::string> restored(std::span<const std::uint8_t> stored,
                                                  const DependencyFile& file,
                                                  const cache_arguments::BaseDir& base);

}  // namespace dovra_elf::cache_depfile
