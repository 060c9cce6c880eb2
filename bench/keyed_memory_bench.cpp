// Peak memory (max RSS) of a process with the bench collection (TAV_BENCH_RECIPES) open and browsed
// as the recipe list does: a key cache of 0.25, locator searches with a page each, then every
// recipe in name order. Prints the figure in MiB against the 32 MiB target.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bench/bench_data.hpp"

int main() {
  using namespace tav;
  // The files are made in a child, so that making them does not count.
  if (pid_t pid = fork(); pid == 0) {
    bench::ensure_data();
    _exit(0);
  } else {
    int st;
    waitpid(pid, &st, 0);
  }
  data::RecipeFile rf(bench::data_dir());
  keyed::KeyedFile& f = rf.file();
  if (f.open_file() != 0) return 1;
  f.set_key_cache(data::kByName, 0.25);
  const char* probes[] = {"a", "ch", "Gra", "m", "Smo", "z", "Lemon", "Aunt", "Quick", "w"};
  for (int i = 0; i < 2000; ++i) {
    text::assign(rf.name(), probes[i % 10]);
    // Browsing as the list does; the memory it takes is measured, not the codes (a probe after
    // the last name rightly reads nothing).
    keyed::ignore_code(f.seek_key(data::kByName));
    for (int k = 0; k < 17; ++k) keyed::ignore_code(f.next_record());
  }
  uint32_t n = 0;
  if (f.set_position(data::kByName) != 0) return 1;
  while (f.next_record() == 0) ++n;
  f.free_key_cache(data::kByName);
  if (f.close_file() != 0) return 1;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  double mib = double(ru.ru_maxrss) / 1024.0;
  std::printf("browsed %u recipes in name order; peak memory (max RSS) %.1f MiB (target < 32)\n", n,
              mib);
  return mib < 32 ? 0 : 1;
}
