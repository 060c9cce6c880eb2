// Start-up's file opening on the headless terminal: creation on first use, the index rebuild
// (and the one of an index found damaged later), and the stop window for everything that cannot
// be repaired.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "app/procedures.hpp"
#include "app/tavorin.hpp"
#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/keyed/mem_file_services.hpp"
#include "runtime/platform/keys.hpp"
#include "support/program_fixture.hpp"
#include "support/recipe_seed.hpp"

namespace tav::files {
namespace {

using data::kByName;
using data::RecipeFile;
using testing::ProgramFixture;
namespace fs = std::filesystem;
namespace k = tav::keys;

// What MAIN found when start-up reached it.
struct MainSeen {
  bool reached = false;
  platform::CellGrid cells{};
};

long stand_in_main(app::Program& p, const app::Params&) {
  auto& seen = p.locals<MainSeen>();
  seen.reached = true;
  seen.cells = p.screen.cells();
  return 0;
}

// Runs TAVORIN with a MAIN that only notes what it saw, and records every row 25 the terminal
// was shown on the way.
struct StartUp : ProgramFixture {
  std::vector<std::string> bottom_rows;
  std::vector<int> bottom_attrs;
  std::vector<bool> bottom_one_attr;
  StartUp() {
    app::register_procedure(*program, {"MAIN", app::ProcKind::kProcedure, {}, &stand_in_main});
  }
  End start() {
    // The messages show while the file is opened or rebuilt, between two key waits: note row 25
    // of every frame the terminal is given.
    term.set_present_hook([this] {
      std::string row = term.row_text(25);
      if (bottom_rows.empty() || bottom_rows.back() != row) {
        bottom_rows.push_back(row);
        bottom_attrs.push_back(term.cell(25, 1).attr);
        bool one = true;  // whether every cell of the row has that attribute
        for (int c = 2; c <= 80; ++c) one = one && term.cell(25, c).attr == term.cell(25, 1).attr;
        bottom_one_attr.push_back(one);
      }
    });
    return run("TAVORIN");
  }
  bool saw_bottom(const std::string& text, int attr) const {
    for (size_t i = 0; i < bottom_rows.size(); ++i)
      if (bottom_rows[i] == text && bottom_attrs[i] == attr) return true;
    return false;
  }
  MainSeen& main_seen() { return program->locals<MainSeen>(); }
  // What followed `message` (centred on row 25) in the rows seen, each " NN%" as shown; every
  // such row is white on blue throughout.
  std::vector<std::string> counts_after(const std::string& message) const {
    const size_t after = message.find_last_not_of(' ') + 1;  // the column just after the message
    std::vector<std::string> counts;
    for (size_t i = 0; i < bottom_rows.size(); ++i) {
      const std::string& row = bottom_rows[i];
      if (row.compare(0, after, message, 0, after) != 0 || row == message) continue;
      EXPECT_EQ(bottom_attrs[i], 0x1F);
      EXPECT_TRUE(bottom_one_attr[i]) << row;
      counts.push_back(row.substr(after, row.find_last_not_of(' ') + 1 - after));
    }
    return counts;
  }
  // The message with the count `count` just after it.
  static std::string with_count(std::string message, const std::string& count) {
    message.replace(message.find_last_not_of(' ') + 1, count.size(), count);
    return message;
  }
};

std::string centred80(const std::string& s) {
  size_t left = (80 - s.size() + 1) / 2;
  return std::string(left, ' ') + s + std::string(80 - left - s.size(), ' ');
}

TEST(OpenFiles, FirstRunCreatesTheThreeFilesAndBlanksInBlue) {
  StartUp f;
  EXPECT_EQ(f.start(), ProgramFixture::End::kReturned);
  EXPECT_TRUE(f.saw_bottom(centred80("OPENING FILE: Tavorin"), 0x1F));
  for (const char* name : {"TAVORIN.DAT", "TAVORIN.K01", "TAVORIN.MEM"})
    EXPECT_TRUE(fs::exists(f.dir.file(name))) << name;
  ASSERT_TRUE(f.main_seen().reached);
  for (const auto& c : f.main_seen().cells) ASSERT_EQ(c, (platform::Cell{' ', 0x1F}));
  EXPECT_EQ(f.program->screen.colour_override(), std::nullopt);  // cleared before MAIN
  EXPECT_TRUE(f.recipes().file().is_open());
  EXPECT_EQ(f.recipes().file().record_count(), 0u);
}

TEST(OpenFiles, MissingIndexIsRebuiltAndTheOrderKept) {
  StartUp f;
  f.create_file();
  f.add_recipe("chili");
  f.add_recipe("Apple Pie");
  f.add_recipe("Cherry Cake");
  ASSERT_EQ(f.recipes().file().close_file(), 0);
  fs::remove(f.dir.file("TAVORIN.K01"));
  ASSERT_FALSE(fs::exists(f.dir.file("TAVORIN.K01")));
  EXPECT_EQ(f.start(), ProgramFixture::End::kReturned);
  EXPECT_TRUE(f.saw_bottom(centred80("REBUILDING KEY FILES FOR Tavorin"), 0x1F));
  ASSERT_TRUE(f.main_seen().reached);
  // After a rebuild the screen is blanked white on black.
  for (const auto& c : f.main_seen().cells) ASSERT_EQ(c, (platform::Cell{' ', 0x07}));
  auto& file = f.recipes().file();
  ASSERT_EQ(file.set_position(kByName), 0);
  std::vector<std::string> names;
  while (file.next_record() == 0) names.emplace_back(text::clip({f.recipes().name().data(), 34}));
  EXPECT_EQ(names, (std::vector<std::string>{"Apple Pie", "Cherry Cake", "chili"}));
}

// What row 25 showed of a rebuild under a clock moving `step` ms a reading: standing still the
// rebuild is quick and shows the message alone; at 400 ms a reading it passes the second and
// shows how far it has come after the message, up to 100%.
void expect_rebuild_shown(const StartUp& f, const std::string& message, uint64_t step) {
  std::vector<std::string> counts = f.counts_after(message);
  if (step == 0) {
    EXPECT_TRUE(f.saw_bottom(message, 0x1F));
    EXPECT_TRUE(counts.empty());
  } else {
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), " 100%");
    // the message stays, the count follows it
    EXPECT_TRUE(f.saw_bottom(StartUp::with_count(message, " 100%"), 0x1F));
  }
}

