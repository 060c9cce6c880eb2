// Runs fn(i) for every i below n on up to eight threads, in stretches; returns when all are
// done. For work on independent items (one recipe each) that shares nothing writable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

namespace tav::interchange {

template <typename Fn>
void parallel_for(size_t n, Fn fn) {
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  if (n < 256 || threads == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  const size_t stretch = (n + threads - 1) / threads;
  std::vector<std::future<void>> done;
  for (size_t b = 0; b < n; b += stretch)
    done.push_back(std::async(std::launch::async, [b, e = std::min(n, b + stretch), &fn] {
      for (size_t i = b; i < e; ++i) fn(i);
    }));
  for (auto& d : done) d.get();
}

}  // namespace tav::interchange
