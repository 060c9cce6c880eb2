// The input of an import read through a mapping whose pages are let go behind the readers: the
// recipes come out exactly as from the same bytes held in memory, wherever a recipe, a line or a
// character meets the edge of what is let go, and the memory really goes.
#include "interchange/input_text.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "interchange/charset.hpp"
#include "interchange/codec.hpp"
#include "interchange/collection.hpp"
#include "interchange/encoding.hpp"
#include "support/temp_dir.hpp"

namespace tav::interchange {
namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds a file of many small recipes in which chosen characters fall on chosen offsets: before
// each recipe is written, a filler line of its instructions brings the next `accent` (a
// multi-byte character, or a single byte of another encoding) exactly across the next offset.
class RecipeFile {
 public:
  // A JSON file is an array, or with `graph` an object whose "@graph" member holds the recipes.
  RecipeFile(bool json, std::string accent, bool graph = false)
      : json_(json), graph_(graph), accent_(std::move(accent)) {
    if (json_)
      text_ = graph_ ? R"({"@context": "https://schema.org", "@graph": [)"
                       "\n"
                     : "[\n";
  }
  // Recipes up to `size` bytes, with `accent` across each of `edges` (rising) on the way.
  std::string build(size_t size, std::vector<size_t> edges) {
    size_t next = 0;
    for (int n = 0; text_.size() < size; ++n) {
      std::string filler;
      if (next < edges.size() && text_.size() + 400 > edges[next]) {
        // Where the accent lands without filler, and where it should start: on the byte before
        // the edge (one byte of another encoding: on the edge).
        const size_t lands = text_.size() + prefix(n).size() + 4;
        const size_t want = edges[next++] - (accent_.size() > 1 ? 1 : 0);
        if (want > lands) filler.assign(want - lands, 'x');
      }
      add(n, filler);
    }
    if (json_) text_ += graph_ ? "\n], \"name\": \"Soups\"}\n" : "\n]\n";
    return text_;
  }

 private:
  std::string prefix(int n) const {
    const std::string name = "Soup " + std::to_string(n);
    return json_ ? std::string(text_.back() != '\n' ? ",\n" : "") +
                       R"({"@type": "Recipe", "name": ")" + name +
                       R"(", "recipeIngredient": ["1 c water", "2 ts salt"], )" +
                       R"("recipeInstructions": [")"
                 : "MMMMM----- Meal-Master format\n\n      Title: " + name +
                       "\n Categories: Soups\n   Servings: 4\n\n      1 c  water\n"
                       "      2 ts salt\n\n  ";
  }
  void add(int n, const std::string& filler) {
    // The filler goes first in the instruction, the accent right after it ("Stir" + accent).
    text_ += prefix(n) + (filler.empty() ? "" : filler) + "Stir" + accent_ + " well." +
             (json_ ? R"(", "Serve."]})" : "\n  Serve.\n\nMMMMM\n\n");
  }
  bool json_, graph_;
  std::string accent_;
  std::string text_;
};

// What a reader made of a file, to compare: every recipe's text and what reading said.
std::string outcome(const ParseResult& p, const std::vector<SourceRecipe>& recipes) {
  std::string out =
      p.ok ? "ok" : "failed at " + std::to_string(p.error.line) + ": " + p.error.what();
  out += " encoding " + std::string(encoding_label(p.encoding));
  for (size_t l : p.stray_lines) out += " stray " + std::to_string(l);
  for (const SkippedRecipe& s : p.skipped) out += " skipped " + std::to_string(s.line);
  out += " recipes " + std::to_string(recipes.size()) + "\n";
  for (const SourceRecipe& r : recipes) {
    out += std::to_string(r.line) + " " + to_utf8(r.name) + " |";
    for (const auto& i : r.ingredients) out += " " + to_utf8(i);
    out += " |";
    for (const auto& i : r.instructions) out += " " + to_utf8(i);
    out += "\n";
  }
  return out;
}

// Reads `bytes` as an import does, the recipes handed out a stretch at a time.
std::string read_through(std::string_view bytes, ReadOptions options) {
  std::vector<SourceRecipe> all;
  options.recipes = [&](std::vector<SourceRecipe>& stretch) {
    for (SourceRecipe& r : stretch) all.push_back(std::move(r));
  };
  ParseResult p = read_any(bytes, "file", options);
  if (!p.ok) all.clear();
  return outcome(p, all);
}

