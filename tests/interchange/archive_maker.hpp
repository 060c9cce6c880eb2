// Zip archives and gzip streams made in memory for the tests, through libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace tav::testing {

namespace detail {
inline std::string written(archive* a,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out(size_t(8) << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, la_int64_t(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}
}  // namespace detail

// A zip archive of (name, content) entries, deflated.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  return detail::written(a, files);
}

// `content` gzip-compressed.
inline std::string gzip_of(const std::string& content) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  return detail::written(a, {{"data", content}});
}

}  // namespace tav::testing