TEST(OpenFiles, ALongRebuildShowsItsProgressAfterTheMessage) {
  const std::string message = centred80("REBUILDING KEY FILES FOR Tavorin");
  for (uint64_t step : {0, 400}) {
    SCOPED_TRACE(step);
    StartUp f;
    f.create_file();
    for (int i = 0; i < 30; ++i) f.add_recipe("Recipe " + std::to_string(i));
    ASSERT_EQ(f.recipes().file().close_file(), 0);
    fs::remove(f.dir.file("TAVORIN.K01"));
    f.clock.set_step_ms(step);
    EXPECT_EQ(f.start(), ProgramFixture::End::kReturned);
    expect_rebuild_shown(f, message, step);
    EXPECT_TRUE(f.main_seen().reached);
    EXPECT_EQ(f.recipes().file().record_count(), 30u);
  }
}

// Flips a byte in every leaf page of the index file at `path`; gives how many leaves there are.
int damage_leaves(const std::string& path) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  int leaves = 0;
  for (size_t page = 4096; page + 4096 <= bytes.size(); page += 4096)
    if (bytes[page + 8] == 1) {  // the page's kind: a leaf
      bytes[page + 200] ^= 0x20;
      ++leaves;
    }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return leaves;
}

// A damaged index page met while reading is rebuilt there and then: the message shows on row 25
// in white on blue whatever the screen under it had set, a long rebuild shows its progress after
// it, the screen comes back as it was, and the read goes on through every recipe.
TEST(OpenFiles, AnIndexRebuiltWhileReadingShowsItsProgressAndPutsTheRowBack) {
  const std::string message = centred80("REBUILDING KEY FILES FOR Tavorin");
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) names.push_back("Recipe " + std::to_string(1000 + i));
  for (uint64_t step : {0, 400}) {
    SCOPED_TRACE(step);
    StartUp f;
    ASSERT_TRUE(testing::seed_names(f.dir.path(), names));
    ASSERT_GE(damage_leaves(f.dir.file("TAVORIN.K01")), 2);
    ASSERT_EQ(f.start(), ProgramFixture::End::kReturned);
    ASSERT_TRUE(f.main_seen().reached);
    // The screen the read is made from, with a bottom row and a colour override of its own.
    display::Screen& s = f.program->screen;
    s.show_text(25, 1, " F5=Menu", 0x70);
    s.set_colour_override(14, 4);
    s.flush();
    const platform::CellGrid before = f.term.cells();
    f.clock.set_step_ms(step);
    auto& file = f.recipes().file();
    ASSERT_EQ(file.set_position(kByName), 0);
    std::vector<std::string> read;
    while (file.next_record() == 0) read.emplace_back(text::clip({f.recipes().name().data(), 34}));
    EXPECT_EQ(read, names);
    expect_rebuild_shown(f, message, step);
    EXPECT_EQ(f.term.cells(), before);
    EXPECT_EQ(s.colour_override(), display::make_attr(14, 4));
  }
}

