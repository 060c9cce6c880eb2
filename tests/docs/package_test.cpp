// The Debian package that CPack makes of this build tree: what it holds, and lintian's verdict.
// Each test packages into a temporary directory of its own; tools that are not installed skip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tav::testing::run_program;

class Package : public ::testing::Test {
 protected:
  // Packages the build tree into the temporary directory; gives the .deb's path.
  std::string make_package() {
    auto r = run_program({TAV_CPACK, "--config", std::string(TAV_BUILD_DIR) + "/CPackConfig.cmake",
                          "-B", dir_.path()});
    EXPECT_TRUE(r.started && r.exited_ok()) << r.out << r.err;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().extension() == ".deb") return e.path().string();
    ADD_FAILURE() << "cpack made no .deb in " << dir_.path() << "\n" << r.out << r.err;
    return "";
  }

 private:
  tav::testing::TempDir dir_;
};

TEST_F(Package, HoldsTheProgramItsManualTheCopyrightAndTheChangelog) {
  if (!run_program({"dpkg-deb", "--version"}).started) GTEST_SKIP() << "dpkg-deb is not installed";
  const std::string deb = make_package();
  ASSERT_FALSE(deb.empty());

  auto fields = run_program({"dpkg-deb", "--field", deb, "Package", "Version", "Maintainer"});
  EXPECT_EQ(fields.out, "Package: tavorin\nVersion: " TAV_VERSION
                        "\nMaintainer: Tavorin developers <tavorin-dev@example.org>\n");

  // The program loads libcups when it prints to a queue: the binary does not link it, so only
  // the hand-made declaration names it.
  auto depends = run_program({"dpkg-deb", "--field", deb, "Depends"});
  EXPECT_NE(depends.out.find("libcups2 (>= 2.4)"), std::string::npos) << depends.out;

  auto contents = run_program({"dpkg-deb", "--contents", deb});
  ASSERT_TRUE(contents.exited_ok()) << contents.err;
  for (const char* path :
       {" ./usr/bin/tavorin\n", " ./usr/share/man/man1/tavorin.1.gz\n",
        " ./usr/share/doc/tavorin/copyright\n", " ./usr/share/doc/tavorin/changelog.gz\n"})
    EXPECT_NE(contents.out.find(path), std::string::npos) << path << "in\n" << contents.out;
}

TEST_F(Package, LintianFindsNothingToReport) {
  if (!TAV_HARDENED)
    GTEST_SKIP() << "this build is not hardened (a Debug or sanitizer build); `make deb` "
                    "packages a hardened Release build";
  if (!run_program({"lintian", "--version"}).started) GTEST_SKIP() << "lintian is not installed";
  const std::string deb = make_package();
  ASSERT_FALSE(deb.empty());
  // Errors, warnings and the informational tags (which include the hardening checks).
  auto r = run_program({"lintian", "--fail-on", "error,warning,info", "--display-info", deb});
  EXPECT_TRUE(r.exited_ok()) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
