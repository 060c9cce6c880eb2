/*
 * Reads local date and time from the system clock, and elapsed milliseconds from the steady clock,
 * which setting the date does not move.
 */
#include "runtime/platform/clock.hpp"

#include <chrono>
#include <ctime>

namespace tav::platform {

uint64_t Clock::elapsed_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

namespace {
class SystemClock : public Clock {
 public:
  LocalTime now() override {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tav::platform
