/*
 * Builds fixed-size byte images from tables of pieces and sends them to a printer port page by
 * page. A Block lays out its image once; refresh and assign then overwrite field spans in place,
 * so the recorded offsets and line count stay valid. Report refreshes a block just before writing
 * it, breaks the page when a body block would not fit, and passes every port result through
 * record. Printing opens a closed report by itself, but only close closes the port.
 */
#include "print/report_writer.hpp"

#include "runtime/text/fixed_text.hpp"

namespace tav::print {

std::string numeric_picture(long value, size_t digits) {
  std::string s = std::to_string(value);
  if (value < 0 || s.size() > digits) return std::string(digits, '*');
  return std::string(digits - s.size(), ' ') + s;
}

Block::Block(std::string name, std::span<const Piece> pieces) : name_(std::move(name)) {
  image_.reserve(image_size(pieces));
  for (const Piece& p : pieces) {
    if (p.kind == Piece::Kind::kBytes) {
      image_.append(p.count, p.byte);
      continue;
    }
    // The offset is the image size before the text is appended: after sp(2), number(3, 1) gets
    // offset 2 and width 3.
    fields_.push_back({image_.size(), p.count, p.id, p.numeric, {}, {}});
    image_.append(text::fit(p.text, p.count));
  }
  lines_ = line_count(pieces);
}

bool Block::bind_text(int id, TextSource source) {
  bool found = false;
  for (Field& f : fields_) {
    if (f.id != id) continue;
    f.text = source;
    // refresh tries number first, so a number left bound here would hide the new text source.
    f.number = nullptr;
    found = true;
  }
  return found;
}

bool Block::bind_number(int id, std::function<long()> source) {
  bool found = false;
  for (Field& f : fields_) {
    if (f.id != id || !f.numeric) continue;
    f.number = source;
    f.text = {};
    found = true;
  }
  return found;
}

bool Block::assign(int id, std::string_view value) {
  bool found = false;
  for (Field& f : fields_) {
    if (f.id != id) continue;
    text::assign(std::span<char>(image_.data() + f.offset, f.width), value);
    found = true;
  }
  return found;
}

std::string_view Block::field_text(int id) const {
  for (const Field& f : fields_)
    if (f.id == id) return std::string_view(image_).substr(f.offset, f.width);
  return {};
}

void Block::refresh() {
  for (Field& f : fields_) {
    std::span<char> span(image_.data() + f.offset, f.width);
    if (f.number)
      text::assign(span, numeric_picture(f.number(), f.width));
    else if (f.text)
      text::assign(span, f.text());
  }
}

void Report::open() {
  if (open_) return;
  lines_ = 0;
  error_code_ = 0;
  error_text_.clear();
  failures_ = 0;
  record(port_.open());
  open_ = true;
  // Zeroed before print_header, which adds one, so the first page counts as 1.
  if (counter_ != nullptr) *counter_ = 0;
  print_header();
}

void Report::print(Block& block) {
  if (!open_) open();
  if (&block == header_) {
    print_header();
    return;
  }
  if (&block == footer_) {
    print_footer();
    return;
  }
  // With page_length_ 60 and 58 lines used, a 3-line block breaks the page (60 < 61), while a
  // 2-line block still fits.
  if (page_length_ != 0 && page_length_ < block.lines() + lines_) {
    bool ok = true;
    if (page_length_ >= lines_) ok = print_footer();
    if (ok) ok = print_header();
    if (!ok) return;
  }
  block.refresh();
  write(block.image());
  lines_ += block.lines();
}

void Report::close() {
  if (!open_) return;
  print_footer();
  record(port_.close());
  open_ = false;
}

bool Report::print_header() {
  if (in_header_) return true;
  in_header_ = true;
  // Counted before the refresh, so a header field that reads the counter shows the new page's
  // number.
  if (counter_ != nullptr) *counter_ = static_cast<int16_t>(*counter_ + 1);
  bool ok = true;
  if (header_ != nullptr) {
    header_->refresh();
    ok = write(header_->image());
  }
  lines_ = 0;
  in_header_ = false;
  return ok;
}

bool Report::print_footer() {
  if (in_footer_ || footer_ == nullptr) return true;
  in_footer_ = true;
  // With page_length_ 60 and 58 lines used, pad is 2, which puts the footer at the same height on
  // short and full pages.
  int pad = (page_length_ != 0 && page_length_ >= lines_) ? page_length_ - lines_ : 0;
  footer_->refresh();
  std::string bytes;
  bytes.reserve(1 + static_cast<size_t>(pad) + footer_->image().size());
  bytes.push_back('\r');
  bytes.append(static_cast<size_t>(pad), '\n');
  bytes.append(footer_->image());
  bool ok = write(bytes);
  lines_ += pad + footer_->lines();
  in_footer_ = false;
  return ok;
}

bool Report::write(std::string_view bytes) {
  IoResult r = port_.write(bytes);
  record(r);
  return r.ok();
}

void Report::record(const IoResult& r) {
  if (r.ok()) return;
  error_code_ = r.code;
  error_text_ = r.text;
  ++failures_;
}

}  // namespace tav::print
