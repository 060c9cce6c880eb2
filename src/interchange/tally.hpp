// Counts by kind, in the order the kinds were first met, for a subcommand's summary: "26
// duplicates skipped, 1 file not parsed".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tav::interchange {

// A kind of outcome, named for one and for several.
struct Kind {
  const char* one;
  const char* many;
};

class Tally {
 public:
  void add(const Kind& kind, size_t n = 1) {
    if (n == 0) return;
    for (Count& c : counts_)
      if (std::string(c.kind.one) == kind.one) {
        c.n += n;
        return;
      }
    counts_.push_back({kind, n});
  }
  size_t count(const Kind& kind) const {
    for (const Count& c : counts_)
      if (std::string(c.kind.one) == kind.one) return c.n;
    return 0;
  }
  bool empty() const { return counts_.empty(); }
  // "26 duplicates skipped, 1 file not parsed"; empty when nothing was counted.
  std::string text() const {
    std::string out;
    for (const Count& c : counts_)
      out += (out.empty() ? "" : ", ") + std::to_string(c.n) + " " +
             (c.n == 1 ? c.kind.one : c.kind.many);
    return out;
  }

 private:
  struct Count {
    Kind kind;
    size_t n;
  };
  std::vector<Count> counts_;
};

}  // namespace tav::interchange