TEST(InputText, MappedAndLetGoReadsAsTheSameBytesInMemory) {
  testing::TempDir dir;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t mb = size_t(1) << 20;
  // The edges where what is let go ends: pages, the megabyte steps of a pass, and within the
  // first and the last stretch of recipes.
  const std::vector<size_t> edges = {page, 5 * page, mb, 2 * mb, 3 * mb + page, 4 * mb};
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", latin1 = "\xE9";
  struct Case {
    const char* what;
    bool json, graph;
    std::string accent;
    std::vector<size_t> edges;
    std::string expect;  // in the outcome
  } cases[] = {
      {"UTF-8 characters across every edge", false, false, e_acute, edges, "ok encoding UTF-8"},
      {"three-byte characters across every edge", false, false, euro, edges, "ok encoding UTF-8"},
      {"JSON array, characters across every edge", true, false, e_acute, edges,
       "ok encoding UTF-8"},
      {"JSON @graph, characters across every edge", true, true, e_acute, edges,
       "ok encoding UTF-8"},
      // The only byte above 0x7F comes after the first megabytes: the whole file decides.
      {"Latin-1 past the first megabytes",
       false,
       false,
       latin1,
       {4 * mb},
       "ok encoding Windows-1252"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = RecipeFile(c.json, c.accent, c.graph).build(4 * mb + mb / 2, c.edges);
    for (size_t edge : c.edges)
      ASSERT_EQ(bytes.substr(edge - (c.accent.size() > 1 ? 1 : 0), c.accent.size()), c.accent)
          << edge;
    const std::string path = dir.file(c.json ? "big.json" : "big.mmf");
    write_file(path, bytes);
    InputText text;
    ASSERT_TRUE(text.open(path));
    ASSERT_EQ(text.bytes(), bytes);
    const std::string held = read_through(bytes, {});
    ReadOptions windowed;
    windowed.let_go = text.releaser();
    EXPECT_EQ(read_through(text.bytes(), windowed), held);
    EXPECT_EQ(held.find(c.expect), 0u) << held.substr(0, 200);
    EXPECT_NE(held.find("Stir" + (c.accent == latin1 ? e_acute : c.accent)), std::string::npos);
  }
}

TEST(InputText, AFileFailingPartWayIsRefusedOrPassedOverAsFromMemory) {
  testing::TempDir dir;
  const size_t mb = size_t(1) << 20;
  std::string bytes = RecipeFile(false, "\xC3\xA9").build(4 * mb + mb / 2, {});
  // The last recipe loses its end line: its header stays the last one, megabytes in.
  bytes.resize(bytes.rfind("MMMMM\n\n"));
  const std::string path = dir.file("cut.mmf");
  write_file(path, bytes);
  InputText text;
  ASSERT_TRUE(text.open(path));
  for (bool keep_going : {false, true}) {
    ReadOptions options;
    options.keep_going = keep_going;
    const std::string held = read_through(bytes, options);
    options.let_go = text.releaser();
    EXPECT_EQ(read_through(text.bytes(), options), held);
    EXPECT_EQ(held.find(keep_going ? "ok" : "failed at"), 0u) << held.substr(0, 200);
  }
}

// Standard input as a pipe: copied into a temporary file and mapped, or, where no temporary
// file can be made, held in memory; read the same either way (the held text moved as the
// import's list of files moves it).
TEST(InputText, StandardInputIsCopiedAsideOrHeld) {
  const std::string bytes = RecipeFile(false, "\xC3\xA9").build(3 << 20, {1 << 20});
  const std::string held = read_through(bytes, {});
  const char* tmpdir = getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  for (const char* dir : {"", "/nonexistent/dir"}) {
    SCOPED_TRACE(dir);
    if (*dir) setenv("TMPDIR", dir, 1);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
      for (size_t at = 0; at < bytes.size();) {
        const ssize_t n =
            write(ends[1], bytes.data() + at, std::min<size_t>(bytes.size() - at, 7001));
        if (n <= 0) break;
        at += size_t(n);
      }
      close(ends[1]);
    });
    std::FILE* in = fdopen(ends[0], "rb");
    ASSERT_NE(in, nullptr);
    InputText opened;
    const bool ok = opened.open(in);
    writer.join();
    std::fclose(in);
    if (tmpdir)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
    ASSERT_TRUE(ok);
    InputText text = std::move(opened);
    ASSERT_EQ(text.bytes(), bytes);
    ReadOptions windowed;
    windowed.let_go = text.releaser();
    EXPECT_EQ(read_through(text.bytes(), windowed), held);
  }
}

