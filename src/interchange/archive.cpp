/*
 * Unpacks gzip and zip data held in memory with libarchive, each piece whole into one string. Both
 * entry points open a reader that frees itself on return and share one read loop, which enforces
 * the size limit and sorts the outcome. A gzip stream counts as a single nameless entry, while a
 * zip is walked header by header, with each regular file handed to the callback before the next is
 * read.
 */
#include "interchange/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace tav::interchange {
namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The current entry's data into `out`, up to kMaxUnpacked.
Unpacked read_data(archive* a, std::string& out) {
  out.clear();
  char buf[1 << 16];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Unpacked::kDamaged;
    if (n == 0) return Unpacked::kOk;
    // Tested before appending, so exactly 64 MiB still passes and one byte more drops everything
    // read so far.
    if (out.size() + size_t(n) > kMaxUnpacked) {
      out = std::string();
      return Unpacked::kTooLarge;
    }
    out.append(buf, size_t(n));
  }
}

std::string error_of(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "damaged";
}

}  // namespace

Unpacked gunzip(std::string_view bytes, std::string& out, std::string* error) {
  Reader a(archive_read_new(), archive_read_free);
  if (!a) return Unpacked::kDamaged;
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  archive_entry* e;
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &e) != ARCHIVE_OK) {
    // The text belongs to the reader, so it is copied before the reader is freed on return.
    if (error) *error = error_of(a.get());
    return Unpacked::kDamaged;
  }
  Unpacked u = read_data(a.get(), out);
  if (u == Unpacked::kDamaged && error) *error = error_of(a.get());
  return u;
}

bool each_zip_entry(std::string_view bytes,
                    const std::function<void(const std::string&, Unpacked, std::string&)>& entry,
                    std::string& error) {
  Reader a(archive_read_new(), archive_read_free);
  if (!a) return false;
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    error = error_of(a.get());
    return false;
  }
  std::string content;
  for (;;) {
    archive_entry* e;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return true;
    // A warning still leaves a usable header, so only worse results end the walk.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      error = error_of(a.get());
      return false;
    }
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* path = archive_entry_pathname_utf8(e);
    if (!path) path = archive_entry_pathname(e);
    std::string name = path ? path : "?";
    Unpacked u = read_data(a.get(), content);
    // A damaged or oversized entry does not stop the walk: the next header call skips whatever
    // data was left unread.
    entry(name, u, content);
    content = std::string();
  }
}

}  // namespace tav::interchange
