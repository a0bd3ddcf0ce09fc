// Fingerprints of many sources as build tools need them: in parallel, handed
// over in argument order, each with the files read, the includes found nowhere
// and the directories whose change could change it.
#pragma once

#include <dovra_elf/lib.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dovra_elf {

// An include line whose name resolved nowhere.
struct MissingInclude {
  std::string includer;  // the including file, as the walk reached it
  std::string name;
  std::vector<std::string> looked_for;  // every path tried, in search order
};

// What fingerprinting one source gave.
struct Walked {
  std::string source;             // as given
  std::optional<ElfError> error;  // set when the walk failed
  Sha256::Digest fingerprint{};
  std::vector<std::string> files;  // canonical paths, in the order read
  std::vector<MissingInclude> missing;
  // Canonical directories where creating a file could change the walk: the
  // nearest existing directory above every path tried in vain.
  VisitedSet watched;
};

// The canonical path of the nearest existing directory above `tried`: a file
// created at `tried` (or a directory on the way to it) changes its time stamp.
std::string nearest_existing_directory(const std::filesystem::path& tried);

Walked walk_source(const std::string& source, std::span<const std::filesystem::path> include_dirs);

// Walks every source on up to `jobs` threads and hands each result to
// `on_walked` on the calling thread, in the order of `sources`, as soon as it
// and all before it are done.
void walk_in_order(std::span<const std::string> sources, std::span<const std::filesystem::path> include_dirs,
                   unsigned jobs, const std::function<void(Walked&)>& on_walked);

}  // namespace dovra_elf