// An unclean end the journal cannot redo alone (the index was caught in the middle of a
// checkpoint) rebuilds while opening: a long rebuild shows its progress after the opening
// message.
TEST(OpenFiles, AnOpenThatMustRebuildShowsItsProgressAfterTheOpeningMessage) {
  const std::string message = centred80("OPENING FILE: Tavorin");
  for (uint64_t step : {0, 400}) {
    SCOPED_TRACE(step);
    keyed::MemFileServices saved;
    std::unique_ptr<keyed::MemFileServices> image;  // what a kill -9 after the last save leaves
    bool rebuilt = false;
    StartUp f;  // closes its file on the image when it goes
    {
      RecipeFile before(f.dir.path(), saved);
      keyed::KeyedFile& file = before.file();
      auto add = [&](const std::string& name) {
        file.clear_record();
        text::assign(before.name(), name);
        ASSERT_EQ(file.add_record(), 0) << keyed::error_text();
      };
      ASSERT_EQ(file.create_file(), 0);
      for (int i = 0; i < 30; ++i) add("Recipe " + std::to_string(i));
      ASSERT_EQ(file.close_file(), 0);
      ASSERT_EQ(file.open_file(), 0);
      add("Saved Last");
      std::mt19937_64 rng(1);
      image = saved.crash_image(rng);
    }
    const std::string index_path = f.dir.file("TAVORIN.K01");
    std::string index = image->contents(index_path);
    keyed::bytes::put64(index.data() + 48, UINT64_MAX);  // the generation no checkpoint names
    keyed::bytes::put32(index.data() + 64, keyed::crc32c(index.data(), 64));
    image->set_contents(index_path, index);
    image->on_write = [&](const std::string& path, uint64_t, std::string_view) {
      rebuilt = rebuilt || path == index_path + ".new";
    };
    f.program->file_services = image.get();
    f.clock.set_step_ms(step);
    EXPECT_EQ(f.start(), ProgramFixture::End::kReturned);
    EXPECT_TRUE(rebuilt);
    expect_rebuild_shown(f, message, step);
    EXPECT_TRUE(f.counts_after(centred80("REBUILDING KEY FILES FOR Tavorin")).empty());
    EXPECT_TRUE(f.main_seen().reached);
    EXPECT_EQ(f.recipes().file().record_count(), 31u);
  }
}

// Every other failure: the stop window with 'Tavorin: <text>', again after each Enter, and the
// quit key ends the program with 0 before the menu is reached.
void expect_stop_loop(StartUp& f, const std::string& text) {
  std::vector<std::string> shown;
  for (int i = 0; i < 3; ++i) {
    f.term.push_action([&] { shown.push_back(f.term.text(13, 18, 46)); });
    f.term.push_key(i < 2 ? k::kEnter : k::kEsc);
  }
  EXPECT_EQ(f.start(), ProgramFixture::End::kQuit);
  EXPECT_EQ(f.quit_code, 0);
  std::string quoted = "'" + text + "'";
  size_t left = (46 - quoted.size() + 1) / 2;
  std::string expected =
      std::string(left, ' ') + quoted + std::string(46 - left - quoted.size(), ' ');
  ASSERT_EQ(shown.size(), 3u);
  for (const auto& s : shown) EXPECT_EQ(s, expected);
  EXPECT_FALSE(f.main_seen().reached);
}

