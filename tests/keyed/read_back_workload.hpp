// A random workload of the store through services that answer some calls their own way (a read
// cache, mappings): whatever they answer, the store reads back what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed::test {

// 300 random operations on a new file in `dir` through `fs`, closed and opened again every 50;
// after each one every record reads back as the model has it and both indexes agree with it.
inline void run_read_back_workload(FileServices& fs, const std::string& dir, uint64_t seed) {
  std::mt19937_64 rng(seed);
  KeyedFile f(small_description(), dir, fs);
  ASSERT_EQ(f.create_file(), 0);
  Content model;
  for (int i = 0; i < 300; ++i) {
    Op op = make_op(rng, model);
    uint32_t r = 0;
    if (run_op(f, op, r) == 0) apply(model, op, r);
    if (i % 50 == 49) {
      ASSERT_EQ(f.close_file(), 0);
      ASSERT_EQ(f.open_file(), 0);
    }
    std::string problem;
    ASSERT_EQ(read_all(f, &problem), model) << i;
    ASSERT_EQ(problem, "");
    ASSERT_EQ(check_indexes(f, model), "") << i;
  }
  ASSERT_EQ(f.close_file(), 0);
}

}  // namespace tav::keyed::test
