// How deep the readers follow nested structures. Every walk of a nested document (arrays in
// arrays, sections in sections) stops at kNestingLimit levels, so that no input can exhaust the
// stack; a document nested deeper is refused as a whole with nesting_fault().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "interchange/input_text.hpp"

namespace tav::interchange {

inline constexpr size_t kNestingLimit = 512;

// "nesting deeper than 512": the reason a file nested too deep is not read.
std::string nesting_fault(size_t limit = kNestingLimit);

// The offset of the first '[' or '{' of a JSON text that opens level limit + 1 (strings are
// followed, so brackets inside them do not count), or npos when the text never nests deeper.
// `let_go` is given the text as the pass is done with it.
size_t json_too_deep(std::string_view text, size_t limit = kNestingLimit,
                     const LetGo& let_go = nullptr);

// The line (from 1) of byte `offset` of `text`.
size_t line_of(std::string_view text, size_t offset);

// One level of a recursive walk: `deeper()` is the next level down; a walk goes no further
// where `too_deep()` holds.
struct Depth {
  size_t level = 0;
  Depth deeper() const { return {level + 1}; }
  bool too_deep() const { return level > kNestingLimit; }
};

}  // namespace tav::interchange
