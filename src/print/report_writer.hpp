// The report writer: a small general component that writes fixed byte images ("blocks") to a
// printer port in pages, with an optional page header, page footer and page counter. It knows
// nothing of recipes; docs/printing.md describes the rules with the recipe report as example.
//
// A block is declared as a table of pieces (repeated bytes and fields), which gives its exact
// byte image; its line count is the number of LF bytes in the image. A field is a span of the
// image that is either refreshed from a source just before the block is written (a callable
// giving text, fitted to the field's width, or a number shown through a numeric picture), or
// assigned by the program; a field with neither keeps the text stored in the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "print/printer_port.hpp"

namespace tav::print {

// One piece of a block's image, in the order the bytes are written.
struct Piece {
  enum class Kind { kBytes, kField };
  Kind kind = Kind::kBytes;
  char byte = ' ';        // bytes: the byte, repeated count times
  size_t count = 0;       // bytes: how many; field: the width
  std::string_view text;  // field: the stored text (cut or padded to the width)
  int id = -1;            // field: the id the program binds or assigns it by (-1: none)
  bool numeric = false;   // field: shows a number through a picture of `count` digit positions
};

constexpr Piece sp(size_t n = 1) {
  return {Piece::Kind::kBytes, ' ', n, {}, -1, false};
}
constexpr Piece cr(size_t n = 1) {
  return {Piece::Kind::kBytes, '\r', n, {}, -1, false};
}
constexpr Piece lf(size_t n = 1) {
  return {Piece::Kind::kBytes, '\n', n, {}, -1, false};
}
constexpr Piece ff(size_t n = 1) {
  return {Piece::Kind::kBytes, '\f', n, {}, -1, false};
}
// A field whose stored text is text, as wide as text.
constexpr Piece stored(std::string_view text, int id = -1) {
  return {Piece::Kind::kField, ' ', text.size(), text, id, false};
}
// A text field of width w (blank until refreshed or assigned).
constexpr Piece field(size_t w, int id) {
  return {Piece::Kind::kField, ' ', w, {}, id, false};
}
// A numeric field of w digit positions (blank until refreshed).
constexpr Piece number(size_t w, int id) {
  return {Piece::Kind::kField, ' ', w, {}, id, true};
}

// The image's size in bytes and its number of LF bytes, for static checks of declared tables.
constexpr size_t image_size(std::span<const Piece> pieces) {
  size_t n = 0;
  for (const Piece& p : pieces) n += p.count;
  return n;
}
constexpr int line_count(std::span<const Piece> pieces) {
  int n = 0;
  for (const Piece& p : pieces)
    if (p.kind == Piece::Kind::kBytes && p.byte == '\n') n += static_cast<int>(p.count);
  return n;
}

// value through a numeric picture of `digits` digit positions: right-aligned, blank-filled on the
// left, no leading zeros; a value that the positions cannot hold (more digits, or negative: the
// picture has no sign position) shows as `digits` asterisks. 7 -> "  7", 1000 -> "***".
std::string numeric_picture(long value, size_t digits);

// Where a text field's text comes from at each refresh: a callable answering a view of it, which
// need stay valid only until the refresh has copied it (a record buffer, a string its owner
// keeps). No text is copied on the way. A callable answering anything but a std::string_view
// (a std::string, whose view would outlive it) does not make a source. Empty: no source.
class TextSource {
 public:
  TextSource() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TextSource> &&
           std::is_same_v<std::invoke_result_t<F&>, std::string_view>) TextSource(F source)
      : source_(std::move(source)) {}  // NOLINT: any such callable is a source

  explicit operator bool() const { return static_cast<bool>(source_); }
  std::string_view operator()() const { return source_(); }

 private:
  std::function<std::string_view()> source_;
};

// A block: its image and fields. The block owns its image; sources bound to it are called on
// every refresh and must stay valid as long as the block is printed.
class Block {
 public:
  Block(std::string name, std::span<const Piece> pieces);

  const std::string& name() const { return name_; }
  std::string_view image() const { return image_; }
  int lines() const { return lines_; }

  // Each returns false, changing nothing, when the block has no suitable field with that id;
  // every field with the id is affected. bind_text suits any field, bind_number only numeric
  // ones. An empty function unbinds: the field then keeps whatever it shows.
  bool bind_text(int id, TextSource source);
  bool bind_number(int id, std::function<long()> source);
  // The program's assignment: text cut or padded to the field's width, shown until the next
  // assignment (or the next refresh, for a field that also has a source).
  bool assign(int id, std::string_view text);
  // What the first field with the id shows now (empty when there is none).
  std::string_view field_text(int id) const;

  // Refreshes every field that has a source from it.
  void refresh();

 private:
  struct Field {
    size_t offset;
    size_t width;
    int id;
    bool numeric;
    TextSource text;
    std::function<long()> number;
  };
  std::string name_;
  std::string image_;
  int lines_ = 0;
  std::vector<Field> fields_;
};

// A report: blocks written to a port in pages of page_length body lines (0: no pages), between
// an optional header and footer block, counting pages in an optional 16-bit counter. Header,
// footer and counter are not owned and must outlive the report.
//
// Rules (the only behaviour the report has):
// 1. open(): nothing when open. Else lines-on-page := 0, the port is opened, the counter := 0,
//    and the page header is printed (rule 3). The report counts as open even when the port
//    would not open; its writes then fail and are recorded (rule 6).
// 2. print(b): opens first when closed. The header block prints by rule 3, the footer block by
//    rule 4. Any other block: when page_length != 0 and page_length < b.lines() + lines-on-page,
//    the footer is printed (rule 4) only if page_length >= lines-on-page, then the header
//    (rule 3); a write failure in either stops here and b is not printed. Then b's sourced
//    fields are refreshed, its image written and lines-on-page += b.lines().
// 3. Header (not re-entered): counter += 1, header fields refreshed, image written,
//    lines-on-page := 0. Without a header block only the counter and lines-on-page change.
// 4. Footer (not re-entered; nothing without a footer block): pad := page_length -
//    lines-on-page when page_length != 0 and page_length >= lines-on-page, else 0; footer fields
//    refreshed; written as one CR, pad LF bytes, the image; lines-on-page += pad + footer lines.
// 5. close(): when open, the footer is printed (rule 4), the port closed, the report closed.
// 6. A failed write (or open or close of the port) records its code and text; nothing else
//    changes and printing goes on.
class Report {
 public:
  Report(PrinterPort& port, int page_length, Block* header = nullptr, Block* footer = nullptr,
         int16_t* page_counter = nullptr)
      : port_(port),
        page_length_(page_length),
        header_(header),
        footer_(footer),
        counter_(page_counter) {}
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  void open();
  void print(Block& block);
  void close();

  bool is_open() const { return open_; }
  int lines_on_page() const { return lines_; }
  int page_length() const { return page_length_; }

  // The last recorded failure since open(): 0 and empty when every write went through.
  int error_code() const { return error_code_; }
  const std::string& error_text() const { return error_text_; }
  // How many port operations (writes, and the port's open and close) failed since open().
  int failures() const { return failures_; }

 private:
  bool print_header();  // false when its write failed
  bool print_footer();
  bool write(std::string_view bytes);
  void record(const IoResult& r);

  PrinterPort& port_;
  int page_length_;
  Block* header_;
  Block* footer_;
  int16_t* counter_;
  bool open_ = false;
  int lines_ = 0;
  bool in_header_ = false;
  bool in_footer_ = false;
  int error_code_ = 0;
  std::string error_text_;
  int failures_ = 0;
};

}  // namespace tav::print
