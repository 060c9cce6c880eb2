// Fixed-width, blank-padded text: the value type every record field, screen string and
// report field uses. Assigning cuts or pads to the destination's width; nothing is ever
// terminated. The three helpers every layer shares are clip, capitals and centre.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tav::text {

// The text without its trailing blanks.
constexpr std::string_view clip(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

// The text without its leading and trailing blanks.
constexpr std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return clip(s.substr(b));
}

constexpr bool is_blank(std::string_view s) { return clip(s).empty(); }

// a to z become A to Z; every other byte (code page 437 letters too) is unchanged.
inline std::string capitals(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Cut or pad with blanks to exactly w bytes.
inline std::string fit(std::string_view s, size_t w) {
  std::string out(s.substr(0, std::min(s.size(), w)));
  out.resize(w, ' ');
  return out;
}

// Cut or pad to w, drop leading and trailing blanks, then put (w - L + 1) / 2 blanks before the
// L remaining characters and blanks after: an odd spare blank goes to the left.
inline std::string centre(std::string_view s, size_t w) {
  std::string fitted = fit(s, w);
  std::string_view core = trim(fitted);
  size_t left = (w - core.size() + 1) / 2;
  std::string out(left, ' ');
  out.append(core);
  out.resize(w, ' ');
  return out;
}

// Assigns into a fixed field in place: cut or padded to the field's width.
inline void assign(std::span<char> field, std::string_view s) {
  size_t n = std::min(s.size(), field.size());
  std::copy_n(s.data(), n, field.data());
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(), ' ');
}

// A text value of exactly N bytes.
template <size_t N>
class Text {
 public:
  Text() { bytes_.fill(' '); }
  Text(std::string_view s) { assign(bytes_, s); }  // NOLINT: converting, like the language's texts
  Text& operator=(std::string_view s) {
    assign(bytes_, s);
    return *this;
  }
  static constexpr size_t width() { return N; }
  std::string_view view() const { return {bytes_.data(), N}; }
  std::span<char> span() { return bytes_; }
  std::string_view clipped() const { return clip(view()); }
  bool blank() const { return is_blank(view()); }
  char& operator[](size_t i) { return bytes_[i]; }
  char operator[](size_t i) const { return bytes_[i]; }
  bool operator==(const Text&) const = default;

 private:
  std::array<char, N> bytes_;
};

}  // namespace tav::text