// A file in another encoding beside its text in UTF-8, written together, so that a character can
// be placed at a chosen offset of the converted text.
class Twin {
 public:
  explicit Twin(const char* eol) : eol_(eol) {}
  // MealMaster recipes until the converted text reaches `size`: each stirs in `common` (its
  // bytes, its UTF-8), and the first after each of `edges` (offsets of the converted text,
  // rising) brings the next of `placed` to start there, recording its line when it is stray.
  struct Placed {
    std::string bytes, utf8;
    bool stray = false;
  };
  void build(size_t size, const Placed& common, const std::vector<size_t>& edges,
             const std::vector<Placed>& placed) {
    for (size_t n = 0, next = 0; utf8.size() < size; ++n) {
      if (next < edges.size() && utf8.size() + 400 > edges[next]) {
        recipe(n, placed[next], edges[next]);
        ++next;
      } else {
        recipe(n, common, 0);
      }
    }
  }
  std::string bytes, utf8;
  std::vector<size_t> stray_lines;

 private:
  void add(std::string_view b, std::string_view u) {
    bytes += b;
    utf8 += u;
    lines_ += size_t(std::count(b.begin(), b.end(), '\n'));
  }
  void ascii(const std::string& s) { add(s, s); }
  void recipe(size_t n, const Placed& accent, size_t at) {
    const std::string e = eol_;
    ascii("MMMMM----- Meal-Master format" + e + e + "      Title: Soup " + std::to_string(n) + e +
          " Categories: Soups" + e + "   Servings: 4" + e + e + "      1 c  water" + e + e +
          "  Stir");
    if (at) ascii(std::string(at - utf8.size(), 'x'));
    if (accent.stray) stray_lines.push_back(lines_ + 1);
    add(accent.bytes, accent.utf8);
    ascii(" well." + e + e + "MMMMM" + e + e);
  }
  const char* eol_;
  size_t lines_ = 0;
};

// A file not in UTF-8 is converted as it is read, into a text spooled a piece at a time: a
// character that becomes two or three bytes, or a CR LF, across the edge of two pieces comes out
// whole, a mostly-UTF-8 file's stray bytes are reported on their lines in whichever piece they
// fall, and the recipes read as those of the same text written in UTF-8. The same holds when no
// temporary file can be made (the text is then held in memory).
TEST(InputText, AFileInAnotherEncodingIsConvertedAPieceAtATime) {
  testing::TempDir dir;
  const size_t piece = SpooledText::kPiece;
  const Twin::Placed e_acute{"\xE9", "\xC3\xA9"}, euro{"\x80", "\xE2\x82\xAC"},
      crlf{"\r\n", "\r\n"}, utf8_e_acute{"\xC3\xA9", "\xC3\xA9"},
      utf8_euro{"\xE2\x82\xAC", "\xE2\x82\xAC"}, stray_e_acute{"\xE9", "\xC3\xA9", true},
      stray_dash{"\x96", "\xE2\x80\x93", true};
  Twin cp1252("\r\n"), mostly_utf8("\n");
  cp1252.build(3 * piece + piece / 2, e_acute, {piece - 1, 2 * piece - 1, 3 * piece - 2},
               {e_acute, crlf, euro});
  mostly_utf8.build(3 * piece + piece / 2, utf8_e_acute, {piece - 1, 2 * piece - 2, 3 * piece - 1},
                    {stray_e_acute, utf8_euro, stray_dash});
  ASSERT_EQ(cp1252.utf8.substr(piece - 1, 2), "\xC3\xA9");
  ASSERT_EQ(cp1252.utf8.substr(2 * piece - 1, 2), "\r\n");
  ASSERT_EQ(cp1252.utf8.substr(3 * piece - 2, 3), "\xE2\x82\xAC");
  ASSERT_EQ(mostly_utf8.utf8.substr(3 * piece - 1, 3), "\xE2\x80\x93");
  ASSERT_EQ(mostly_utf8.stray_lines.size(), 2u);
  ASSERT_NE(mostly_utf8.stray_lines[0], mostly_utf8.stray_lines[1]);

  const char* tmpdir = getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  for (const char* spool_dir : {"", "/nonexistent/dir"}) {
    SCOPED_TRACE(spool_dir);
    if (*spool_dir) setenv("TMPDIR", spool_dir, 1);
    for (const Twin* twin : {&cp1252, &mostly_utf8}) {
      const bool stray = twin == &mostly_utf8;
      const DecodedText decoded = decode_text(twin->bytes);
      EXPECT_EQ(decoded.encoding, stray ? Encoding::kUtf8 : Encoding::kCp1252);
      EXPECT_TRUE(decoded.converted);
      EXPECT_TRUE(decoded.utf8.bytes() == twin->utf8);  // (not printed: megabytes)
      EXPECT_EQ(decoded.stray_lines, twin->stray_lines);

      const std::string path = dir.file("converted.mmf");
      write_file(path, twin->bytes);
      InputText text;
      ASSERT_TRUE(text.open(path));
      ReadOptions windowed;
      windowed.let_go = text.releaser();
      std::string expect = read_through(twin->utf8, {});
      if (!stray)
        expect.replace(expect.find("encoding UTF-8"), 14, "encoding Windows-1252");
      else
        for (size_t line : twin->stray_lines)
          expect.insert(expect.find(" recipes "), " stray " + std::to_string(line));
      EXPECT_EQ(read_through(text.bytes(), windowed), expect);
    }
  }
  if (tmpdir)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");

  // A temporary file that fills up part way (as on a full disk: here a limit on the size of the
  // files this process writes) leaves neither a short text nor a piece twice: the text is made
  // again in memory.
  for (const Twin* twin : {&cp1252, &mostly_utf8}) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = piece + piece / 2;
    void (*const xfsz)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const DecodedText decoded = decode_text(twin->bytes);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, xfsz);
    EXPECT_TRUE(decoded.utf8.bytes() == twin->utf8) << decoded.utf8.bytes().size() << " bytes";
    EXPECT_EQ(decoded.stray_lines, twin->stray_lines);
  }
}

