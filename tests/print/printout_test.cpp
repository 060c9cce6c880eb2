// PRN_TAV as the menu calls it: a whole Program on a headless terminal with a real recipe file
// in a temporary directory, printing on a port the test lends. The bytes are compared with the
// independent golden writer (golden_printout.hpp), the screen cell by cell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/procedures.hpp"
#include "print/cups_client.hpp"
#include "print/fake_cups.hpp"
#include "print/golden_printout.hpp"
#include "print/memory_port.hpp"
#include "print/path_port.hpp"
#include "print/printer_status.hpp"
#include "print/recipe_printout.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/keyed/mapped_file_services.hpp"
#include "runtime/platform/keys.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/program_fixture.hpp"

namespace tav::print {
namespace {

using testing::GoldenRecipe;
using testing::MemoryPort;
using testing::ProgramFixture;

const std::string kMessageRow =
    text::centre("Please check printer status... Any key to continue", 80);
const std::string kStatusRow =
    text::fit(std::string(25, ' ') + "Generating report...Please Wait", 80);

GoldenRecipe full(const std::string& name) {
  GoldenRecipe r;
  r.name = name;
  r.bake_time = "1 hour 10 m";
  r.bake_temp = "180";
  r.servings = "12";
  for (int k = 0; k < 14; ++k)
    r.ingredient[k] = name.substr(0, 10) + " item " + std::to_string(k + 1);
  for (int j = 0; j < 10; ++j) r.line[j] = "Step " + std::to_string(j + 1) + " for " + name + ".";
  return r;
}

// A port that runs a hook after each write it takes: a test types a key "while printing".
class HookedPort : public MemoryPort {
 public:
  IoResult write(std::string_view bytes) override {
    IoResult r = MemoryPort::write(bytes);
    if (after_write) after_write(*this);
    return r;
  }
  std::function<void(HookedPort&)> after_write;
};

// A program with an empty recipe file, printing on `port`, with a bottom row of its own as the
// menu would leave it.
struct Session {
  // `services`: what the recipe file reads and writes through instead of the program's own.
  explicit Session(keyed::FileServices* services = nullptr) {
    f.program->file_services = services;
    register_printout(*f.program);
    set_printer(*f.program, &port);
    f.create_file();
    f.program->screen.show_text(25, 1, std::string(80, '='), 0x1E);
  }

  void add(const GoldenRecipe& r) {
    data::RecipeFile& rf = f.recipes();
    rf.file().clear_record();
    text::assign(rf.name(), r.name);
    text::assign(rf.bake_time(), r.bake_time);
    text::assign(rf.bake_temp(), r.bake_temp);
    text::assign(rf.servings(), r.servings);
    for (int k = 1; k <= 14; ++k) text::assign(rf.ingredient(k), r.ingredient[k - 1]);
    for (int j = 1; j <= 10; ++j) text::assign(rf.line(j), r.line[j - 1]);
    ASSERT_EQ(rf.file().add_record(), 0) << keyed::error_text();
  }

  // Runs PRN_TAV as the menu does; it must come back to the caller with its screen as it was.
  void print() {
    int depth = f.program->engine.depth();
    ASSERT_EQ(f.run("PRN_TAV"), ProgramFixture::End::kReturned);
    EXPECT_EQ(f.program->engine.depth(), depth) << "every screen PRN_TAV opened is closed";
    f.program->screen.flush();
    EXPECT_EQ(f.row(25), std::string(80, '=')) << "the caller's bottom row is back";
    EXPECT_EQ(f.attr(25, 40), 0x1E);
  }

