// Fuzz entry of the key decoder, which reads untrusted bytes from the terminal. The input is a
// terminal session: its first byte chooses the set-up (bit 0: a single-byte codeset instead of
// UTF-8; bit 1: key sequences from the terminal's description; bits 2-3: the Esc delay), then
// each pair of bytes is a gap in milliseconds and a byte that arrives after it. Between bytes the
// decoder is given the time that has passed, as the terminal's reading loop gives it. Whatever
// the bytes, the decoder must answer every byte with a status that matches what it did, hand out
// only key codes of keys.hpp and code points of Unicode, say truthfully how long it waits, and end
// every sequence within the delay. Built with TAV_FUZZ_KEYS, this is the libFuzzer target;
// without it, the corpus replay test calls fuzz_key_decoder itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/platform/key_decoder.hpp"
#include "runtime/platform/keys.hpp"

using namespace tav::platform;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool valid_key_code(int code) {
  return (code >= 0x20 && code <= 0xFF) || (code >= 0x100 && code <= tav::keys::kF12);
}

// Takes every event the decoder has ready, checking each; answers how many there were.
int take_all(KeyDecoder& d) {
  int taken = 0;
  while (d.has_event()) {
    const KeyEvent e = d.take();
    switch (e.type) {
      case KeyEvent::Type::kKey:
        check(valid_key_code(e.code));
        break;
      case KeyEvent::Type::kUnmappable:
        check(e.code >= 0x80 && e.code <= 0x10FFFF && !(e.code >= 0xD800 && e.code <= 0xDFFF));
        break;
      default:
        check(e.code == 0);
    }
    ++taken;
  }
  return taken;
}

// Whether the wait the decoder reports agrees with what it holds.
void check_wait(const KeyDecoder& d, int64_t now, int delay) {
  const int64_t wait = d.ms_until_expiry(now);
  if (d.pending())
    check(wait >= 0 && wait <= delay);
  else
    check(wait == -1);
}

KeyDecoder set_up(uint8_t options, int& delay) {
  constexpr int kDelays[] = {0, 1, kDefaultEscDelayMs, 300};
  delay = kDelays[(options >> 2) & 3];
  KeyDecoder d(delay);
  if (options & 1) {
    // Every byte from 0x80 its Latin-1 character, except a few the codeset lacks.
    std::array<char32_t, 128> latin{};
    for (size_t i = 0; i < latin.size(); ++i) latin[i] = i % 16 == 5 ? 0 : char32_t(0x80 + i);
    d.set_single_byte_codeset(latin);
  }
  if (options & 2) {
    d.add_sequence("\x1b[11~", tav::keys::kF1);
    d.add_sequence("\x1bOw", tav::keys::kEnd);
    d.add_sequence("\x1b[[A", tav::keys::kF2);
    d.add_sequence("\x1b[2;5~", tav::keys::kCtrlHome);
    d.add_sequence("\x1b[M", tav::keys::kDel);  // refused or taken, never a crash
  }
  return d;
}

}  // namespace

void fuzz_key_decoder(std::string_view input) {
  if (input.empty()) return;
  int delay = 0;
  KeyDecoder d = set_up(uint8_t(input[0]), delay);
  int64_t now = 0;
  for (size_t i = 1; i < input.size(); i += 2) {
    now += uint8_t(input[i]);
    // The reading loop's timeout: what has waited its delay is released before the next byte.
    if (d.ms_until_expiry(now) == 0) {
      const bool released = d.expire(now);
      check(!d.pending());
      check(take_all(d) == (released ? 1 : 0));
    }
    check_wait(d, now, delay);
    if (i + 1 >= input.size()) break;
    const DecodeStatus status = d.feed(uint8_t(input[i + 1]), now);
    // An unfinished sequence is all that kIncomplete may mean; a rejected byte leaves nothing
    // pending. An accepted one may have started a sequence after its key (Esc, then a UTF-8 lead).
    if (status == DecodeStatus::kIncomplete) check(d.pending());
    if (status == DecodeStatus::kRejected) check(!d.pending());
    const int taken = take_all(d);
    check((status == DecodeStatus::kAccepted) == (taken > 0));
    check(taken <= 4);
    check_wait(d, now, delay);
  }
  // Nothing stays pending once the delay has passed with no further byte.
  d.expire(now + delay);
  check(!d.pending());
  take_all(d);
}

#ifdef TAV_FUZZ_KEYS
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_key_decoder(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
