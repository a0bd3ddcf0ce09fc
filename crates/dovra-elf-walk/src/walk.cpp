/*
 * Walks sources for their include-aware fingerprints, one at a time or on several threads. Each
 * walk gathers the digest, the files entered, the includes not found and the existing directories
 * nearest to the failed lookups; walks share no state with each other. The parallel path claims
 * sources through a shared counter and parks results by index, so the callback still runs on the
 * calling thread in source order.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <dovra_elf/walk.hpp>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace dovra_elf {

// Climbs from the parent of `tried` until a directory resolves: for "a/b/x.h" with only "a"
// present it probes "a/b", then "a", and returns the real path of "a".
std::string nearest_existing_directory(const std::filesystem::path& tried) {
  std::filesystem::path directory = tried.parent_path();
  for (;;) {
    const std::filesystem::path probe = directory.empty() ? std::filesystem::path(".") : directory;
    struct stat st {};
    char resolved[PATH_MAX];
    if (stat(probe.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && realpath(probe.c_str(), resolved) != nullptr)
      return resolved;
    // A relative path ends at the empty path, probed as "."; the root is its own parent, so
    // without this test the climb would never end.
    if (directory.empty() || directory == directory.root_path()) return "/";
    directory = directory.parent_path();
  }
}

Walked walk_source(const std::string& source, std::span<const std::filesystem::path> include_dirs) {
  Walked walked{source, std::nullopt, {}, {}, {}, {}};
  // Includes are looked for in few directories: each is resolved once.
  std::unordered_map<std::string, std::string> nearest;  // by the directory looked in
  IncludeSearch search{{include_dirs.begin(), include_dirs.end()}, [&](const IncludeLookup& lookup) {
                         for (const auto& tried : lookup.tried) {
                           const auto [at, added] = nearest.try_emplace(tried.parent_path().string());
                           if (added) at->second = nearest_existing_directory(tried);
                           walked.watched.insert(at->second);
                         }
                         // A name found in a search directory is not missing, yet the places tried
                         // before it stay watched.
                         if (lookup.found) return;
                         MissingInclude missing{lookup.includer.string(), std::string(lookup.name), {}};
                         for (const auto& tried : lookup.tried) missing.looked_for.push_back(tried.string());
                         walked.missing.push_back(std::move(missing));
                       }};
  Sha256 digest;
  VisitedSet visited;
  // '-': standard input, whose includes are found from the current directory.
  const auto result = source == "-" ? hash_local_input(digest, Fd(dup(STDIN_FILENO)), source, visited, search)
                                    : hash_local_source(digest, source, visited, search);
  if (!result) {
    // `files` stays empty and the partial digest is never finalized.
    walked.error = result.error();
    return walked;
  }
  walked.fingerprint = digest.finalize();
  walked.files.assign(visited.begin(), visited.end());
  return walked;
}

void walk_in_order(std::span<const std::string> sources, std::span<const std::filesystem::path> include_dirs,
                   unsigned jobs, const std::function<void(Walked&)>& on_walked) {
  if (jobs <= 1 || sources.size() <= 1) {
    for (const std::string& source : sources) {
      Walked walked = walk_source(source, include_dirs);
      on_walked(walked);
    }
    return;
  }
  std::vector<std::optional<Walked>> results(sources.size());
  // What a walk threw (out of memory), rethrown on this thread in its turn.
  std::vector<std::exception_ptr> thrown(sources.size());
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<std::size_t> next{0};
  const auto walk_next = [&]() -> bool {
    // Each index goes to exactly one thread.
    const std::size_t i = next++;
    if (i >= sources.size()) return false;
    Walked walked;
    std::exception_ptr failure;
    try {
      walked = walk_source(sources[i], include_dirs);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(mutex);
    // Set even after a throw, or the wait for this slot would never end.
    results[i] = std::move(walked);
    thrown[i] = failure;
    done.notify_one();
    return true;
  };
  // Declared after the state the helpers use, so an exception leaving here stops and joins them
  // before that state is destroyed.
  std::vector<std::jthread> helpers;  // this thread walks too, and hands the results over
  try {
    for (std::size_t t = 1; t < std::min<std::size_t>(jobs, sources.size()); ++t)
      helpers.emplace_back([&](const std::stop_token& stop) {
        while (!stop.stop_requested() && walk_next()) {
        }
      });
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones there are walk them all.
  }
  std::size_t handed = 0;
  // Without `wait` it stops at the first unfinished source: with 0 and 2 done, only 0 is handed
  // over.
  const auto hand_over_done = [&](bool wait) {
    for (; handed < sources.size(); ++handed) {
      std::unique_lock lock(mutex);
      if (wait) done.wait(lock, [&] { return results[handed].has_value(); });
      if (!results[handed]) return;
      if (thrown[handed]) std::rethrow_exception(thrown[handed]);
      Walked walked = std::move(*results[handed]);
      results[handed].reset();
      // Lets helpers store results while the callback runs.
      lock.unlock();
      on_walked(walked);
    }
  };
  while (walk_next()) hand_over_done(false);
  hand_over_done(true);
}

}  // namespace dovra_elf