  ProgramFixture f;
  HookedPort port;
};

TEST(PrintoutTest, GoldenPrintouts) {
  GoldenRecipe only_first = full("Only First");
  for (int j = 1; j < 10; ++j) only_first.line[j] = "";
  GoldenRecipe seventh = full("Seventh Heaven");
  for (int j = 0; j < 10; ++j) seventh.line[j] = j == 6 ? "Only the seventh line." : "";
  GoldenRecipe blank_name = full("");
  GoldenRecipe widest = full(std::string(34, 'W'));
  for (auto& line : widest.line) line = std::string(76, 'L');
  struct Case {
    const char* what;
    std::vector<GoldenRecipe> added;    // in the order they are added to the file
    std::vector<GoldenRecipe> printed;  // in name order, as printed
  } cases[] = {
      {"empty file", {}, {}},
      {"two recipes",
       {full("Zucchini Bread"), full("apple pie")},
       {full("apple pie"), full("Zucchini Bread")}},
      {"instruction lines 2-10 blank", {only_first}, {only_first}},
      {"text only in line 7", {seventh}, {seventh}},
      {"nine-character name", {full("Shortcake")}, {full("Shortcake")}},
      {"a blank name is not printed", {blank_name, full("Scones")}, {full("Scones")}},
      {"every field full", {widest}, {widest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    for (const GoldenRecipe& r : c.added) s.add(r);
    s.print();
    ASSERT_EQ(s.port.printouts.size(), 1u) << "one printout";
    EXPECT_EQ(s.port.printouts[0], testing::golden_printout(c.printed));
    EXPECT_FALSE(s.port.is_open());
  }
}

// What the printer receives for one page cut short by F5 right after its name box: the box,
// then the footer padded to line 60.
std::string name_box_then_footer(const std::string& name, int page) {
  return testing::golden_name_box(name) + "\r" + std::string(56 - 13, '\n') +
         testing::golden_page_footer(page);
}

TEST(PrintoutTest, NineCharacterNameIsCentredWithThirteenBlanksLeftAndTwelveRight) {
  Session s;
  s.add(full("Shortcake"));
  s.print();
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_NE(s.port.printouts[0].find("\n\r*" + std::string(22 + 13, ' ') + "Shortcake" +
                                     std::string(12 + 21, ' ') + "*\n\r"),
            std::string::npos);
}

TEST(PrintoutTest, StatusWindowIsShownWhilePrinting) {
  Session s;
  s.add(full("Apple Pie"));
  std::vector<platform::Cell> shown;
  s.port.after_write = [&](HookedPort& port) {
    if (port.writes == 1) shown.assign(&s.f.term.cells()[24 * 80], &s.f.term.cells()[25 * 80]);
  };
  s.print();
  ASSERT_EQ(shown.size(), 80u) << "the window is on the terminal before the first byte goes out";
  for (int c = 0; c < 80; ++c) {
    EXPECT_EQ(shown[c].ch, static_cast<uint8_t>(kStatusRow[c])) << "column " << c + 1;
    EXPECT_EQ(shown[c].attr, 0x9F) << "column " << c + 1;
  }
  EXPECT_EQ(s.port.printouts.size(), 1u);
}

TEST(PrintoutTest, OtherKeysTypedWhilePrintingAreSwallowed) {
  Session s;
  std::vector<GoldenRecipe> recipes = {full("Apple Pie"), full("Bread")};
  for (const auto& r : recipes) s.add(r);
  s.f.term.push_keys({'x', keys::kEnter, keys::kEsc, keys::kF10, keys::kF4});
  s.print();
  EXPECT_EQ(s.f.term.pending(), 0u) << "every key typed was read";
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printout(recipes));
}

TEST(PrintoutTest, F5WhilePrintingClosesThePageAndReturns) {
  Session s;
  GoldenRecipe a = full("Apple Pie"), b = full("Bread"), c = full("Cheesecake");
  for (const auto& r : {c, a, b}) s.add(r);
  // F5 is typed when the first sheet has been ejected.
  bool typed = false;
  s.port.after_write = [&](HookedPort& port) {
    if (!typed && port.current.find('\f') != std::string::npos) {
      typed = true;
      s.f.term.push_key(keys::kF5);
    }
  };
  s.print();
  ASSERT_EQ(s.port.printouts.size(), 1u) << "one printout, finished";
  std::string page1 = testing::golden_printer_reset() + testing::golden_page_header() +
                      testing::golden_name_box(a.name) + testing::golden_recipe_detail(a);
  for (int j = 2; j <= 10; ++j) page1 += testing::golden_instruction_line(a.line[j - 1]);
  page1 += "\r\r\n\r";  // RECIPE_END, RECIPE_GAP: 43 lines on the page
  page1 += "\r" + std::string(56 - 43, '\n') + testing::golden_page_footer(1);
  std::string expected = page1 + testing::golden_page_header() + name_box_then_footer(b.name, 2);
  EXPECT_EQ(s.port.printouts[0], expected);
  EXPECT_EQ(s.port.printouts[0].find("Cheesecake"), std::string::npos) << "no further pages";
  EXPECT_EQ(s.f.program->globals.PAGE_NO, 2);
}

// The printout reads the collection through mappings of its files, and gives them up when it
// ends, finished or cut short, so that nothing read later is mapped (the list's memory).
TEST(PrintoutTest, ReadsThroughMappingsOnlyWhileItRuns) {
  for (bool cut_short : {false, true}) {
    SCOPED_TRACE(cut_short ? "F5 after the first name box" : "finished");
    keyed::MappedFileServices mapped(keyed::posix_file_services());
    Session s(&mapped);
    std::vector<GoldenRecipe> recipes = {full("Apple Pie"), full("Bread"), full("Cheesecake")};
    for (const auto& r : recipes) s.add(r);
    uint64_t before = mapped.mapped_reads();
    if (cut_short) s.f.term.push_key(keys::kF5);
    s.print();
    ASSERT_EQ(s.port.printouts.size(), 1u);
    EXPECT_EQ(s.port.printouts[0], cut_short ? testing::golden_printer_reset() +
                                                   testing::golden_page_header() +
                                                   name_box_then_footer("Apple Pie", 1)
                                             : testing::golden_printout(recipes));
    uint64_t during = mapped.mapped_reads();
    EXPECT_GT(during, before);
    keyed::KeyedFile& file = s.f.recipes().file();
    ASSERT_EQ(file.set_position(data::kByName), 0);
    while (file.next_record() == 0) {
    }
    EXPECT_EQ(mapped.mapped_reads(), during) << "reads after the printout are not mapped";
  }
}

TEST(PrintoutTest, F5TypedAheadStopsAfterTheFirstNameBox) {
  Session s;
  s.add(full("Apple Pie"));
  s.add(full("Bread"));
  s.f.term.push_keys({'a', keys::kF5, 'b'});
  s.print();
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printer_reset() + testing::golden_page_header() +
                                     name_box_then_footer("Apple Pie", 1));
  EXPECT_EQ(s.f.term.pending(), 1u) << "keys after F5 are left for the caller";
}

TEST(PrintoutTest, NotReadyStatusesShowTheMessageAndF5PrintsNothing) {
  // Off-line, busy, out of paper, time-out, error, and ready with the acknowledge bit added.
  for (int16_t status : {0x10, 0x80, 0xB0, 0x01, 0x98, 0xD0, 0x00}) {
    SCOPED_TRACE(status);
    Session s;
    s.add(full("Apple Pie"));
    s.port.status_byte = status;
    std::string row;
    int attr = 0;
    s.f.term.push_action([&] {
      row = s.f.row(25);
      attr = s.f.attr(25, 1);
    });
    s.f.term.push_key(keys::kF5);
    s.print();
    EXPECT_EQ(row, kMessageRow);
    EXPECT_EQ(attr, 0x9F);
    EXPECT_EQ(s.f.term.beeps(), (std::vector<std::pair<int, int>>{{150, 16}}));
    EXPECT_EQ(s.port.opens, 0) << "nothing printed";
    EXPECT_EQ(s.port.writes, 0);
    EXPECT_EQ(s.f.program->keyboard.last_key(), keys::kF5);
  }
}

TEST(PrintoutTest, StoppedQueueAsksAgainAfterEveryOtherKeyThenPrintsOneJob) {
  testing::FakeCups cups;
  cups.queues["kitchen"] = {QueueReach::kFound, "", 5, true, {"paused"}};
  CupsQueuePort queue(cups, "kitchen");
  Session s;
  set_printer(*s.f.program, &queue);
  std::vector<GoldenRecipe> recipes = {full("Apple Pie"), full("Bread")};
  for (const auto& r : recipes) s.add(r);
  int shown = 0;
  auto check = [&] {
    if (s.f.row(25) == kMessageRow) ++shown;
  };
  s.f.term.push_action(check);
  s.f.term.push_key('x');
  s.f.term.push_action(check);
  s.f.term.push_key(keys::kEnter);
  s.f.term.push_action([&] {
    check();
    cups.queues["kitchen"] = {QueueReach::kFound, "", 3, true, {}};
  });
  s.f.term.push_key(keys::kEsc);
  s.print();
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(s.f.term.beeps().size(), 3u);
  ASSERT_EQ(cups.jobs.size(), 1u) << "the whole printout is one job";
  EXPECT_EQ(cups.jobs[0].queue, "kitchen");
  EXPECT_EQ(cups.jobs[0].title, "Tavorin recipes");
  EXPECT_EQ(cups.jobs[0].data, testing::golden_printout(recipes));
}

TEST(PrintoutTest, F5AtThePrinterMessageSubmitsNoJob) {
  testing::FakeCups cups;  // no queue at all: time-out
  CupsQueuePort queue(cups, "kitchen");
  Session s;
  set_printer(*s.f.program, &queue);
  s.add(full("Apple Pie"));
  s.f.term.push_key(keys::kF5);
  s.print();
  EXPECT_TRUE(cups.jobs.empty());
  EXPECT_FALSE(queue.is_open());
}

TEST(PrintoutTest, AQueueWithoutTheSpoolerLibraryIsAPrinterToCheck) {
  std::unique_ptr<CupsClient> cups = library_cups("libtavorin-absent.so.2");
  CupsQueuePort queue(*cups, "kitchen");
  Session s;
  set_printer(*s.f.program, &queue);
  s.add(full("Apple Pie"));
  std::vector<std::string> rows;
  for (int key : {static_cast<int>('x'), keys::kF5}) {
    s.f.term.push_action([&] { rows.push_back(s.f.row(25)); });
    s.f.term.push_key(key);
  }
  s.print();
  EXPECT_EQ(rows, (std::vector<std::string>{kMessageRow, kMessageRow})) << "any key asks again";
  EXPECT_EQ(s.f.term.beeps().size(), 2u);
  EXPECT_FALSE(queue.is_open()) << "nothing printed";
  EXPECT_EQ(s.f.program->keyboard.last_key(), keys::kF5);
}

TEST(PrintoutTest, F5WhilePrintingOnAQueueSubmitsTheShortenedJob) {
  testing::FakeCups cups;
  cups.queues["kitchen"] = {QueueReach::kFound, "", 3, true, {}};
  CupsQueuePort queue(cups, "kitchen");
  Session s;
  set_printer(*s.f.program, &queue);
  s.add(full("Apple Pie"));
  s.f.term.push_key(keys::kF5);  // typed ahead: the ready printer does not read it first
  s.print();
  ASSERT_EQ(cups.jobs.size(), 1u);
  EXPECT_EQ(cups.jobs[0].data, testing::golden_printer_reset() + testing::golden_page_header() +
                                   name_box_then_footer("Apple Pie", 1));
}

TEST(PrintoutTest, F5WhileTheSpoolerIsAskedCancelsBeforeAnythingIsPrinted) {
  testing::FakeCups cups;
  cups.queues["kitchen"] = {QueueReach::kFound, "", 3, true, {}};
  cups.answer_ticks = 3;  // a spooler slow to answer the status question
  CupsQueuePort queue(cups, "kitchen");
  Session s;
  set_printer(*s.f.program, &queue);
  s.add(full("Apple Pie"));
  s.f.term.push_key(keys::kF5);
  s.print();
  EXPECT_TRUE(cups.jobs.empty());
  EXPECT_TRUE(s.f.term.beeps().empty()) << "no error line: the user cancelled";
  EXPECT_EQ(s.f.term.pending(), 0u);
}

// A job the spooler refuses at submission (it went away after the status said ready): the
// error line, then a key submits the whole job again, F5 drops it.
TEST(PrintoutTest, RefusedJobAsksOnTheErrorLineAndAKeySubmitsItAgain) {
  struct LeavingCups : testing::FakeCups {
    QueueInfo lookup(std::string_view name, PrinterWait* wait) override {
      QueueInfo q = FakeCups::lookup(name, wait);
      spooler_up = false;
      return q;
    }
  };
  for (int key : {static_cast<int>('x'), keys::kF5}) {
    SCOPED_TRACE(key);
    LeavingCups cups;
    cups.queues["kitchen"] = {QueueReach::kFound, "", 3, true, {}};
    CupsQueuePort queue(cups, "kitchen");
    Session s;
    set_printer(*s.f.program, &queue);
    std::vector<GoldenRecipe> recipes = {full("Apple Pie"), full("Bread")};
    for (const auto& r : recipes) s.add(r);
    std::string row;
    s.f.term.push_action([&] {
      row = s.f.row(25);
      cups.spooler_up = true;
    });
    s.f.term.push_key(key);
    s.print();
    EXPECT_EQ(row, kMessageRow);
    EXPECT_EQ(s.f.term.beeps().size(), 1u);
    if (key == keys::kF5) {
      EXPECT_TRUE(cups.jobs.empty()) << "dropped";
    } else {
      ASSERT_EQ(cups.jobs.size(), 1u);
      EXPECT_EQ(cups.jobs[0].data, testing::golden_printout(recipes));
    }
  }
}

TEST(PrintoutTest, CtrlBreakWhilePrintingShowsTheStopWindowAndEnterGoesOn) {
  Session s;
  std::vector<GoldenRecipe> recipes = {full("Apple Pie"), full("Bread")};
  for (const auto& r : recipes) s.add(r);
  std::string shown;
  s.f.term.push_break();
  s.f.term.push_action([&] { shown = s.f.term.text(13, 18, 46); });
  s.f.term.push_key(keys::kEnter);
  s.print();
  EXPECT_EQ(text::trim(shown), "Ctrl-Break");
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printout(recipes));
}

TEST(PrintoutTest, AFailedWriteEndsThePrintoutWithAPrefixNeverAHole) {
  Session s;
  std::vector<GoldenRecipe> recipes = {full("Apple Pie"), full("Bread")};
  for (const auto& r : recipes) s.add(r);
  s.port.failing_writes = {3};  // the first name box does not go through
  s.print();
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printer_reset() + testing::golden_page_header())
      << "nothing after the failed block is written";
  EXPECT_EQ(s.port.writes, 3) << "the printout stops at the failure";
}

