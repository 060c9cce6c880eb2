// The system's file services with the in-place advice: the store asks for it on the files whose
// slots and pages it rewrites in place (not the journal), and a write through an advised handle
// leaves exactly the bytes a plain write leaves, wherever it lands, while each window of the file
// is settled once.
#include "runtime/keyed/posix_file_services.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "keyed/keyed_test_util.hpp"

namespace tav::keyed {
namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(InPlaceAdvice, TheStoreAsksForItOnDataMemoAndIndexFiles) {
  MemFileServices mem;
  KeyedFile f(test::small_description(), "/m", mem);
  ASSERT_EQ(f.create_file(), 0);
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  for (const char* ext : {"DAT", "MEM", "K01", "K02"})
    EXPECT_TRUE(mem.in_place_paths().count(std::string("/m/T.") + ext)) << ext;
  EXPECT_FALSE(mem.in_place_paths().count("/m/T.JNL")) << "the journal is written in order";
}

TEST(InPlaceAdvice, AdvisedWritesLeaveThePlainBytesAndSettleEachWindowOnceASync) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("slots");
  constexpr uint64_t W = PosixFileServices::kWindow;
  std::string model(2 * W + 5000, '\0');  // the last page only partly inside the file
  for (size_t i = 0; i < model.size(); ++i) model[i] = char('a' + i % 23);
  PosixFileServices fs;
  int h = -1;
  ASSERT_EQ(fs.open(path, OpenMode::kCreateNew, h), 0);
  ASSERT_EQ(fs.write(h, 0, model.data(), model.size()), 0);
  ASSERT_EQ(fs.sync_data(h), 0);  // cached and clean, as after a checkpoint
  ASSERT_EQ(fs.advise_in_place_writes(h), 0);

  struct Case {
    const char* what;
    uint64_t off;
    size_t n;
  };
  const Case cases[] = {
      {"inside a page", 4096 + 100, 585},
      {"across two pages", 3 * 4096 - 300, 585},
      {"across two windows", W - 200, 585},
      {"again in a settled window", 5000, 700},
      {"into the last, partial page", model.size() - 900, 600},
      {"past the end of the file", model.size() - 100, 585},
      {"after a gap past the end", model.size() + 485 + 3000, 40},
  };
  for (const Case& c : cases) {
    const std::string bytes(c.n, c.what[0]);
    ASSERT_EQ(fs.write(h, c.off, bytes.data(), bytes.size()), 0) << c.what;
    if (model.size() < c.off + c.n) model.resize(c.off + c.n, '\0');
    model.replace(c.off, c.n, bytes);
    uint64_t size = 0;
    ASSERT_EQ(fs.size(h, size), 0);
    EXPECT_EQ(size, model.size()) << c.what;
  }
  // Windows 0, 1 and 2 once each; the write after the gap meets no page of the file.
  EXPECT_EQ(fs.settled_windows(), 3u);
  // After a sync a window is settled again on its next write (the file may have been read in
  // order meanwhile), once.
  ASSERT_EQ(fs.sync_data(h), 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(fs.write(h, 6000, "yy", 2), 0);
    EXPECT_EQ(fs.settled_windows(), 4u) << round;
  }
  model.replace(6000, 2, "yy");
  ASSERT_EQ(fs.close(h), 0);
  EXPECT_EQ(file_bytes(path), model);

  // A handle not advised (the same number again, after the close) writes plainly.
  ASSERT_EQ(fs.open(path, OpenMode::kReadWrite, h), 0);
  ASSERT_EQ(fs.write(h, 2 * W + 10, "zz", 2), 0);
  EXPECT_EQ(fs.settled_windows(), 4u);
  ASSERT_EQ(fs.close(h), 0);
  model.replace(2 * W + 10, 2, "zz");
  EXPECT_EQ(file_bytes(path), model);
}

}  // namespace
}  // namespace tav::keyed
