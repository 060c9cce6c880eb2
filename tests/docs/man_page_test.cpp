// The man page renders cleanly with the system's formatters, and the install rules put the
// binary and the man page where users look for them. Formatters are started from argument
// vectors (posix_spawn), never through a shell; a test whose formatter is not installed skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kPage = std::string(TAV_SOURCE_DIR) + "/docs/tavorin.1";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
  bool started = false;  // false: the program could not be started (not installed)
  int status = -1;       // waitpid status
  std::string out, err;
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs argv with `extra_env` added to the environment; stdout and stderr are collected through
// temporary files, so neither can fill a pipe and stall the child.
Outcome run(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
  Outcome r;
  std::string out_name = tav::testing::temp_base() + "/tav-docs-out-XXXXXX";
  std::string err_name = tav::testing::temp_base() + "/tav-docs-err-XXXXXX";
  int out_fd = mkstemp(out_name.data());
  int err_fd = mkstemp(err_name.data());
  if (out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
    return r;
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [k, v] : extra_env) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  if (rc == 0) {
    r.started = true;
    waitpid(pid, &r.status, 0);
    // posix_spawnp may report a missing program as the child's exit status 127.
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 127) r.started = false;
  }
  r.out = read_file(out_name);
  r.err = read_file(err_name);
  unlink(out_name.c_str());
  unlink(err_name.c_str());
  return r;
}

// Display width of a UTF-8 line: one column per code point (the page uses no wide characters).
size_t columns(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ManPage, SourceIsPlainAscii) {
  // man-db reads a page without an encoding declaration as Latin-1: any other byte would come
  // out garbled, so special characters are written as roff escapes.
  std::string src = read_file(kPage);
  ASSERT_FALSE(src.empty()) << kPage;
  for (size_t i = 0; i < src.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F))
        << "byte 0x" << std::hex << int(c) << " at offset " << std::dec << i;
  }
}

TEST(ManPage, TitleCarriesTheProgramVersion) {
  std::istringstream in(read_file(kPage));
  std::string line;
  while (std::getline(in, line) && line.rfind(".TH ", 0) != 0) {
  }
  EXPECT_NE(line.find("\"tavorin " TAV_VERSION "\""), std::string::npos) << line;
}

TEST(ManPage, GroffFormatsWithoutWarnings) {
  Outcome r = run({"groff", "-man", "-Tutf8", "-ww", "-z", kPage});
  if (!r.started) GTEST_SKIP() << "groff is not installed";
  EXPECT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(ManPage, RenderedPageFitsAnEightyColumnTerminal) {
  // The line length that man uses for MANWIDTH=80; text that cannot be broken would stick out.
  Outcome r = run({"groff", "-man", "-Tutf8", "-rLL=78n", "-P-cbou", kPage});
  if (!r.started) GTEST_SKIP() << "groff is not installed";
  ASSERT_TRUE(r.exited_ok()) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::string text;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    EXPECT_LE(columns(line), 78u) << "line " << n << ": " << line;
    text += line + "\n";
  }
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "SCREENS", "KEYS", "FILES",
                              "ENVIRONMENT", "EXIT STATUS", "DIAGNOSTICS", "SEE ALSO"}) {
    EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
}

TEST(ManPage, ManReadsTheLocalFile) {
  Outcome r =
      run({"man", "-l", kPage}, {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}});
  if (!r.started) GTEST_SKIP() << "man is not installed";
  EXPECT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("TAVORIN(1)", 0), 0u) << r.out.substr(0, 200);
}

TEST(Install, PutsTheBinaryAndTheManPageUnderThePrefix) {
  tav::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path prefix = tmp.path();
  Outcome r = run({TAV_CMAKE, "--install", TAV_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.exited_ok()) << r.out << r.err;

  const fs::path bin = prefix / "bin" / "tavorin";
  const fs::path man = prefix / "share" / "man" / "man1" / "tavorin.1";
  EXPECT_EQ(read_file(man.string()), read_file(kPage)) << man;
  Outcome v = run({bin.string(), "--version"});
  EXPECT_TRUE(v.started && v.exited_ok()) << bin;
  EXPECT_EQ(v.out, "tavorin " TAV_VERSION "\n");
}

}  // namespace