TEST(PrintoutTest, CtrlBreakAndEnterInOneReadWhilePrinting) {
  // The Enter read together with the Ctrl-C answers the stop window, not the printout's key check.
  Session s;
  std::vector<GoldenRecipe> recipes = {full("Apple Pie"), full("Bread")};
  for (const auto& r : recipes) s.add(r);
  bool window_shown = false;
  s.f.term.set_present_hook([&] {
    if (text::trim(s.f.term.text(13, 18, 46)) == "Ctrl-Break") window_shown = true;
  });
  s.f.term.push_break();
  s.f.term.push_key(keys::kEnter);
  s.print();
  EXPECT_TRUE(window_shown);
  EXPECT_EQ(s.f.term.pending(), 0u);
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printout(recipes));
}

// A printer on a FIFO whose reader holds it open and reads only when told: the program's own path
// port, with a short stall time, its PrinterWait wrapped so that a test can type at a tick.
class FifoPrinter : public PrinterPort {
 public:
  explicit FifoPrinter(const std::string& fifo)
      : reader_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)), port_(fifo, 400) {
    // The smallest pipe, so that a few pages fill it.
    ::fcntl(reader_, F_SETPIPE_SZ, 4096);
    tap_.printer = this;
  }
  ~FifoPrinter() override {
    if (drain_.joinable()) drain_.join();
    ::close(reader_);
  }
  IoResult open() override { return port_.open(); }
  IoResult write(std::string_view bytes) override { return port_.write(bytes); }
  IoResult close() override { return port_.close(); }
  bool is_open() const override { return port_.is_open(); }
  int16_t status() override { return port_.status(); }
  void set_wait(PrinterWait* wait) override {
    tap_.real = wait;
    port_.set_wait(&tap_);
  }

  // Starts reading everything, on a thread of its own, until the printer is closed.
  void start_reading() {
    drain_ = std::thread([this] {
      ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) & ~O_NONBLOCK);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(reader_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(n));
    });
  }
  // What the printer received, once it is closed (the reader then sees the end).
  std::string received() {
    if (drain_.joinable()) drain_.join();
    return got_;
  }
  // Runs at each tick of the program's wait, before the wait itself.
  std::function<void(int tick)> on_tick;

 private:
  struct Tap : PrinterWait {
    FifoPrinter* printer = nullptr;
    PrinterWait* real = nullptr;
    int ticks = 0;
    bool keep_waiting() override {
      if (printer->on_tick) printer->on_tick(++ticks);
      return real->keep_waiting();
    }
    bool retry(const IoResult& problem) override { return real->retry(problem); }
  };
  int reader_;
  PathPort port_;
  Tap tap_;
  std::thread drain_;
  std::string got_;
};

class SlowPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Apple Pie", "Bread", "Cheesecake", "Doughnuts", "Eclairs"})
      recipes_.push_back(full(name));
    for (const auto& r : recipes_) s_.add(r);
    fifo_ = s_.f.dir.file("printer.fifo");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    printer_ = std::make_unique<FifoPrinter>(fifo_);
    set_printer(*s_.f.program, printer_.get());
  }
  std::string golden() const { return testing::golden_printout(recipes_); }
  void expect_prefix_after_f5(size_t beeps);

  Session s_;
  std::vector<GoldenRecipe> recipes_;
  std::string fifo_;
  std::unique_ptr<FifoPrinter> printer_;
};

TEST_F(SlowPrinterTest, StalledPrinterShowsTheErrorLineAndAKeyGoesOnFromTheExactByte) {
  std::string row;
  int attr = 0;
  s_.f.term.push_action([&] {  // the error line waits for its key
    s_.f.program->screen.flush();
    row = s_.f.row(25);
    attr = s_.f.attr(25, 40);
    printer_->start_reading();
  });
  s_.f.term.push_key('x');
  s_.print();
  EXPECT_EQ(row, kMessageRow);
  EXPECT_EQ(attr, 0x9F);
  EXPECT_EQ(s_.f.term.beeps(), (std::vector<std::pair<int, int>>{{150, 16}}));
  EXPECT_TRUE(printer_->received() == golden()) << "every byte once, in order";
}

