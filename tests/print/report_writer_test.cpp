// The report writer's rules: paging, header and footer with the footer's padding, the page
// counter, the numeric picture and write failures.
#include "print/report_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "print/memory_port.hpp"

namespace tav::print {
namespace {

using testing::MemoryPort;

// A header "H<page>\n" (1 line) and a footer "F<page>\n" (1 line) around body blocks whose
// images are a letter followed by as many LF bytes as the block has lines.
enum : int { kHeaderPage = 1, kFooterPage = 2 };
constexpr Piece kHeader[] = {stored("H"), number(1, kHeaderPage), lf()};
constexpr Piece kFooter[] = {stored("F"), number(1, kFooterPage), lf()};

struct PagingCase {
  const char* what;
  int page_length;
  std::vector<int> block_lines;  // body blocks printed in turn, then the report is closed
  const char* expected;          // every byte the port receives
  int pages;                     // the counter at the end
  friend void PrintTo(const PagingCase& c, std::ostream* os) { *os << c.what; }
};

class PagingTest : public ::testing::TestWithParam<PagingCase> {};

TEST_P(PagingTest, FooterPaddingAndPageBreaks) {
  const PagingCase& c = GetParam();
  int16_t page = -7;
  Block header("HEADER", kHeader), footer("FOOTER", kFooter);
  header.bind_number(kHeaderPage, [&] { return long{page}; });
  footer.bind_number(kFooterPage, [&] { return long{page}; });
  MemoryPort port;
  Report report(port, c.page_length, &header, &footer, &page);
  std::vector<Block> blocks;
  std::vector<std::vector<Piece>> tables;
  for (size_t i = 0; i < c.block_lines.size(); ++i)
    tables.push_back({stored(std::string_view("abcdefgh").substr(i, 1)),
                      lf(static_cast<size_t>(c.block_lines[i]))});
  for (size_t i = 0; i < tables.size(); ++i) blocks.emplace_back("B", tables[i]);
  for (Block& b : blocks) report.print(b);  // the first print opens the report
  report.close();
  EXPECT_EQ(port.all, c.expected);
  EXPECT_EQ(page, c.pages);
  EXPECT_EQ(port.opens, 1);
  EXPECT_EQ(port.closes, 1);
  EXPECT_EQ(report.failures(), 0);
}

// Worked by hand from the rules: a page break prints the footer padded to the page length, then
// the header; the closing footer pads the last page.
INSTANTIATE_TEST_SUITE_P(
    Cases, PagingTest,
    ::testing::Values(
        PagingCase{
            "room left: the closing footer pads one line", 3, {1, 1}, "H1\na\nb\n\r\nF1\n", 1},
        PagingCase{"exact fit: no break, no padding", 3, {3}, "H1\na\n\n\n\rF1\n", 1},
        PagingCase{"one line too many: break before the block",
                   3,
                   {2, 2},
                   "H1\na\n\n\r\nF1\nH2\nb\n\n\r\nF2\n",
                   2},
        PagingCase{"three pages", 2, {2, 2, 1}, "H1\na\n\n\rF1\nH2\nb\n\n\rF2\nH3\nc\n\r\nF3\n", 3},
        PagingCase{"a block longer than a page leaves an empty page before it",
                   2,
                   {3},
                   "H1\n\r\n\nF1\nH2\na\n\n\n\rF2\n",
                   2},
        PagingCase{"past the page length: next break prints no footer, close pads nothing",
                   2,
                   {3, 1},
                   "H1\n\r\n\nF1\nH2\na\n\n\nH3\nb\n\r\nF3\n",
                   3},
        PagingCase{"page length 0: never a break, never padding",
                   0,
                   {5, 4},
                   "H1\na\n\n\n\n\nb\n\n\n\n\rF1\n",
                   1},
        PagingCase{"blocks without lines never break", 1, {0, 0, 1, 0}, "H1\nabc\nd\rF1\n", 1}),
    [](const ::testing::TestParamInfo<PagingCase>& info) {
      return "case" + std::to_string(info.index);
    });

TEST(ReportTest, OpenResetsAndPrintsTheHeaderOnceAndCloseIsIdempotent) {
  int16_t page = 41;
  Block header("HEADER", kHeader), footer("FOOTER", kFooter);
  header.bind_number(kHeaderPage, [&] { return long{page}; });
  footer.bind_number(kFooterPage, [&] { return long{page}; });
  MemoryPort port;
  Report report(port, 4, &header, &footer, &page);
  report.open();
  report.open();
  EXPECT_TRUE(report.is_open());
  EXPECT_EQ(port.all, "H1\n");
  EXPECT_EQ(report.lines_on_page(), 0);
  report.close();
  report.close();
  EXPECT_FALSE(report.is_open());
  EXPECT_EQ(port.all, "H1\n\r\n\n\n\nF1\n");
  EXPECT_EQ(port.closes, 1);
  report.open();  // a second run starts from page 1 again
  report.close();
  EXPECT_EQ(port.printouts.back(), "H1\n\r\n\n\n\nF1\n");
}

TEST(ReportTest, ExplicitFooterAndHeaderEjectAPageAndCountIt) {
  int16_t page = 0;
  Block header("HEADER", kHeader), footer("FOOTER", kFooter);
  header.bind_number(kHeaderPage, [&] { return long{page}; });
  footer.bind_number(kFooterPage, [&] { return long{page}; });
  constexpr Piece kLine[] = {stored("x"), lf()};
  Block line("LINE", kLine);
  MemoryPort port;
  Report report(port, 3, &header, &footer, &page);
  report.print(line);
  report.print(footer);
  EXPECT_EQ(report.lines_on_page(), 4);  // the line, the padding of 2, the footer's own line
  report.print(header);
  EXPECT_EQ(page, 2);
  EXPECT_EQ(report.lines_on_page(), 0);
  report.print(line);
  report.close();
  EXPECT_EQ(port.all, "H1\nx\n\r\n\nF1\nH2\nx\n\r\n\nF2\n");
}

TEST(ReportTest, ReportWithoutHeaderFooterOrCounterWritesOnlyItsBlocks) {
  constexpr Piece kReset[] = {cr()};
  Block reset("PRINTER_RESET", kReset);
  MemoryPort port;
  Report report(port, 60);
  report.print(reset);
  report.close();
  EXPECT_EQ(port.printouts, std::vector<std::string>{"\r"});
}

// A source answering a std::string would leave the field a view of a temporary: refused.
static_assert(!std::is_constructible_v<TextSource, std::string (*)()>);
static_assert(std::is_constructible_v<TextSource, std::string_view (*)()>);

TEST(ReportTest, FieldsRefreshFromSourcesAssignedFieldsKeepTheirText) {
  enum : int { kSourced = 1, kAssigned, kStored };
  constexpr Piece kTable[] = {field(4, kSourced), sp(), field(3, kAssigned), stored("ab", kStored),
                              field(2, kSourced), lf()};
  Block b("B", kTable);
  std::string value = "toolong";
  EXPECT_TRUE(b.bind_text(kSourced, [&] { return std::string_view(value); }));
  EXPECT_FALSE(b.bind_number(kSourced, [] { return 1L; })) << "not a numeric field";
  EXPECT_FALSE(b.assign(99, "x"));
  EXPECT_EQ(b.image(), "        ab  \n");
  EXPECT_TRUE(b.assign(kAssigned, "xy"));
  MemoryPort port;
  Report report(port, 0);
  report.print(b);
  value = "z";
  report.print(b);
  EXPECT_EQ(port.all, "tool xy abto\nz    xy abz \n");
  EXPECT_EQ(b.lines(), 1);
}

TEST(NumericPictureTest, ThreeDigitPositions) {
  struct {
    long value;
    const char* shown;
  } cases[] = {{0, "  0"},   {1, "  1"},    {2, "  2"},     {42, " 42"},
               {999, "999"}, {1000, "***"}, {32767, "***"}, {-1, "***"}};
  for (auto& c : cases) EXPECT_EQ(numeric_picture(c.value, 3), c.shown) << c.value;
}

TEST(ReportTest, PageOneThousandPrintsAsterisks) {
  int16_t page = 0;
  constexpr Piece kPagedFooter[] = {stored("Page"), sp(), number(3, kFooterPage), lf()};
  Block footer("FOOTER", kPagedFooter);
  footer.bind_number(kFooterPage, [&] { return long{page}; });
  constexpr Piece kBody[] = {stored("x"), lf()};
  Block body("BODY", kBody);
  MemoryPort port;
  Report report(port, 1, nullptr, &footer, &page);
  for (int i = 0; i < 1000; ++i) report.print(body);  // one page each
  report.close();
  EXPECT_EQ(page, 1000);
  EXPECT_NE(port.all.find("\rPage 999\n"), std::string::npos);
  std::string last = port.all.substr(port.all.rfind('x'));
  EXPECT_EQ(last, "x\n\rPage ***\n");
}

TEST(ReportTest, WriteFailuresAreRecordedAndPrintingGoesOn) {
  int16_t page = 0;
  Block header("HEADER", kHeader), footer("FOOTER", kFooter);
  header.bind_number(kHeaderPage, [&] { return long{page}; });
  footer.bind_number(kFooterPage, [&] { return long{page}; });
  constexpr Piece kA[] = {stored("a"), lf()};
  constexpr Piece kB[] = {stored("b"), lf()};
  Block a("A", kA), b("B", kB);
  MemoryPort port;
  port.failing_writes = {2};  // the first body block
  Report report(port, 5, &header, &footer, &page);
  report.print(a);
  EXPECT_EQ(report.error_code(), EIO);
  EXPECT_EQ(report.error_text(), "paper jam");
  EXPECT_EQ(report.lines_on_page(), 1) << "the block counts as printed";
  report.print(b);
  report.close();
  EXPECT_EQ(report.failures(), 1);
  EXPECT_EQ(port.all, "H1\nb\n\r\n\n\nF1\n");
}

TEST(ReportTest, FailedFooterAtAPageBreakStopsThatBlock) {
  int16_t page = 0;
  Block header("HEADER", kHeader), footer("FOOTER", kFooter);
  header.bind_number(kHeaderPage, [&] { return long{page}; });
  footer.bind_number(kFooterPage, [&] { return long{page}; });
  constexpr Piece kA[] = {stored("a"), lf(2)};
  constexpr Piece kB[] = {stored("b"), lf(2)};
  Block a("A", kA), b("B", kB);
  MemoryPort port;
  port.failing_writes = {3};  // the footer of the page break before b
  Report report(port, 3, &header, &footer, &page);
  report.print(a);
  report.print(b);  // footer fails: neither the next header nor b is written
  EXPECT_EQ(port.all, "H1\na\n\n");
  EXPECT_EQ(page, 1);
  report.print(b);  // the page is full by now: the footer was counted, so no footer again
  report.close();
  EXPECT_EQ(report.failures(), 1);
  EXPECT_EQ(port.all, "H1\na\n\nH2\nb\n\n\r\nF2\n");
}

TEST(ReportTest, PortThatWillNotOpenRecordsTheFailureAndTheReportStillCloses) {
  MemoryPort port;
  port.fail_open = true;
  constexpr Piece kA[] = {stored("a"), lf()};
  Block a("A", kA);
  Report report(port, 10);
  report.print(a);
  EXPECT_TRUE(report.is_open());
  EXPECT_EQ(report.failures(), 2);  // the open and the write
  EXPECT_EQ(report.error_code(), EBADF);
  report.close();
  EXPECT_FALSE(report.is_open());
  EXPECT_TRUE(port.all.empty());
}

}  // namespace
}  // namespace tav::print
