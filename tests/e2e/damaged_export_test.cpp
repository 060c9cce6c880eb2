// The real binary's export over a collection with a damaged record: every export names it (its
// number and its name as it still reads) and exits 1, also after the name index was rebuilt
// without it; --salvage writes what can be read of it, marked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/keyed/format.hpp"
#include "support/recipe_seed.hpp"
#include "support/temp_dir.hpp"

namespace {

using tav::testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome tavorin(const TempDir& dir, std::vector<std::string> args) {
  const std::string out = dir.file(".out"), err = dir.file(".err");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    int fi = open("/dev/null", O_RDONLY),
        fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fi, 0), dup2(fo, 1), dup2(fe, 2);
    std::vector<char*> argv{const_cast<char*>(TAV_BINARY)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TAV_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

constexpr size_t kSlot = 16 + 569;

TEST(DamagedExport, EveryExportNamesTheDamagedRecordAndSalvageWritesIt) {
  TempDir dir;
  ASSERT_TRUE(tav::testing::seed_names(dir.path(), {"Apple Pie", "Bread", "Chili"}));
  {  // a byte of record 2's ingredients ("Bread"): its checksum no longer holds
    std::fstream f(dir.file("TAVORIN.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(tav::keyed::format::kSlotsOffset + kSlot + 16 + 100));
    f.put('#');
  }
  const std::string named = "record 2 is damaged (INVALID DATA FILE), its name reads \"Bread\"";
  for (const char* when : {"as found", "after the index was rebuilt"}) {
    SCOPED_TRACE(when);
    Outcome e = tavorin(dir, {"export", "--format=mealmaster"});
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_TRUE(has(e.err, named + ": not exported")) << e.err;
    EXPECT_TRUE(has(e.err, "exported 2, skipped 1")) << e.err;
    EXPECT_FALSE(has(e.err, "blank name")) << e.err;
    EXPECT_TRUE(has(e.out, "Title: Apple Pie") && has(e.out, "Title: Chili")) << e.out;
    EXPECT_FALSE(has(e.out, "Bread"));
    std::filesystem::remove(dir.file("TAVORIN.K01"));
  }
  for (const char* format : {"--format=json", "--format=mealmaster"}) {
    SCOPED_TRACE(format);
    Outcome s = tavorin(dir, {"export", "--salvage", format});
    EXPECT_EQ(s.status, 1) << s.err;
    EXPECT_TRUE(has(s.err, named + ": written as salvaged")) << s.err;
    EXPECT_TRUE(has(s.out, "Bread (salvaged from record 2)")) << s.out;
    EXPECT_TRUE(has(s.out, "Apple Pie") && has(s.out, "Chili")) << s.out;
  }
  // The salvaged JSON is one valid array that imports into an empty collection.
  Outcome s = tavorin(dir, {"export", "--salvage", "--format=json", "salvaged.json"});
  ASSERT_EQ(s.status, 1) << s.err;
  TempDir fresh;
  std::filesystem::copy_file(dir.file("salvaged.json"), fresh.file("in.json"));
  Outcome i = tavorin(fresh, {"import", "in.json"});
  EXPECT_TRUE(has(i.err, "imported 3")) << i.err;
}

}  // namespace