// After an F5 typed while the printout waited for the printer: the printout has returned, and the
// printer, read to the end, holds a correct prefix of it (about the pipe's worth).
void SlowPrinterTest::expect_prefix_after_f5(size_t beeps) {
  printer_->on_tick = nullptr;
  printer_->start_reading();
  std::string got = printer_->received();
  EXPECT_EQ(s_.f.term.beeps().size(), beeps);
  EXPECT_GE(got.size(), 2000u) << "the pipe was filled first";
  EXPECT_LT(got.size(), golden().size());
  EXPECT_TRUE(golden().compare(0, got.size(), got) == 0) << "a prefix of the printout";
  EXPECT_EQ(s_.f.program->keyboard.last_key(), keys::kF5);
}

TEST_F(SlowPrinterTest, F5AtTheErrorLineCancelsTheRest) {
  s_.f.term.push_action([] {});  // no poll reads past this: the F5 is typed at the error line
  s_.f.term.push_key(keys::kF5);
  s_.print();
  expect_prefix_after_f5(1);
}

TEST_F(SlowPrinterTest, F5WhileThePrinterIsWaitedForCancelsTheRestAtOnce) {
  printer_->on_tick = [&](int tick) {
    if (tick == 1) s_.f.term.push_key(keys::kF5);
  };
  s_.print();
  expect_prefix_after_f5(0);
}

