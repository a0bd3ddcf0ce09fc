// A program outside the project that uses the installed cache: an entry put
// into a fresh store comes back, and the remote (a socket that does not
// exist) is reported as a problem, never a failure.
#include <stdlib.h>

#include <cstdio>
#include <dovra_elf/cache.hpp>
#include <string>

int main() {
  std::string directory = "/tmp/dovra-elf-consumer-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) return 1;
  auto cache = dovra_elf::Cache::open({.directory = directory, .remote = std::vector<std::string>{"redis+unix:///nonexistent/socket"}});
  if (!cache) return 2;
  dovra_elf::CacheKey key{};
  key.fill(7);
  const dovra_elf::CacheEntry entry{{{"k.o", {1, 2, 3}}}, {'o', 'u', 't'}, {}};
  cache->put(key, entry);
  const bool hit = cache->get(key) == entry;
  const bool remote_reported = !cache->problems().empty();
  (void)cache->clear();
  std::filesystem::remove_all(directory);
  if (!hit) return 3;
  if (!remote_reported) return 4;
  std::puts("consumer ok");
}
