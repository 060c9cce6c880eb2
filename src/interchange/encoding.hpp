// The character encoding of an outside file, told from its bytes or given by the user, and the
// file's text in UTF-8 for the readers. Old recipe files come in UTF-8, in Windows-1252 (or its
// subset Latin-1) and in code page 437; a UTF-8 file sometimes carries a few stray bytes of one
// of the others.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interchange/input_text.hpp"

namespace tav::interchange {

enum class Encoding { kUtf8, kCp1252, kLatin1, kCp437 };

// The encoding a user's name gives ("utf-8", "cp1252", "latin1", "cp437" and their usual
// spellings, letter case ignored); nothing for another name.
std::optional<Encoding> encoding_named(std::string_view name);
// The encoding in the user's words: "UTF-8", "Windows-1252", "Latin-1", "code page 437".
const char* encoding_label(Encoding e);

// A file's text in UTF-8 and how it was read.
struct DecodedText {
  Encoding encoding = Encoding::kUtf8;
  // True when `utf8` holds the text; false when the bytes were well-formed UTF-8 already and are
  // the text as they stand (nothing was copied).
  bool converted = false;
  // The converted text, spooled a piece at a time as it was made (see SpooledText): held no more
  // than the file's own bytes are, and let go behind a reader the same way.
  InputText utf8;
  // The lines (from 1) of a UTF-8 file that hold bytes that are not UTF-8, each read as its
  // Windows-1252 character.
  std::vector<size_t> stray_lines;
};

// The encoding of `bytes` when none is given: UTF-8 when they are well-formed UTF-8, and when
// they hold more well-formed multi-byte sequences than bytes that are not UTF-8 (a UTF-8 file
// with a few stray bytes); otherwise Windows-1252 or code page 437, whichever reads the bytes
// above 0x7F as the more likely recipe text (letters among letters, punctuation; box and Greek
// characters and unassigned bytes count against).
Encoding detect_encoding(std::string_view bytes, const LetGo& let_go = nullptr);

// The text of `bytes` in UTF-8, in `forced` when given, else in the detected encoding. Control
// bytes (tab, line ends) stay controls in every encoding. `let_go` is given the bytes as each
// pass is done with them. The bytes are converted in one pass from start to end, so a character
// or a line end is never cut where one spooled piece of the text ends and the next begins.
DecodedText decode_text(std::string_view bytes, std::optional<Encoding> forced = std::nullopt,
                        const LetGo& let_go = nullptr);

}  // namespace tav::interchange
