// A printer port for tests that keeps what it is given: the bytes of the open printout, every
// finished printout, and the calls it saw. Writes can be made to fail.
#pragma once

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "print/printer_port.hpp"

namespace tav::testing {

class MemoryPort : public print::PrinterPort {
 public:
  print::IoResult open() override {
    ++opens;
    if (fail_open) return print::IoResult::failure(ENODEV, "no printer");
    if (!open_) current.clear();
    open_ = true;
    return {};
  }
  print::IoResult write(std::string_view bytes) override {
    int n = ++writes;
    if (!open_) return print::IoResult::failure(EBADF, "printer is not open");
    if (failing_writes.count(n) != 0) return print::IoResult::failure(EIO, "paper jam");
    current.append(bytes);
    all.append(bytes);
    return {};
  }
  print::IoResult close() override {
    ++closes;
    if (open_) printouts.push_back(current);
    open_ = false;
    return {};
  }
  bool is_open() const override { return open_; }
  int16_t status() override { return status_byte; }

  std::string current;                 // the bytes of the open (or last) printout
  std::string all;                     // every byte ever written
  std::vector<std::string> printouts;  // each closed printout's bytes
  std::set<int> failing_writes;        // 1-based numbers of the write calls that fail
  bool fail_open = false;
  int16_t status_byte = 0x90;
  int opens = 0, writes = 0, closes = 0;

 private:
  bool open_ = false;
};

}  // namespace tav::testing
