/* The least a compiler launcher can do on a hit: copy the object a
 * reference build made, and write a dependency file naming the source. No
 * key, no lookup, no check: a floor under every cache, measured through the
 * same Ninja and shell as they are (bench/build.sh).
 *
 * usage: copy_launcher REFERENCE_BUILD_DIR COMPILER ARGS...   (in the build
 * directory, which holds the object under the same relative name as the
 * reference) */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int copy(const char* from, const char* to) {
  char buffer[1 << 16];
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return close(in), -1;
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0)
    if (write(out, buffer, (size_t)n) != n) n = -1;
  close(in);
  return close(out) != 0 || n < 0 ? -1 : 0;
}

int main(int argc, char** argv) {
  const char *object = NULL, *depfile = NULL, *source = NULL;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) object = argv[++i];
    else if (strcmp(argv[i], "-MF") == 0 && i + 1 < argc) depfile = argv[++i];
    else if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) source = argv[++i];
    else if (strcmp(argv[i], "-MT") == 0 && i + 1 < argc) ++i;
  }
  if (argc < 3 || object == NULL || source == NULL) return fprintf(stderr, "copy_launcher: no -o or -c\n"), 2;
  char reference[4096];
  if (snprintf(reference, sizeof reference, "%s/%s", argv[1], object) >= (int)sizeof reference) return 2;
  if (copy(reference, object) != 0) return perror(reference), 1;
  if (depfile == NULL) return 0;
  FILE* out = fopen(depfile, "w");
  if (out == NULL) return perror(depfile), 1;
  fprintf(out, "%s: %s\n", object, source);
  return fclose(out) != 0;
}
