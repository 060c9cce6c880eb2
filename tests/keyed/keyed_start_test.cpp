// Starting on real files: two copies started together (exactly one runs, the other is refused
// and touches nothing), a data file reached through a symbolic link, companions that are links or
// strangers (refused, never written), and a creation cut short (finished by the next start).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What the program does at start-up: open, and create when there is no data file.
int start(KeyedFile& file) {
  const int opened = file.open_file();
  return opened == kFileNotFound ? file.create_file() : opened;
}

void add(KeyedFile& file, const std::string& name) {
  file.clear_record();
  put_field(file.record(), 0, 10, name);
  ASSERT_EQ(file.add_record(), 0);
}

// Two processes start on an empty directory at the same moment, many times. Each that runs adds
// one record and stays open until both have started. Exactly one may run; the other gets 51.
TEST(StartRace, TwoCopiesStartedTogetherExactlyOneRuns) {
  const int rounds = 200;
  KeyedFile::set_journal_entries(8);  // small files: the rounds cost what the race costs
  int exactly_one = 0;
  for (int round = 0; round < rounds; ++round) {
    TempDir dir;
    int go[2], done[2], report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t children[2];
    for (int copy = 0; copy < 2; ++copy) {
      children[copy] = fork();
      ASSERT_GE(children[copy], 0);
      if (children[copy] == 0) {
        close(go[1]);
        close(done[1]);
        close(report[0]);
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(20);  // both wait here, then race
        KeyedFile file(small_description(), dir.path());
        int code = start(file);
        if (code == 0) add(file, "copy" + std::to_string(copy));
        char line[32];
        int n = std::snprintf(line, sizeof line, "%d %d\n", copy, code == 0 ? 0 : code);
        if (write(report[1], line, size_t(n)) != n) _exit(21);
        if (read(done[0], &byte, 1) < 0) _exit(22);  // stay open until both have reported
        _exit(0);
      }
    }
    close(go[0]);
    close(done[0]);
    close(report[1]);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    close(go[1]);
    std::string out;
    char buffer[64];
    for (int lines = 0; lines < 2;) {
      ssize_t n = read(report[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      out.append(buffer, size_t(n));
      lines = int(std::count(out.begin(), out.end(), '\n'));
    }
    close(done[1]);
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(report[0]);
    int copy_a, code_a, copy_b, code_b;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d\n%d %d", &copy_a, &code_a, &copy_b, &code_b), 4);
    const bool one_ran = (code_a == 0) != (code_b == 0) &&
                         (code_a == kFileAlreadyOpen || code_b == kFileAlreadyOpen);
    if (one_ran) ++exactly_one;
    // The files hold the winner's record and nothing else.
    KeyedFile file(small_description(), dir.path());
    ASSERT_EQ(file.open_file(), 0) << error_text();
    Content content = read_all(file);
    ASSERT_EQ(content.records.size(), 1u) << "round " << round;
    const int winner = code_a == 0 ? copy_a : copy_b;
    EXPECT_EQ(clip(content.records.begin()->second.first.substr(0, 10)),
              "copy" + std::to_string(winner));
  }
  KeyedFile::set_journal_entries(0);
  std::printf("%d rounds, exactly one copy ran in %d\n", rounds, exactly_one);
  EXPECT_EQ(exactly_one, rounds);
}

class RealFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    set_fatal_handler(throwing_handler);
    KeyedFile file(small_description(), dir_.path());
    ASSERT_EQ(file.create_file(), 0);
    add(file, "kept");
  }
  void TearDown() override { set_fatal_handler(nullptr); }
  std::string path(const char* extension) const { return dir_.file(std::string("T.") + extension); }
  TempDir dir_, elsewhere_;
};

TEST_F(RealFiles, ADataFileReachedThroughALinkKeepsWorking) {
  TempDir link_dir;
  ASSERT_EQ(symlink(path("DAT").c_str(), link_dir.file("T.DAT").c_str()), 0);
  {
    KeyedFile file(small_description(), link_dir.path());
    ASSERT_EQ(start(file), 0) << error_text();
    add(file, "added");
    ASSERT_EQ(error_code(), 0);
  }
  // The companions are the target's, and nothing was made beside the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(link_dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  KeyedFile file(small_description(), dir_.path());
  ASSERT_EQ(file.open_file(), 0);
  EXPECT_EQ(read_all(file).records.size(), 2u);
}

// A companion that is a link, or a file that is not this store's, is refused with its own code
// and left as it is, and so is the file the link leads to. An index, derived data, is refused
// by being set aside (the link itself renamed T.K01.bad) for a rebuild: 46.
TEST_F(RealFiles, CompanionsThatAreLinksOrStrangersAreRefusedAndUntouched) {
  struct Case {
    const char* extension;
    int code;
  };
  for (const Case& c : {Case{"JNL", kInvalidJournalFile}, Case{"K01", kKeyFileMustBeRebuilt},
                        Case{"MEM", kInvalidMemoFile}}) {
    SCOPED_TRACE(c.extension);
    const std::string target = elsewhere_.file(std::string("target.") + c.extension);
    const std::string original = read_file(path(c.extension));
    write_file(target, original);
    std::filesystem::remove(path(c.extension));
    ASSERT_EQ(symlink(target.c_str(), path(c.extension).c_str()), 0);
    const std::string data_before = read_file(path("DAT"));
    KeyedFile file(small_description(), dir_.path());
    EXPECT_EQ(start(file), c.code) << error_text();
    EXPECT_EQ(read_file(target), original);
    EXPECT_EQ(read_file(path("DAT")), data_before);
    if (c.code == kKeyFileMustBeRebuilt) {
      EXPECT_TRUE(std::filesystem::is_symlink(path("K01.bad")));
      std::filesystem::remove(path("K01.bad"));
    }
    std::filesystem::remove(path(c.extension));
    write_file(path(c.extension), original);
  }
  // A first start where a stranger already holds a companion's name.
  std::filesystem::remove_all(dir_.path());
  std::filesystem::create_directory(dir_.path());
  write_file(path("JNL"), "someone else's notes");
  KeyedFile file(small_description(), dir_.path());
  EXPECT_EQ(start(file), kInvalidJournalFile);
  EXPECT_EQ(read_file(path("JNL")), "someone else's notes");
}

// A creation cut after the stub and some companions: the next start removes its own leftovers
// and finishes it.
TEST(Creation, ACutCreationIsFinishedByTheNextStart) {
  MemFileServices dry;
  {
    KeyedFile file(small_description(), "/c", dry);
    ASSERT_EQ(file.create_file(), 0);
  }
  const uint64_t points = dry.mutating_calls();
  for (uint64_t k = 1; k <= points; ++k) {
    SCOPED_TRACE("cut at " + std::to_string(k));
    MemFileServices fs;
    fs.crash_at(k, k);
    {
      KeyedFile file(small_description(), "/c", fs);
      ignore_code(
          file.create_file());  // cut short by the power loss: only the files it leaves matter
    }
    ASSERT_TRUE(fs.crashed());
    std::unique_ptr<MemFileServices> image = fs.take_crash_image();
    KeyedFile file(small_description(), "/c", *image);
    ASSERT_EQ(start(file), 0) << error_text();
    add(file, "first");
    ASSERT_EQ(error_code(), 0);
    EXPECT_EQ(read_all(file).records.size(), 1u);
  }
}

}  // namespace
}  // namespace tav::keyed::test