// The UTF-8 check of a large text in pieces: a stray byte anywhere is found, one at a piece's
// edge too, and a character across an edge is whole; in a text of lines and in one without line
// ends alike, whose pieces stay as small (so that the check never holds the text whole).
TEST(InputText, TheCheckInPiecesSeesEveryByteOnce) {
  const size_t size = size_t(5) << 20, share = size / 256;  // as the check divides it
  std::string lines;
  while (lines.size() < size) lines += "      1 c  water and salt to taste\n";
  lines.resize(size);
  lines.back() = '\n';
  std::string one_line = lines;
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  const std::string long_line(3 * share, 'x');  // a line over several shares
  struct Case {
    size_t at;
    std::string bytes;
    bool utf8;
  } cases[] = {
      {0, "\xE9", false},
      {size - 2, "\xE9", false},
      {share, "\xE9", false},
      {share - 1, "\xE9", false},
      {7 * share + 1, "\xC3", false},  // a sequence cut short by the line end (or a blank)
      {share - 1, "\xC3\xA9", true},
      {100 * share - 1, "\xE2\x82\xAC", true},
      {100 * share - 2, "\xE2\x82\xAC", true},
      {200 * share, long_line + "\xE9", false},
      {200 * share, long_line + "\xC3\xA9", true},
  };
  for (const std::string* base : {&lines, &one_line}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.at);
      std::string text = *base;
      text.replace(c.at, c.bytes.size(), c.bytes);
      std::atomic<size_t> seen{0}, largest{0};  // the pieces are checked on several threads
      const bool utf8 = is_utf8(text, [&](std::string_view p) {
        seen += p.size();
        for (size_t l = largest; p.size() > l && !largest.compare_exchange_weak(l, p.size());) {
        }
      });
      EXPECT_EQ(utf8, c.utf8);
      EXPECT_EQ(seen.load(), text.size());
      if (base == &one_line) {
        EXPECT_LE(largest.load(), share + 4);
      }
    }
  }
}

// Resident pages of this process (a mapped file's touched pages among them).
size_t resident_bytes() {
  size_t total = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f && std::fscanf(f, "%zu %zu", &total, &resident) != 2) resident = 0;
  if (f) std::fclose(f);
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