// A damaged index header heals at start-up: set aside as TAVORIN.K01.bad, rebuilt with the
// rebuild message, and the list reads in name order.
TEST(OpenFiles, DamagedIndexIsSetAsideAndRebuilt) {
  StartUp f;
  f.create_file();
  f.add_recipe("chili");
  f.add_recipe("Apple Pie");
  ASSERT_EQ(f.recipes().file().close_file(), 0);
  const std::string damaged(4096, '\x5A');
  std::ofstream(f.dir.file("TAVORIN.K01"), std::ios::trunc) << damaged;
  EXPECT_EQ(f.start(), ProgramFixture::End::kReturned);
  EXPECT_TRUE(f.saw_bottom(centred80("REBUILDING KEY FILES FOR Tavorin"), 0x1F));
  ASSERT_TRUE(f.main_seen().reached);
  std::ifstream kept(f.dir.file("TAVORIN.K01.bad"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
  auto& file = f.recipes().file();
  ASSERT_EQ(file.set_position(kByName), 0);
  std::vector<std::string> names;
  while (file.next_record() == 0) names.emplace_back(text::clip({f.recipes().name().data(), 34}));
  EXPECT_EQ(names, (std::vector<std::string>{"Apple Pie", "chili"}));
}

// A journal that cannot be replayed: the stop window as for any file that cannot be opened,
// and, once the terminal is back, the advice to run the repair.
TEST(OpenFiles, DamagedJournalStopsAndAdvisesTheRepair) {
  StartUp f;
  f.create_file();
  ASSERT_EQ(f.recipes().file().close_file(), 0);
  std::fstream(f.dir.file("TAVORIN.JNL"), std::ios::in | std::ios::out | std::ios::binary)
      .write("garbage", 7);
  expect_stop_loop(f, "Tavorin: INVALID JOURNAL FILE");
  EXPECT_NE(f.program->exit_advice.find("tavorin recover"), std::string::npos)
      << f.program->exit_advice;
}

// A damaged record named at start-up: Enter goes on past the stop window, and once the
// terminal is back the advice says how to salvage and give up that record.
TEST(OpenFiles, DamagedRecordIsNamedWithTheWayToDiscardIt) {
  StartUp f;
  f.create_file();
  f.add_recipe("Apple Pie");
  f.add_recipe("Bread");
  ASSERT_EQ(f.recipes().file().close_file(), 0);
  {  // record 2's slot no longer passes its check; the index goes, so the open rebuilds it
    std::fstream dat(f.dir.file("TAVORIN.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    dat.seekp(std::streamoff(keyed::format::kSlotsOffset + (16 + 569) + 16 + 100));
    dat.put('#');
  }
  std::filesystem::remove(f.dir.file("TAVORIN.K01"));
  f.term.push_key(k::kEnter);
  EXPECT_EQ(f.start(), ProgramFixture::End::kReturned);
  EXPECT_TRUE(f.main_seen().reached);
  EXPECT_EQ(f.program->exit_advice,
            "tavorin: record 2 is damaged; tavorin export --salvage writes what can still be "
            "read of it, then tavorin recover --discard 2 gives it up (its bytes kept in "
            "TAVORIN.DAT.discarded).");
}

TEST(OpenFiles, OpenRefusedBySystemStopsWithAccessDenied) {
  // Tests run as root, whom file permissions refuse nothing: the refusal is injected.
  keyed::MemFileServices mem;
  StartUp f;
  f.program->file_services = &mem;
  f.create_file();
  ASSERT_EQ(f.recipes().file().close_file(), 0);
  mem.fail_open(f.dir.path() + "/TAVORIN.DAT", EACCES);
  expect_stop_loop(f, "Tavorin: ACCESS DENIED");
}

TEST(OpenFiles, SecondCopyIsRefusedWithFileAlreadyOpen) {
  StartUp f;
  f.create_file();
  ASSERT_EQ(f.recipes().file().close_file(), 0);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    // The first copy: holds the file open until told to stop.
    keyed::KeyedFile& other = f.recipes().file();
    char c = other.open_file() == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  expect_stop_loop(f, "Tavorin: FILE ALREADY OPEN");
  (void)!write(done[1], &c, 1);
  int st = 0;
  waitpid(child, &st, 0);
}

}  // namespace
}  // namespace tav::files
