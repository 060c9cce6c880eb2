// The index's page cache over a file of several thousand pages: whichever pages it holds (all of
// them, or 16 taken in and given up again and again), a search finds exactly the entry it looks
// for, in every part of the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime/keyed/index_file.hpp"
#include "runtime/keyed/mem_file_services.hpp"

namespace tav::keyed {
namespace {

// Entry i: its number in eight digits, then four bytes of it (distinct and in order).
std::string entry(uint32_t i) {
  char key[9];
  std::snprintf(key, sizeof key, "%08u", i);
  std::string e(key, 8);
  for (int shift = 24; shift >= 0; shift -= 8) e.push_back(char(i >> shift));
  return e;
}

TEST(IndexCache, FindsEveryEntryAcrossThousandsOfPages) {
  constexpr uint32_t kEntries = 800000;  // about 2,600 leaves: three blocks of the frame table
  MemFileServices fs;
  const IndexParams params{8, 0, 1, 7};
  uint32_t next = 0;
  std::string current;
  ASSERT_EQ(IndexFile::build(fs, "/x/T.K01", params, 1,
                             [&](const char*& e) {
                               if (next == kEntries) {
                                 e = nullptr;
                               } else {
                                 current = entry(next++);
                                 e = current.data();
                               }
                               return 0;
                             }),
            0);
  for (double fraction : {1.0, 0.0}) {  // every page kept; the 16 pages always kept
    IndexFile index(fs, "/x/T.K01", params);
    ASSERT_EQ(index.open(1, true, 1), 0);
    ASSERT_GT(index.page_count(), 2 * 1024u);
    index.set_cache(fraction);
    for (int round = 0; round < 2; ++round)  // the second round from the cache, where it holds
      for (uint32_t i = round; i < kEntries; i += 997) {
        std::string out;
        bool found = false;
        ASSERT_EQ(index.first_ge(entry(i), out, found), 0) << i;
        ASSERT_TRUE(found) << i;
        ASSERT_EQ(out, entry(i)) << "fraction " << fraction << ", entry " << i;
      }
  }
}

}  // namespace
}  // namespace tav::keyed
