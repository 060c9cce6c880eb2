// The wall clock behind a seam, so tests can fix the date and time.
#pragma once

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
};

// The system's local time.
Clock& system_clock();

// A clock that always answers the time it was given.
class FixedClock : public Clock {
 public:
  explicit FixedClock(LocalTime t) : t_(t) {}
  LocalTime now() override { return t_; }
  void set(LocalTime t) { t_ = t; }

 private:
  LocalTime t_;
};

}  // namespace tav::platform
