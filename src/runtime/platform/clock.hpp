// The wall clock behind a seam, so tests can fix the date and time.
#pragma once

#include <cstdint>

namespace tav::platform {

struct LocalTime {
  int year = 2000;  // e.g. 2026
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..59
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime now() = 0;
  // Milliseconds from a fixed point, never going back: for how long something has taken.
  virtual uint64_t elapsed_ms();
};

// The system's local time.
Clock& system_clock();

// A clock that always answers the time it was given.
class FixedClock : public Clock {
 public:
  explicit FixedClock(LocalTime t) : t_(t) {}
  LocalTime now() override { return t_; }
  void set(LocalTime t) { t_ = t; }
  // Each elapsed_ms() call moves the elapsed time on by step_ms first (0: it stands still).
  uint64_t elapsed_ms() override { return elapsed_ += step_ms_; }
  void set_step_ms(uint64_t step) { step_ms_ = step; }

 private:
  LocalTime t_;
  uint64_t elapsed_ = 0, step_ms_ = 0;
};

}  // namespace tav::platform
