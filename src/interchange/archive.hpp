// Compressed data, through libarchive: a gzip stream and the entries of a zip archive, each
// unpacked whole into memory up to a limit, one at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tav::interchange {

// Nothing unpacked is kept larger than this: no recipe file comes near it, and a small archive
// that unpacks to gigabytes cannot exhaust memory.
inline constexpr size_t kMaxUnpacked = size_t(64) << 20;

enum class Unpacked { kOk, kTooLarge, kDamaged };

// The content of a gzip stream.
Unpacked gunzip(std::string_view bytes, std::string& out, std::string* error = nullptr);

// Calls `entry` with the name and content of each regular file of a zip archive, in archive
// order; an entry that cannot be unpacked is passed with its outcome and no content. Returns
// false, with `error` set, when the archive itself cannot be read past some point.
bool each_zip_entry(std::string_view bytes,
                    const std::function<void(const std::string& name, Unpacked outcome,
                                             std::string& content)>& entry,
                    std::string& error);

}  // namespace tav::interchange
