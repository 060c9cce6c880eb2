// Text on its way between the outside world (UTF-8, code page 437 or Latin-1 files) and the
// collection's fields (code page 437 bytes). Everything in between is Unicode code points.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tav::interchange {

// True when `bytes` is well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF
// are not). A large text is checked in pieces on the worker threads; `checked`, when given, is
// called with each piece once it is checked (for the memory of a mapped file to be let go).
bool is_utf8(std::string_view bytes,
             const std::function<void(std::string_view)>& checked = nullptr);

// UTF-8 to code points; an ill-formed sequence gives U+FFFD for its first byte.
std::u32string decode_utf8(std::string_view bytes);

// Code page 437 bytes to the code points they are drawn as.
std::u32string decode_cp437(std::string_view bytes);

// Windows-1252 bytes to code points (its five unassigned bytes as the C1 controls of Latin-1),
// and to UTF-8.
std::u32string decode_windows1252(std::string_view bytes);
std::string windows1252_to_utf8(std::string_view bytes);

// Code points to code page 437 bytes. A character the code page has is kept; typographic
// characters it lacks become their plain forms (’ to ', “ to ", – to -, … to ..., ã to a, ¾ to
// 3/4); a tab or another blank becomes a blank. Anything else is left out and, when `dropped`
// is given, appended to it. Control characters are left out too.
std::string to_cp437(std::u32string_view text, std::u32string* dropped = nullptr);

// Code page 437 bytes to UTF-8, each byte as the glyph the screen draws for it.
std::string cp437_to_utf8(std::string_view bytes);

// Code points to UTF-8.
std::string to_utf8(std::u32string_view text);

// UTF-8 text for a message on the terminal: every control character (C0, DEL, C1; NUL too) is
// shown as an escape such as \x00 or \x1b, a backslash as \\, so that the message is neither cut
// short nor read by the terminal as a command. Bytes that are not UTF-8 are shown escaped too.
std::string printable(std::string_view utf8);

}  // namespace tav::interchange
