// The man page renders cleanly with the system's formatters, and the install rules put the
// binary and the man page where users look for them. Formatters are started from argument
// vectors (posix_spawn), never through a shell; a test whose formatter is not installed skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "runtime/keyed/errors.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tav::testing::read_whole_file;
using tav::testing::run_program;

const std::string kPage = std::string(TAV_SOURCE_DIR) + "/docs/tavorin.1";

// Display width of a UTF-8 line: one column per code point (the page uses no wide characters).
size_t columns(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ManPage, SourceIsPlainAscii) {
  // man-db reads a page without an encoding declaration as Latin-1: any other byte would come
  // out garbled, so special characters are written as roff escapes.
  std::string src = read_whole_file(kPage);
  ASSERT_FALSE(src.empty()) << kPage;
  for (size_t i = 0; i < src.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F))
        << "byte 0x" << std::hex << int(c) << " at offset " << std::dec << i;
  }
}

TEST(ManPage, TitleCarriesTheProgramVersion) {
  std::istringstream in(read_whole_file(kPage));
  std::string line;
  while (std::getline(in, line) && line.rfind(".TH ", 0) != 0) {
  }
  EXPECT_NE(line.find("\"tavorin " TAV_VERSION "\""), std::string::npos) << line;
}

TEST(ManPage, GroffFormatsWithoutWarnings) {
  auto r = run_program({"groff", "-man", "-Tutf8", "-ww", "-z", kPage});
  if (!r.started) GTEST_SKIP() << "groff is not installed";
  EXPECT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(ManPage, RenderedPageFitsAnEightyColumnTerminal) {
  // The line length that man uses for MANWIDTH=80; text that cannot be broken would stick out.
  auto r = run_program({"groff", "-man", "-Tutf8", "-rLL=78n", "-P-cbou", kPage});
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
  auto r = run_program({"man", "-l", kPage},
                       {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}});
  if (!r.started) GTEST_SKIP() << "man is not installed";
  EXPECT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("TAVORIN(1)", 0), 0u) << r.out.substr(0, 200);
}

TEST(ManPage, DiagnosticsExplainEveryTextOfTheRecipeFile) {
  // Any of the store's texts can reach the user, in the stop window or the fatal error report;
  // the manual says for each what it means and what to do.
  const std::string src = read_whole_file(kPage);
  const size_t begin = src.find("\n.SH DIAGNOSTICS\n");
  ASSERT_NE(begin, std::string::npos);
  const std::string section = src.substr(begin, src.find("\n.SH ", begin + 1) - begin);
  int texts = 0;
  for (int code = 1; code < 256; ++code) {
    const std::string text(tav::keyed::text_for(code));
    if (text == tav::keyed::text_for(-1)) continue;  // no such code
    ++texts;
    EXPECT_NE(section.find("\n.B " + text + "\n"), std::string::npos)
        << "DIAGNOSTICS has no entry for " << code << " " << text;
  }
  EXPECT_GT(texts, 10);
}

TEST(Install, PutsTheBinaryAndTheManPageUnderThePrefix) {
  tav::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path prefix = tmp.path();
  auto r = run_program({TAV_CMAKE, "--install", TAV_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.exited_ok()) << r.out << r.err;

  const fs::path bin = prefix / "bin" / "tavorin";
  const fs::path man = prefix / "share" / "man" / "man1" / "tavorin.1";
  EXPECT_EQ(read_whole_file(man.string()), read_whole_file(kPage)) << man;
  auto v = run_program({bin.string(), "--version"});
  EXPECT_TRUE(v.started && v.exited_ok()) << bin;
  EXPECT_EQ(v.out, "tavorin " TAV_VERSION "\n");
}

}  // namespace
