#include "print/batching_port.hpp"

#include <cerrno>

namespace tav::print {

// A printout abandoned without close() (the program ending in the middle of it) is not
// finished here: what is still waiting is dropped, and the inner port closes by itself.
BatchingPort::~BatchingPort() = default;

IoResult BatchingPort::write(std::string_view bytes) {
  if (!inner_->is_open()) return IoResult::failure(EBADF, "printer is not open");
  if (batch_.capacity() < kBatchBytes) batch_.reserve(kBatchBytes);
  batch_.append(bytes);
  if (batch_.size() < kBatchBytes) return IoResult::success(bytes.size());
  return flush(bytes.size());
}

IoResult BatchingPort::flush(size_t mine) {
  if (batch_.empty()) return IoResult::success();
  IoResult r = inner_->write(batch_);
  size_t before_mine = batch_.size() - mine;
  batch_.clear();
  if (r.ok())
    r.written = mine;
  else
    r.written = r.written > before_mine ? r.written - before_mine : 0;
  return r;
}

IoResult BatchingPort::close() {
  if (!inner_->is_open()) {
    batch_.clear();
    return inner_->close();
  }
  IoResult flushed = flush(0);
  IoResult closed = inner_->close();
  return flushed.ok() ? closed : flushed;
}

}  // namespace tav::print
