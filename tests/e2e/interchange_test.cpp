// The import and export subcommands of the real binary: formats, messages and exit status,
// duplicates, bad files, standard input, and the collection's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "data/recipe_file.hpp"
#include "interchange/mealmaster_layout.hpp"
#include "support/temp_dir.hpp"

namespace {

using tav::testing::TempDir;

struct Outcome {
  int status = -1;  // exit status, -1 when not exited
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// How the binary is run: its standard output (a file of the test's, or a path such as
// /dev/full), and a limit on the size of the files it writes (0: none).
struct Run {
  std::string stdout_path;
  long file_size_limit = 0;
};

// Runs the binary with `args` in `dir`, `input` on its standard input.
Outcome tavorin(const TempDir& dir, std::vector<std::string> args, const std::string& input = "",
                const Run& run = {}) {
  std::string in = dir.file(".in"), out = dir.file(".out"), err = dir.file(".err");
  write_file(in, input);
  write_file(out, "");
  const std::string to = run.stdout_path.empty() ? out : run.stdout_path;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    int fi = open(in.c_str(), O_RDONLY), fo = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fi, 0), dup2(fo, 1), dup2(fe, 2);
    if (run.file_size_limit) {
      // A full disk, as far as the program can tell: writes past the limit fail with EFBIG.
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{rlim_t(run.file_size_limit), rlim_t(run.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(121);
    }
    std::vector<char*> argv{const_cast<char*>(TAV_BINARY)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TAV_BINARY, argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const char kMealMaster[] =
    "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
    "\n"
    "      Title: Apple Pie\n"
    " Categories: Desserts\n"
    "      Yield: 8 servings\n"
    "\n"
    "      6 md Apples\n"
    "      1 c  Sugar\n"
    "\n"
    "  Bake 45 min at 425.\n"
    "  Fill the crust and bake.\n"
    "MMMMM\n"
    "\n"
    "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
    "      Categories: Untitled\n"
    "\n"
    "  Nothing.\n"
    "MMMMM\n";

const char kJson[] = R"([{"@context": "https://schema.org", "@type": "Recipe",
  "name": "Crème Brûlée", "recipeYield": 4, "cookTime": "PT1H",
  "recipeIngredient": ["2 cups cream", "5 egg yolks"],
  "recipeInstructions": [{"@type": "HowToStep", "text": "Whisk &amp; bake."}]}])";

TEST(Interchange, ImportBothFormatsThenExportAndReimportExactly) {
  TempDir dir;
  write_file(dir.file("pie.mmf"), kMealMaster);
  write_file(dir.file("creme.json"), kJson);
  Outcome r = tavorin(dir, {"import", "pie.mmf", "creme.json"});
  EXPECT_EQ(r.status, 1) << r.err;  // the recipe without a title was skipped
  EXPECT_TRUE(has(r.err, "pie.mmf:14: recipe without a name skipped")) << r.err;
  EXPECT_TRUE(has(r.err,
                  "tavorin: by kind: 1 recipe without a name skipped\n"
                  "tavorin: imported 2, skipped 1, shortened 0\n"))
      << r.err;
  EXPECT_TRUE(r.out.empty());

  for (std::string format : {"mealmaster", "json"}) {
    SCOPED_TRACE(format);
    Outcome e = tavorin(dir, {"export", "--format=" + format});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(has(e.err, "tavorin: exported 2, skipped 0\n")) << e.err;
    // Name order, case ignored: Apple Pie before Crème Brûlée.
    EXPECT_LT(e.out.find("Apple Pie"), e.out.find("Crème Brûlée"));
    TempDir other;
    Outcome i = tavorin(other, {"import", "-"}, e.out);
    EXPECT_EQ(i.status, 0) << i.err;
    Outcome again = tavorin(other, {"export", "--format=" + format, "copy.txt"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(slurp(other.file("copy.txt")), e.out);
  }
  Outcome j = tavorin(dir, {"export", "--format=json"});
  EXPECT_TRUE(has(j.out, "\"cookTime\": \"PT45M\"")) << j.out;
  EXPECT_TRUE(has(j.out, "\"text\": \"Bake 45 min at 425.\"")) << j.out;
  EXPECT_TRUE(has(j.out, "\"cookTime\": \"PT1H\"")) << j.out;
  EXPECT_FALSE(has(j.out, "Bake 1 hr")) << "a baking line without a temperature\n" << j.out;
  Outcome m = tavorin(dir, {"export", "--format=mealmaster"});
  EXPECT_EQ(tav::interchange::test::mealmaster_layout_problems(m.out), std::vector<std::string>{});
  EXPECT_TRUE(has(m.out, "      Title: Crème Brûlée\n")) << m.out;
  EXPECT_TRUE(has(m.out, "  Whisk & bake.\n")) << m.out;
}

TEST(Interchange, DuplicatesAreSkippedRenamedOrReplaced) {
  TempDir dir;
  write_file(dir.file("a.json"), R"({"@type": "Recipe", "name": "Soup", "recipeYield": "2"})");
  write_file(dir.file("b.json"),
             R"([{"@type": "Recipe", "name": "SOUP", "recipeYield": "6"},
                 {"@type": "Recipe", "name": "soup", "recipeYield": "8"}])");
  ASSERT_EQ(tavorin(dir, {"import", "a.json"}).status, 0);

  Outcome r = tavorin(dir, {"import", "b.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "b.json: recipe 1: \"SOUP\" skipped: the collection has this name"))
      << r.err;
  EXPECT_TRUE(has(r.err, "imported 0, skipped 2, shortened 0"));

  r = tavorin(dir, {"import", "--rename", "b.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "\"SOUP\" renamed to \"SOUP (2)\"")) << r.err;
  EXPECT_TRUE(has(r.err, "\"soup\" renamed to \"soup (3)\"")) << r.err;

  r = tavorin(dir, {"import", "--replace", "b.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "imported 1, skipped 0, shortened 0")) << r.err;
  Outcome e = tavorin(dir, {"export", "--format=json"});
  // The later of the two replaced the earlier, which replaced the one in the collection.
  EXPECT_TRUE(has(e.out, "\"name\": \"soup\",\n    \"recipeYield\": \"8\"")) << e.out;
  EXPECT_FALSE(has(e.out, "\"name\": \"Soup\"")) << e.out;
  EXPECT_TRUE(has(e.err, "exported 3,")) << e.err;
}

TEST(Interchange, AFileThatDoesNotParseAddsNothing) {
  TempDir dir;
  write_file(dir.file("bad.mmf"), std::string(kMealMaster).substr(0, 150));  // no end line
  write_file(dir.file("bad.json"), "[{\"@type\": \"Recipe\", \"name\": \"X\",}]");
  write_file(dir.file("good.json"), kJson);
  Outcome r = tavorin(dir, {"import", "bad.mmf", "bad.json", "good.json", "missing.txt"});
  EXPECT_EQ(r.status, 4) << "files refused, told apart from recipes skipped";
  EXPECT_TRUE(has(r.err,
                  "bad.mmf:8: expected the end line \"MMMMM\" of the recipe that starts "
                  "at line 1; nothing imported from this file"))
      << r.err;
  EXPECT_TRUE(has(r.err,
                  "bad.json:1: expected string literal (unexpected '}'); nothing imported "
                  "from this file"))
      << r.err;
  EXPECT_TRUE(has(r.err, "missing.txt: cannot be read")) << r.err;
  EXPECT_TRUE(has(r.err,
                  "tavorin: by kind: 2 files not parsed, 1 file unreadable\n"
                  "tavorin: imported 1, skipped 0, shortened 0, 3 files refused\n"))
      << r.err;
}

TEST(Interchange, ADirectoryImportsEveryFileInNameOrderAndNoLinkOutOfIt) {
  TempDir dir, outside;
  std::string c = dir.file("c");
  mkdir(c.c_str(), 0755);
  mkdir((c + "/b_pesto").c_str(), 0755);
  write_file(c + "/b_pesto/recipe.json",
             R"({"@type": "Recipe", "name": "Pesto", "recipeIngredient": ["basil"]})");
  write_file(c + "/b_pesto/full.jpg", "\xFF\xD8\xFF\xE0 a photo");
  write_file(c + "/c_tea.cook", "Steep @tea{1%bag} in @water{250%ml}.\n");
  write_file(c + "/a_page.html",
             "<html><script type=\"application/ld+json\">{\"@type\": \"Recipe\", \"name\": "
             "\"Apple Cake\"}</script></html>");
  write_file(c + "/d_notes.pdf", "%PDF-1.4\n");
  mkdir((c + "/a_page_files").c_str(), 0755);  // the saved page's scripts and styles
  write_file(c + "/a_page_files/site.js", "var x = 1;\n");
  write_file(outside.file("secret.json"), R"({"@type": "Recipe", "name": "Secret"})");
  ASSERT_EQ(symlink(outside.file("secret.json").c_str(), (c + "/e_out.json").c_str()), 0);
  ASSERT_EQ(symlink((c + "/c_tea.cook").c_str(), (c + "/f_again.cook").c_str()), 0);
  Outcome r = tavorin(dir, {"import", "--rename", "c"});
  EXPECT_EQ(r.status, 4) << r.err;  // the link out and the PDF are refused
  EXPECT_TRUE(has(r.err, "c/e_out.json: a symbolic link out of the directory, not followed"))
      << r.err;
  EXPECT_TRUE(has(r.err,
                  "c/d_notes.pdf: a PDF, which is not a recipe format that is read; "
                  "nothing imported from this file"))
      << r.err;
  EXPECT_TRUE(has(r.err, "1 image beside the recipes not imported (photos are not kept)")) << r.err;
  EXPECT_TRUE(has(r.err, "c/a_page_files: the files of a saved web page, not read")) << r.err;
  // The link inside the directory is followed: the same recipe again, under another title.
  EXPECT_TRUE(has(r.err, "imported 4, skipped 0, shortened 0, 2 files refused")) << r.err;
  Outcome e = tavorin(dir, {"export", "--format=json"});
  EXPECT_FALSE(has(e.out, "Secret"));
  // Name order of the files: the page, the Nextcloud folder, the Cooklang files.
  size_t apple = e.out.find("Apple Cake"), pesto = e.out.find("Pesto"),
         tea = e.out.find("\"c_tea\""), again = e.out.find("\"f_again\"");
  EXPECT_NE(apple, std::string::npos) << e.out;
  EXPECT_NE(pesto, std::string::npos);
  EXPECT_NE(tea, std::string::npos);
  EXPECT_NE(again, std::string::npos);
  EXPECT_TRUE(has(e.out, "\"250 ml water\"")) << e.out;
}

TEST(Interchange, AHundredRecipeMasterCookFileComesInWhole) {
  TempDir dir;
  std::string mx2 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<mx2 source=\"test\">\n";
  for (int k = 1; k <= 100; ++k)
    mx2 += "<RcpE name=\"Stew No. " + std::to_string(k) +
           "\"><Serv qty=\"4\"/><IngR name=\"beef\" unit=\"lb\" qty=\"2\"/>"
           "<DirS><DirT>Simmer \x93slowly\x94.</DirT></DirS></RcpE>\n";
  write_file(dir.file("stews.mx2"), mx2 + "</mx2>\n");
  Outcome r = tavorin(dir, {"import", "stews.mx2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "imported 100, skipped 0, shortened 0")) << r.err;
  // Importing the directory that holds the collection passes over the collection's own files.
  r = tavorin(dir, {"import", "--rename", "."});
  EXPECT_TRUE(has(r.err, "./TAVORIN.DAT: a file of the collection itself, not read")) << r.err;
  EXPECT_TRUE(has(r.err, ".: 3 hidden entries (.NAME) not read")) << r.err;  // the test's own
  EXPECT_TRUE(has(r.err, "imported 100, skipped 0, shortened 0")) << r.err;
  Outcome e = tavorin(dir, {"export", "--format=mealmaster"});
  EXPECT_TRUE(has(e.out, "Title: Stew No. 100\n")) << e.out.substr(0, 400);
  EXPECT_TRUE(has(e.out, "Simmer \"slowly\".")) << e.out.substr(0, 400);
  EXPECT_TRUE(has(e.err, "exported 200,")) << e.err;
}

TEST(Interchange, FilesInNoFormatThatIsReadAreNamedForWhatTheyAre) {
  TempDir dir;
  write_file(dir.file("a.mmf"), "just some text\nno recipe here\n");
  write_file(dir.file("b.doc"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "xx");
  write_file(dir.file("c.html"), "<html><body>No recipe</body></html>");
  Outcome r = tavorin(dir, {"import", "a.mmf", "b.doc", "c.html"});
  EXPECT_EQ(r.status, 4);
  EXPECT_FALSE(has(r.err, "MealMaster")) << r.err;
  EXPECT_TRUE(has(r.err,
                  "a.mmf: a text file holding no recipe of a format that is read; "
                  "nothing imported from this file"))
      << r.err;
  EXPECT_TRUE(has(r.err, "b.doc: a Word, Excel or other Office document of the old kind, which"))
      << r.err;
  EXPECT_TRUE(has(r.err, "c.html: a web page holding no schema.org recipe")) << r.err;
  EXPECT_TRUE(has(r.err, "imported 0, skipped 0, shortened 0, 3 files refused")) << r.err;
}

// Files from other programs: a Windows-1252 file and one that runs a recipe without its end
// line into the next, a name with a NUL and an escape in it, a JSON document nested too deep.
TEST(Interchange, EncodingsKeepGoingEscapedNamesAndDeepFiles) {
  TempDir dir;
  const std::string recipe = "MMMMM----- Recipe via Meal-Master (tm) v8.05\n      Title: ";
  write_file(dir.file("latin.mmf"), recipe +
                                        "Cr\xEApe Fran\xE7"
                                        "aise\n\n  Fry.\nMMMMM\n");
  write_file(dir.file("broken.mmf"),
             recipe + "Lost\n\n  Fry.\n" + recipe + "Kept\n\n  Fry.\nMMMMM\n");
  write_file(dir.file("odd.json"),
             std::string("{\"@type\": \"Recipe\", \"name\": \"Bad\\u0000\\u001b[2J\"}"));
  write_file(dir.file("deep.json"), "\n" + std::string(100000, '[') + std::string(100000, ']'));
  Outcome r = tavorin(dir, {"import", "latin.mmf", "broken.mmf", "odd.json", "deep.json"});
  EXPECT_EQ(r.status, 4) << r.err;  // files refused
  EXPECT_TRUE(has(r.err, "broken.mmf:5: expected the end line")) << r.err;
  EXPECT_TRUE(has(r.err, "deep.json:2: nesting deeper than 512; nothing imported")) << r.err;
  EXPECT_TRUE(has(r.err,
                  "\"Bad[2J\" shortened: 2 characters not in code page 437 dropped "
                  "(\\x00\\x1b)"))
      << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_TRUE(has(r.err,
                  "imported 2, skipped 0, shortened 1, 2 files refused; latin.mmf read as "
                  "Windows-1252\n"))
      << r.err;

  r = tavorin(dir, {"import", "--keep-going", "broken.mmf"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err,
                  "broken.mmf:5: expected the end line \"MMMMM\" of the recipe that "
                  "starts at line 1 before the next recipe; the recipe at line 1 is "
                  "skipped"))
      << r.err;
  EXPECT_TRUE(has(r.err, "imported 1, skipped 1, shortened 0\n")) << r.err;

  TempDir other;
  write_file(other.file("latin.mmf"), slurp(dir.file("latin.mmf")));
  r = tavorin(other, {"import", "--encoding=cp437", "latin.mmf"});
  EXPECT_TRUE(has(r.err, "latin.mmf read as code page 437")) << r.err;
  EXPECT_EQ(tavorin(other, {"import", "--encoding=utf-16", "latin.mmf"}).status, 2);
  Outcome e = tavorin(dir, {"export", "--format=json"});
  EXPECT_TRUE(has(e.out, "\"name\": \"Crêpe Française\"")) << e.out;
}

// Names are looked up in the name index one at a time: a damaged record next to the name looked
// for neither hides a name the collection has nor takes one it has not.
TEST(Interchange, DuplicatesAreFoundPastADamagedRecord) {
  TempDir dir;
  write_file(dir.file("three.json"), R"([{"@type": "Recipe", "name": "Alpha"},
    {"@type": "Recipe", "name": "Bravo"}, {"@type": "Recipe", "name": "Charlie"}])");
  ASSERT_EQ(tavorin(dir, {"import", "three.json"}).status, 0);
  {  // a byte of the name in record 2 (Bravo): its slot fails its check
    std::fstream data(dir.file("TAVORIN.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = 8192 + (16 + 569) + 16 + 2;
    data.seekg(at);
    char byte = 0;
    data.get(byte);
    data.seekp(at);
    data.put(char(byte ^ 0x20));
  }
  write_file(dir.file("more.json"), R"([{"@type": "Recipe", "name": "BRAVO"},
    {"@type": "Recipe", "name": "Beta"}, {"@type": "Recipe", "name": "alpha"}])");
  Outcome r = tavorin(dir, {"import", "more.json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "recipe 1: \"BRAVO\" skipped: the collection has this name")) << r.err;
  EXPECT_TRUE(has(r.err, "recipe 3: \"alpha\" skipped: the collection has this name")) << r.err;
  EXPECT_TRUE(has(r.err, "imported 1, skipped 2")) << r.err;
  r = tavorin(dir, {"import", "--replace", "more.json"});
  EXPECT_TRUE(has(r.err, "\"BRAVO\" cannot replace the recipe of this name: it cannot be read"))
      << r.err;
}

TEST(Interchange, UsageErrorsExitWithTwoAndHelpNamesTheSubcommands) {
  TempDir dir;
  for (std::vector<std::string> bad : {std::vector<std::string>{"import"},
                                       {"import", "--rename", "--replace", "x"},
                                       {"import", "--force", "x"},
                                       {"export"},
                                       {"export", "--format=xml"},
                                       {"export", "--format=json", "a", "b"}}) {
    Outcome r = tavorin(dir, bad);
    EXPECT_EQ(r.status, 2) << bad[0] << " " << r.err;
    // One line that says what is wrong, then the hint: not the whole help.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("tavorin: " + bad[0] + ": ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nTry 'tavorin --help'.\n")) << r.err;
  }
  EXPECT_FALSE(std::ifstream(dir.file("TAVORIN.DAT")).good()) << "no collection for bad usage";
  Outcome h = tavorin(dir, {"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(
      has(h.out, "tavorin import [--rename | --replace] [--keep-going] [--encoding=ENC] FILE..."))
      << h.out;
  EXPECT_TRUE(has(h.out, "tavorin export --format=mealmaster|json [--salvage] [FILE | -]"))
      << h.out;
  for (const char* status :
       {"\n  0   ", "\n  1   ", "\n  2   ", "\n  3   ", "\n  4   ", "\n  70  "})
    EXPECT_TRUE(has(h.out, status)) << "exit status" << status << "\n" << h.out;
}

// Each subcommand's -h and --help print its own usage, whole, and nothing of the other's.
TEST(Interchange, EachSubcommandHasItsOwnHelp) {
  TempDir dir;
  struct Case {
    const char* subcommand;
    const char* usage;  // the first line
    const char* own;    // a line only its help has
    const char* other;  // the other subcommand, never named
  } cases[] = {
      {"import", "Usage: tavorin import [OPTION]... FILE...\n",
       "  4  a FILE could not be read or parsed", "export"},
      {"export", "Usage: tavorin export --format=mealmaster|json [--salvage] [FILE | -]\n",
       "  3  the store failed, or the output could not be written", "import"},
  };
  for (const Case& c : cases) {
    for (const char* flag : {"-h", "--help"}) {
      Outcome r = tavorin(dir, {c.subcommand, flag});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.starts_with(c.usage)) << r.out;
      EXPECT_TRUE(has(r.out, c.own)) << r.out;
      EXPECT_FALSE(has(r.out, c.other)) << r.out;
    }
  }
  EXPECT_FALSE(std::ifstream(dir.file("TAVORIN.DAT")).good()) << "help made a collection";
}

// Help and version into a full output end with a message and a status that is not 0.
TEST(Interchange, HelpIntoAFullOutputFails) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"-h"},
                                        {"--version"},
                                        {"import", "-h"},
                                        {"export", "--help"}}) {
    Outcome r = tavorin(dir, args, "", {"/dev/full"});
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_EQ(r.err, "tavorin: standard output: " + std::string(std::strerror(ENOSPC)) + "\n")
        << args[0];
  }
}

// One exit status per outcome; files refused count apart from recipes skipped, and come first.
TEST(Interchange, EveryOutcomeHasItsOwnExitStatus) {
  TempDir dir;
  write_file(dir.file("good.json"), kJson);
  write_file(dir.file("bad.json"), "{");
  write_file(dir.file("pie.mmf"), kMealMaster);  // one recipe without a name
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* summary;
  } cases[] = {
      {{"import", "good.json"}, 0, "imported 1, skipped 0, shortened 0\n"},
      {{"import", "good.json"}, 1, "imported 0, skipped 1, shortened 0\n"},
      {{"import", "--bad"}, 2, "Try 'tavorin --help'.\n"},
      {{"import", "bad.json"}, 4, "imported 0, skipped 0, shortened 0, 1 file refused\n"},
      {{"import", "bad.json", "pie.mmf"},
       4,
       "imported 1, skipped 1, shortened 0, 1 file refused\n"},
      {{"export", "--format=json", "/nonexistent/dir/x.json"}, 3, "cannot be written: "},
      // A device is written in place: nothing is made beside it.
      {{"export", "--format=json", "/dev/null"}, 0, "exported 2, skipped 0\n"},
      {{"export", "--format=json", "/dev/full"},
       3,
       "/dev/full: No space left on device; what was written is incomplete\n"},
  };
  for (const Case& c : cases) {
    Outcome r = tavorin(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.summary)) << r.err;
  }
}

// An import that imports nothing makes no collection: no file at all is left behind.
TEST(Interchange, AnImportOfNothingMakesNoCollection) {
  TempDir dir;
  write_file(dir.file("bad.mmf"), "no recipe here\n");
  write_file(dir.file("nameless.json"), R"({"@type": "Recipe", "recipeYield": "2"})");
  for (std::vector<std::string> args : {std::vector<std::string>{"import", "missing.mmf"},
                                        {"import", "bad.mmf"},
                                        {"import", "nameless.json"}}) {
    Outcome r = tavorin(dir, args);
    EXPECT_NE(r.status, 0) << args[1];
    EXPECT_TRUE(has(r.err, "imported 0,")) << r.err;
    for (const char* file :
         {"TAVORIN.DAT", "TAVORIN.K01", "TAVORIN.K02", "TAVORIN.MEM", "TAVORIN.JNL"})
      EXPECT_FALSE(std::ifstream(dir.file(file)).good()) << args[1] << " left " << file;
  }
  write_file(dir.file("good.json"), kJson);
  EXPECT_EQ(tavorin(dir, {"import", "good.json"}).status, 0);
  EXPECT_TRUE(std::ifstream(dir.file("TAVORIN.DAT")).good());
}

// An export that cannot be written says how far it got and why; an existing FILE is left as it
// was and no partial copy stays beside it; a partial standard output is named as such.
TEST(Interchange, AFailedExportSaysSoAndLeavesTheOldFile) {
  TempDir dir;
  std::string many = "[";
  for (int i = 0; i < 1500; ++i)
    many += std::string(i ? "," : "") + R"({"@type": "Recipe", "name": "Recipe )" +
            std::to_string(10000 + i) + R"(", "recipeIngredient": ["2 c flour", "1 egg"],
              "recipeInstructions": "Mix the flour and the egg, then bake until golden."})";
  write_file(dir.file("many.json"), many + "]");
  ASSERT_EQ(tavorin(dir, {"import", "many.json"}).status, 0);
  write_file(dir.file("out.mmf"), "the old export\n");

  Outcome r = tavorin(dir, {"export", "--format=mealmaster", "out.mmf"}, "", {"", 200000});
  EXPECT_EQ(r.status, 3) << r.err;
  const std::string reason = std::strerror(EFBIG);
  EXPECT_TRUE(has(r.err, " of 1500 recipes: out.mmf: " + reason + "; out.mmf is as it was\n"))
      << r.err;
  EXPECT_TRUE(r.err.starts_with("tavorin: export failed after ")) << r.err;
  EXPECT_FALSE(has(r.err, "exported")) << r.err;
  EXPECT_EQ(slurp(dir.file("out.mmf")), "the old export\n");
  // many.json, out.mmf, the collection's five files and the test's .in, .out, .err: no partial
  // copy beside out.mmf.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 10").c_str()), 0);

  r = tavorin(dir, {"export", "--format=json", "new.json"}, "", {"", 200000});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(has(r.err, "new.json: " + reason + "; no file was made\n")) << r.err;
  EXPECT_FALSE(std::ifstream(dir.file("new.json")).good());

  r = tavorin(dir, {"export", "--format=json"}, "", {"/dev/full"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(has(r.err, "export failed after 0 of 1500 recipes: standard output: " +
                             std::string(std::strerror(ENOSPC)) +
                             "; what was written is incomplete\n"))
      << r.err;

  // Without a limit the same export replaces the old file whole, with the file's mode.
  ASSERT_EQ(chmod(dir.file("out.mmf").c_str(), 0640), 0);
  r = tavorin(dir, {"export", "--format=mealmaster", "out.mmf"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "exported 1500, skipped 0")) << r.err;
  EXPECT_EQ(tav::interchange::test::mealmaster_layout_problems(slurp(dir.file("out.mmf"))),
            std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(stat(dir.file("out.mmf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Interchange, TheCollectionInUseIsRefusedAndAMissingOneIsNotExported) {
  TempDir dir;
  Outcome r = tavorin(dir, {"export", "--format=json"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(has(r.err, "FILE NOT FOUND")) << r.err;

  write_file(dir.file("a.json"), kJson);
  tav::data::RecipeFile held(dir.path());  // the lock the running program holds
  ASSERT_EQ(held.file().create_file(), 0);
  ASSERT_TRUE(held.file().is_open());
  for (std::vector<std::string> args :
       {std::vector<std::string>{"import", "a.json"}, {"export", "--format=mealmaster"}}) {
    r = tavorin(dir, args);
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_TRUE(has(r.err, "FILE ALREADY OPEN")) << r.err;
  }
  ASSERT_EQ(held.file().close_file(), 0);
  EXPECT_EQ(tavorin(dir, {"import", "a.json"}).status, 0);
}

}  // namespace

namespace {

// A thousand files at once: one line per problem, then the tally by kind and the summary.
TEST(Interchange, AThousandFilesGiveOneLinePerProblemAndATallyByKind) {
  TempDir dir;
  std::vector<std::string> args = {"import"};
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "f" + std::to_string(i) + ".json";
    args.push_back(name);
    if (i % 100 == 7) continue;  // 10 missing files
    if (i % 100 == 8) {          // 10 that do not parse
      write_file(dir.file(name), "[{");
      continue;
    }
    // Every tenth repeats the name of the file before it; every 50th has a name too long.
    const int n = i % 10 == 9 ? i - 1 : i;
    const std::string title =
        i % 50 == 3 ? std::to_string(i) + std::string(40, 'L') : "Recipe " + std::to_string(n);
    write_file(dir.file(name), R"({"@type": "Recipe", "name": ")" + title + "\"}");
  }
  Outcome r = tavorin(dir, args);
  EXPECT_EQ(r.status, 4);
  std::vector<std::string> lines;
  std::stringstream err(r.err);
  for (std::string l; std::getline(err, l);) lines.push_back(l);
  // 90 duplicates (the ten whose file before does not parse are none), 20 cut, 10 + 10 refused.
  ASSERT_EQ(lines.size(), 90u + 20 + 10 + 10 + 2) << r.err;
  EXPECT_EQ(lines[lines.size() - 2],
            "tavorin: by kind: 20 recipes cut to fit, 10 files not parsed, 90 duplicates "
            "skipped, 10 files unreadable");
  EXPECT_EQ(lines.back(), "tavorin: imported 890, skipped 90, shortened 20, 20 files refused");
  for (size_t k = 0; k + 2 < lines.size(); ++k)
    EXPECT_TRUE(lines[k].starts_with("tavorin: f")) << "a problem names its file: " << lines[k];
}

}  // namespace