TEST(InputText, LetGoDropsTheTouchedPagesAndLeavesHeldTextAlone) {
  testing::TempDir dir;
  const size_t size = size_t(64) << 20;
  const std::string path = dir.file("large");
  {
    std::string chunk(1 << 20, 'a');
    std::ofstream out(path, std::ios::binary);
    for (size_t k = 0; k < size / chunk.size(); ++k) out << chunk;
  }
  InputText text;
  ASSERT_TRUE(text.open(path));
  const std::string_view bytes = text.bytes();
  ASSERT_EQ(bytes.size(), size);
  const size_t before = resident_bytes();
  size_t sum = 0;
  for (size_t k = 0; k < size; k += 4096) sum += size_t(bytes[k]);
  EXPECT_EQ(sum, size / 4096 * 'a');
  const size_t touched = resident_bytes();
  EXPECT_GE(touched, before + size / 2);
  text.let_go(bytes);
  EXPECT_LE(resident_bytes(), before + size / 8);
  EXPECT_EQ(bytes[size - 1], 'a');  // the pages come back from the file

  // Memory that is not the mapping's is never dropped.
  std::string held(1 << 20, 'b');
  text.let_go(held);
  EXPECT_EQ(held.find_first_not_of('b'), std::string::npos);
}

TEST(InputText, AnEmptyFileAndAMissingOne) {
  testing::TempDir dir;
  write_file(dir.file("empty"), "");
  InputText text;
  ASSERT_TRUE(text.open(dir.file("empty")));
  EXPECT_TRUE(text.bytes().empty());
  text.let_go(text.bytes());
  errno = 0;
  EXPECT_FALSE(text.open(dir.file("missing")));
  EXPECT_EQ(errno, ENOENT);
}

// A file made shorter by another program while it is read: the lost end is not read as a crash
// but ends the process saying which file (nothing of the import stored, exit status 3); a fault
// elsewhere is the fault it is.
TEST(InputTextDeathTest, AFileMadeShorterWhileReadEndsTheImportSayingSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const std::string path = dir.file("shrinking.mmf");
  write_file(path, std::string(1 << 16, 'a'));
  EXPECT_EXIT(
      {
        InputText text;
        if (!text.open(path)) std::_Exit(9);
        if (truncate(path.c_str(), 0) != 0) std::_Exit(8);
        volatile char c = text.bytes()[1 << 15];
        (void)c;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3),
      "shrinking.mmf: the file was made shorter while it was read; nothing was imported");
  EXPECT_DEATH(
      {
        InputText text;
        if (!text.open(path)) std::_Exit(9);
        raise(SIGBUS);
      },
      "");
}

// An import of files named by path, mapped when their turn comes, and of one opened before (as
// standard input is): the same report as the same bytes held in memory.
TEST(InputText, AnImportOfMappedFilesIsAnImportOfTheirBytes) {
  testing::TempDir dir;
  const std::string good = RecipeFile(false, "\xC3\xA9").build(1 << 20, {1 << 19});
  std::string cut = RecipeFile(true, "\xC3\xA9").build(1 << 20, {});
  cut.resize(cut.size() - 200);  // the array never closes: the file is refused whole
  write_file(dir.file("good.mmf"), good);
  write_file(dir.file("cut.json"), cut);
  auto opened = std::make_shared<InputText>();
  ASSERT_TRUE(opened->open(dir.file("good.mmf")));
  auto report = [&](const std::vector<InputFile>& files) {
    testing::TempDir collection;
    data::RecipeFile rf(collection.path());
    Report rep = import_recipes(rf, files, Duplicates::kRename);
    std::string out = std::to_string(rep.done) + " " + std::to_string(rep.skipped) + " " +
                      std::to_string(rep.refused);
    for (const std::string& m : rep.messages) out += "\n" + m;
    return out;
  };
  const std::string held = report({{"good.mmf", good}, {"cut.json", cut}, {"again.mmf", good}});
  EXPECT_EQ(report({{"good.mmf", {}, dir.file("good.mmf")},
                    {"cut.json", {}, dir.file("cut.json")},
                    {"again.mmf", {}, {}, opened}}),
            held);
  size_t recipes = 0;
  for (size_t at = 0; (at = good.find("MMMMM-----", at)) != std::string::npos; ++at) ++recipes;
  EXPECT_EQ(held.substr(0, held.find('\n')), std::to_string(2 * recipes) + " 0 1");
}

}  // namespace
}  // namespace tav::interchange
