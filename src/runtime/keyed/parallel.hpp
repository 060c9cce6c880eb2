// Work split over a few threads for the store's large passes (the word entries of a large batch
// read back from its slots, the sort of a full run buffer). Each part must touch only what is
// its own; in_parallel returns when all are done.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tav::keyed {

// The most threads one pass takes, the calling one included.
inline size_t parallel_threads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
}

// Runs work(part) for every part below `parts`: part 0 on the calling thread, the others on
// threads of their own, or on the calling thread too when no thread can be started.
template <class Work>
void in_parallel(size_t parts, const Work& work) {
  std::vector<std::thread> helpers;
  for (size_t part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back([&work, part] { work(part); });
    } catch (const std::system_error&) {
      work(part);
    }
  }
  if (parts > 0) work(0);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace tav::keyed
