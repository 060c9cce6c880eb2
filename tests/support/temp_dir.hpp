// A fresh empty directory for one test, removed with everything in it when the test is done.
// Header-only, so every test binary can use it whatever it links.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tav::testing {

// Where tests put temporary files: TMPDIR, or /tmp when it is unset or empty.
inline std::string temp_base() {
  const char* base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

class TempDir {
 public:
  // Under temp_base(); path() is empty if the directory could not be made.
  TempDir() {
    std::string tmpl = temp_base() + "/tavorin-test-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace tav::testing
