#include <atomic>

#include "runtime/platform/terminal.hpp"

namespace tav::platform {
namespace {
// Lock-free, so the SIGINT handler may set it.
std::atomic<bool> g_break{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

bool break_requested() {
  return g_break.load(std::memory_order_relaxed);
}
void request_break() {
  g_break.store(true, std::memory_order_relaxed);
}
bool take_break() {
  return g_break.exchange(false, std::memory_order_relaxed);
}

}  // namespace tav::platform