TEST_F(SlowPrinterTest, CtrlBreakAndEnterInOneReadWhileThePrinterIsWaitedFor) {
  bool window_shown = false;
  s_.f.term.set_present_hook([&] {
    if (text::trim(s_.f.term.text(13, 18, 46)) == "Ctrl-Break") window_shown = true;
  });
  printer_->on_tick = [&](int tick) {
    if (tick == 1) {
      s_.f.term.push_break();
      s_.f.term.push_key(keys::kEnter);
    }
    if (tick == 2) printer_->start_reading();
  };
  s_.print();
  EXPECT_TRUE(window_shown);
  EXPECT_EQ(s_.f.term.pending(), 0u) << "the Enter closed the stop window";
  EXPECT_TRUE(s_.f.term.beeps().empty()) << "the printer was taking bytes again before its stall";
  EXPECT_TRUE(printer_->received() == golden());
}

// A printout to a file that cannot be made shows the printer's error line, like every other
// printer fault: F5 there gives up with nothing printed and no second message; another key tries
// again, and once the place can take the file the whole printout is in it.
TEST(PrintoutTest, AFileThatCannotBeCreatedShowsTheErrorLine) {
  for (int key : {static_cast<int>(keys::kF5), static_cast<int>('x')}) {
    SCOPED_TRACE(key);
    Session s;
    const std::string dir = s.f.dir.file("not-yet"), file = dir + "/out.prn";
    // A place whose status looks ready but where the file cannot be made (as with no inodes
    // left): only the open finds out.
    struct ReadyLooking : PathPort {
      using PathPort::PathPort;
      int16_t status() override { return kReady; }
    } port(file);
    set_printer(*s.f.program, &port);
    std::vector<GoldenRecipe> recipes = {full("Apple Pie")};
    for (const auto& r : recipes) s.add(r);
    std::vector<std::string> rows;
    s.f.term.push_action([&] {
      rows.push_back(s.f.row(25));
      if (key != keys::kF5) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      }
    });
    s.f.term.push_key(key);
    s.print();
    ASSERT_EQ(rows, std::vector<std::string>{kMessageRow});
    EXPECT_EQ(s.f.term.beeps().size(), 1u);
    if (key == keys::kF5) {
      EXPECT_FALSE(std::filesystem::exists(file));
    } else {
      std::ifstream in(file, std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) ==
                  testing::golden_printout(recipes));
    }
  }
}

