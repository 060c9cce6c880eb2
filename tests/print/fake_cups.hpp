// A spooler client for tests: answers lookups from a table and keeps submitted jobs.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "print/cups_client.hpp"

namespace tav::testing {

// Tests set the public fields directly and may change them between calls. Both calls wait first
// and look at spooler_up next, so a cancel wins over a spooler that is down.
class FakeCups : public print::CupsClient {
 public:
  struct Job {
    std::string queue, title, data;
  };

  // A slow spooler: asks wait this many times before it answers (a cancel answers at once).
  bool slow_answer(print::PrinterWait* wait) {
    for (int i = 0; i < answer_ticks; ++i)
      if (wait != nullptr && !wait->keep_waiting()) return false;
    return true;
  }

  print::QueueInfo lookup(std::string_view name, print::PrinterWait* wait) override {
    // Logged before anything can fail and with the name as it was asked, so a lookup of the
    // default queue shows as "".
    lookups.emplace_back(name);
    // A cancelled lookup and a spooler that is down give the same default QueueInfo.
    if (!slow_answer(wait) || !spooler_up) return {};
    auto it = queues.find(std::string(name.empty() ? default_queue : name));
    if (it == queues.end()) return {print::QueueReach::kNoQueue, "", 3, true, {}};
    // Reach and name are set on a copy, so a test can enter a queue as {} and still have it found.
    print::QueueInfo info = it->second;
    info.reach = print::QueueReach::kFound;
    info.name = it->first;
    return info;
  }

  print::IoResult submit_raw(std::string_view name, std::string_view title,
                             std::shared_ptr<const std::string> data,
                             print::PrinterWait* wait) override {
    if (!slow_answer(wait)) return print::IoResult::failure(ECANCELED, "print job cancelled");
    if (!spooler_up) return print::IoResult::failure(EIO, "print spooler not reachable");
    std::string queue(name.empty() ? default_queue : name);
    if (queues.count(queue) == 0) return print::IoResult::failure(ENOENT, "no such queue");
    // The count above has ruled out a missing queue; operator[] alone would add one.
    if (!queues[queue].accepting) return print::IoResult::failure(EIO, "queue rejects jobs");
    jobs.push_back({queue, std::string(title), *data});
    return {};
  }

  std::map<std::string, print::QueueInfo> queues;
  std::string default_queue;
  bool spooler_up = true;
  int answer_ticks = 0;
  std::vector<std::string> lookups;
  std::vector<Job> jobs;
};

}  // namespace tav::testing
