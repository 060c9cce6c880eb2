// A port that hands the printer its bytes in batches: writes are gathered until kBatchBytes are
// waiting, and the rest goes out at close(). A printout of many small blocks then costs one
// write to the printer per batch instead of one (with its signal handling) per block.
//
// Nothing is lost or reordered: a batch is written by the inner port, which waits for a slow
// printer and asks its PrinterWait as it always does (F5, Ctrl-Break, the error line and the
// retry from the exact byte). A failed batch write is reported by the write() or close() that
// handed it over, with `written` the bytes of that call that reached the printer; the rest of
// the batch is dropped, as the printout writes nothing more after a failure anyway. A port
// destroyed without close() drops what is waiting, as an abandoned printout is dropped.
// status(), open() and the PrinterWait are the inner port's.
#pragma once

#include <memory>
#include <string>

#include "print/printer_port.hpp"

namespace tav::print {

class BatchingPort : public PrinterPort {
 public:
  static constexpr size_t kBatchBytes = 64 * 1024;

  explicit BatchingPort(std::unique_ptr<PrinterPort> inner) : inner_(std::move(inner)) {}
  ~BatchingPort() override;
  BatchingPort(const BatchingPort&) = delete;
  BatchingPort& operator=(const BatchingPort&) = delete;

  IoResult open() override { return inner_->open(); }
  IoResult write(std::string_view bytes) override;
  // Writes what is waiting, then closes the inner port (also when the write failed).
  IoResult close() override;
  bool is_open() const override { return inner_->is_open(); }
  int16_t status() override { return inner_->status(); }
  void set_wait(PrinterWait* wait) override {
    PrinterPort::set_wait(wait);
    inner_->set_wait(wait);
  }

 private:
  // Writes the waiting batch; `mine` of its last bytes belong to the current call.
  IoResult flush(size_t mine);

  std::unique_ptr<PrinterPort> inner_;
  std::string batch_;
};

}  // namespace tav::print