TEST(PrintoutTest, EachPrintoutStartsAtPageOne) {
  Session s;
  std::vector<GoldenRecipe> recipes = {full("Apple Pie"), full("Bread")};
  for (const auto& r : recipes) s.add(r);
  s.print();
  s.print();
  ASSERT_EQ(s.port.printouts.size(), 2u);
  EXPECT_EQ(s.port.printouts[1], testing::golden_printout(recipes));
  // The record buffer holds the last recipe printed.
  EXPECT_EQ(text::clip(std::string_view(s.f.recipes().name().data(), 34)), "Bread");
}

TEST(PrintstatTest, AsksTheProgramsPrinterForPrinterOneOnly) {
  Session s;
  for (int16_t status : {0x90, 0x10, 0xD0}) {
    s.port.status_byte = status;
    EXPECT_EQ(app::call(*s.f.program, "PRINTSTAT", {1L}), status);
  }
  s.port.status_byte = 0x90;
  EXPECT_EQ(app::call(*s.f.program, "PRINTSTAT", {2L}), kTimeOut);
  EXPECT_EQ(app::call(*s.f.program, "PRINTSTAT", {0L}), kTimeOut);
  EXPECT_EQ(app::call(*s.f.program, "PRINTSTAT"), kTimeOut) << "a missing argument is zero";
}

}  // namespace
}  // namespace tav::print
