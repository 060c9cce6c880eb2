// The show, print and shopping subcommands of the real binary on a seeded collection: the page
// as plain text and on a printer file, byte for byte against the independent golden writer,
// scaled and unscaled; the shopping list; names, usage errors, the printer check and the lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/recipe_file.hpp"
#include "print/golden_printout.hpp"
#include "support/recipe_seed.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using tav::testing::GoldenRecipe;
using tav::testing::ProgramOutcome;
using tav::testing::TempDir;

GoldenRecipe pancakes() {
  GoldenRecipe r;
  r.name = "Pancakes";
  r.bake_time = "5 min";
  r.bake_temp = "200";
  r.servings = "4";
  r.ingredient = {"1 cup flour", "2 eggs", "1/2 tsp salt", "250 ml milk", "Butter for the pan"};
  r.ingredient[8] = "2-3 tbsp sugar";
  r.line[0] = "Whisk 1 cup flour with the eggs, salt and milk.";
  r.line[1] = "Fry in butter.";
  return r;
}

GoldenRecipe crepes() {
  GoldenRecipe r;
  r.name = "Cr\x8Apes";  // code page 437's e grave
  r.servings = "2";
  r.ingredient = {"1/2 cup flour", "1 egg", "125 ml milk", "1 pinch salt"};
  r.line[0] = "Rest the batter.";
  return r;
}

// The page as plain text: no CR or form feed, no blanks at line ends.
std::string plain(const std::string& printed) {
  std::string out, line;
  for (char c : printed) {
    if (c == '\r' || c == '\f') continue;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    line.clear();
  }
  return out;
}

struct Collection {
  Collection() {
    EXPECT_TRUE(tav::testing::seed_recipes(dir.path(), {as_seed(pancakes()), as_seed(crepes())}));
  }
  ProgramOutcome run(std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), TAV_BINARY);
    return tav::testing::run_program(args, env, dir.path());
  }
  TempDir dir;
};

TEST(CookCommands, ShowWritesThePrintedPageAsPlainText) {
  Collection c;
  ProgramOutcome r = c.run({"show", "PANCAKES"});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.out, plain(tav::testing::golden_printout({pancakes()})));
  EXPECT_EQ(r.out.find_first_of("\r\f"), std::string::npos);

  // Scaled: the amounts and the servings, nothing in the instructions.
  GoldenRecipe scaled = pancakes();
  scaled.servings = "6";
  scaled.ingredient = {"1 1/2 cups flour", "3 eggs", "3/4 tsp salt", "375 ml milk",
                       "Butter for the pan"};
  scaled.ingredient[8] = "3-4 1/2 tbsp sugar";
  r = c.run({"show", "pancakes", "--serves", "6"});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.out, plain(tav::testing::golden_printout({scaled})));

  // A name in UTF-8 is found whatever the case of its letters a to z, and shown in UTF-8.
  r = c.run({"show", "CRèPES"});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_NE(r.out.find("Crèpes"), std::string::npos) << r.out;
}

TEST(CookCommands, PrintSendsTheSamePagesAsTheWholePrintoutOfThoseRecipes) {
  Collection c;
  std::string printer = c.dir.file("printer.prn");
  ProgramOutcome r =
      c.run({"print", "crèpes", "Pancakes", "--serves=2"}, {{"TAVORIN_PRINTER", printer}});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  GoldenRecipe half = pancakes();
  half.servings = "2";  // the ingredient's own words are kept: "1 eggs"
  half.ingredient = {"1/2 cup flour", "1 eggs", "1/4 tsp salt", "125 ml milk",
                     "Butter for the pan"};
  half.ingredient[8] = "1-1 1/2 tbsp sugar";
  EXPECT_EQ(tav::testing::read_whole_file(printer),
            tav::testing::golden_printout({crepes(), half}));  // in the order named

  // A printer that cannot be reached: nothing is printed, a message, status 4.
  // The message names the printer and says in words what its status is.
  const std::string unreachable = c.dir.file("no/such/dir/p.prn");
  r = c.run({"print", "Pancakes"}, {{"TAVORIN_PRINTER", unreachable}});
  EXPECT_TRUE(r.exited_with(4));
  EXPECT_EQ(r.err, "tavorin: the printer is not ready: " + unreachable +
                       " cannot be reached (status 0x01); check it, or the TAVORIN_PRINTER "
                       "setting\n");
}

TEST(CookCommands, ShoppingMergesTheRecipesIngredients) {
  Collection c;
  ProgramOutcome r = c.run({"shopping", "Pancakes", "Crèpes"});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.out,
            "Butter for the pan\n"
            "3 eggs\n"
            "1 1/2 cups flour\n"
            "375 ml milk\n"
            "1 pinch salt\n"
            "1/2 tsp salt\n"
            "2-3 tbsp sugar\n");
  r = c.run({"shopping", "Pancakes", "--serves", "8"});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_NE(r.out.find("2 cups flour\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4-6 tbsp sugar\n"), std::string::npos) << r.out;

  std::string printer = c.dir.file("list.prn");
  r = c.run({"shopping", "Crèpes", "--print"}, {{"TAVORIN_PRINTER", printer}});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(tav::testing::read_whole_file(printer),
            "\n\r  SHOPPING LIST\r\n\n\r"
            "  1 egg" +
                std::string(76 - 5, ' ') +
                "\r\n\r"
                "  1/2 cup flour" +
                std::string(76 - 13, ' ') +
                "\r\n\r"
                "  125 ml milk" +
                std::string(76 - 11, ' ') +
                "\r\n\r"
                "  1 pinch salt" +
                std::string(76 - 12, ' ') + "\r\n\r" + "\r" + std::string(56 - 4, '\n') +
                "\r\f\r");  // the sheet filled and ejected
}

// --search: the recipes the word search finds, the same list as naming them.
TEST(CookCommands, ShoppingForTheRecipesASearchFinds) {
  Collection c;
  const ProgramOutcome named = c.run({"shopping", "Pancakes", "Crèpes"});
  ASSERT_TRUE(named.exited_ok()) << named.err;
  ProgramOutcome r = c.run({"shopping", "--search", "FLOUR", "milk"});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.out, named.out);
  // An exclusion and a prefix in one argument; scaled; printed.
  r = c.run({"shopping", "--serves", "4", "--search", "mil* -butter"});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_EQ(r.out, "2 egg\n1 cup flour\n250 ml milk\n2 pinches salt\n");
  std::string printer = c.dir.file("list.prn");
  r = c.run({"shopping", "--search", "crèpes", "--print"}, {{"TAVORIN_PRINTER", printer}});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_NE(tav::testing::read_whole_file(printer).find("  1/2 cup flour"), std::string::npos);

  r = c.run({"shopping", "--search", "flour", "zebra"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no recipe holds: flour zebra"), std::string::npos) << r.err;
  for (std::vector<std::string> args : {std::vector<std::string>{"shopping", "--search"},
                                        {"shopping", "--search", " "},
                                        {"print", "--search", "flour"}}) {
    r = c.run(args);
    EXPECT_TRUE(r.exited_with(2)) << args.back() << " " << r.err;
  }
}

// Words given one to an argument, as the search subcommand takes them: "-butter" leaves out,
// it is no option.
TEST(CookCommands, ShoppingSearchTakesAnExclusionAsItsOwnArgument) {
  Collection c;
  const ProgramOutcome together = c.run({"shopping", "--search", "flour -butter"});
  ASSERT_TRUE(together.exited_ok()) << together.err;
  EXPECT_EQ(together.out, "1 egg\n1/2 cup flour\n125 ml milk\n1 pinch salt\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"shopping", "--search", "flour", "-butter"},
        {"shopping", "-butter", "--search", "flour"},
        {"shopping", "--search", "--", "flour", "-butter"}}) {
    const ProgramOutcome r = c.run(args);
    EXPECT_TRUE(r.exited_ok()) << args[2] << " " << r.err;
    EXPECT_EQ(r.out, together.out) << args[2];
  }
  // Without --search a leading dash is still an option, and "--x" is one with it too.
  EXPECT_TRUE(c.run({"shopping", "Pancakes", "-butter"}).exited_with(2));
  EXPECT_TRUE(c.run({"shopping", "--search", "flour", "--butter"}).exited_with(2));
}

// --serves takes what the SERVINGS window takes, ½ typed in UTF-8 among it; a number that does
// not fit is refused with what would fit.
TEST(CookCommands, ServesTakesTheServingsFieldsNumbers) {
  Collection c;
  ProgramOutcome r = c.run({"show", "Crèpes", "--serves", "½"});
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_NE(r.out.find("SERVES: ½\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  1/8 cup flour\n"), std::string::npos) << r.out;
  for (const char* serves : {"1000", "0", "-1", "1e9", "x"}) {
    r = c.run({"show", "Crèpes", "--serves", serves});
    EXPECT_TRUE(r.exited_with(2)) << serves;
    EXPECT_NE(r.err.find("above 0 in at most 3 characters"), std::string::npos) << r.err;
  }
}

// The pages, the list and each subcommand's help into a full disk: the system's reason, status 3.
TEST(CookCommands, OutputIntoAFullDiskFails) {
  Collection c;
  for (std::vector<std::string> args : {std::vector<std::string>{"show", "Pancakes"},
                                        {"shopping", "Pancakes"},
                                        {"show", "-h"},
                                        {"print", "--help"},
                                        {"shopping", "-h"}}) {
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", TAV_BINARY});
    const ProgramOutcome r = tav::testing::run_program(args, {}, c.dir.path());
    EXPECT_TRUE(r.exited_with(3)) << args[4] << " " << args[5];
    EXPECT_EQ(r.err, "tavorin: standard output: No space left on device\n") << args[4];
  }
}

TEST(CookCommands, NamesNotFoundUsageErrorsAndTheLock) {
  Collection c;
  std::string printer = c.dir.file("printer.prn");
  ProgramOutcome r = c.run({"print", "Pancakes", "Waffles"}, {{"TAVORIN_PRINTER", printer}});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_NE(r.err.find("no recipe called \"Waffles\""), std::string::npos) << r.err;
  EXPECT_TRUE(tav::testing::read_whole_file(printer).empty());  // nothing printed
  EXPECT_TRUE(c.run({"show", "Pan"}).exited_with(1));           // names are whole, not prefixes
  // A name with control characters and bytes that are not UTF-8 is named, not obeyed.
  r = c.run({"show", "Pan\x1b[2J\\\xff"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "tavorin: no recipe called \"Pan\\x1b[2J\\\\\\xff\"\n");
  EXPECT_TRUE(c.run({"shopping", "Pancakes", "nope"}).exited_with(1));

  for (std::vector<std::string> args : {std::vector<std::string>{"show"},
                                        {"show", "a", "b"},
                                        {"show", "Pancakes", "--serves", "x"},
                                        {"print", "--serves", "0", "Pancakes"},
                                        {"shopping", "--bogus", "Pancakes"},
                                        {"show", "Pancakes", "--print"}}) {
    r = c.run(args);
    EXPECT_TRUE(r.exited_with(2)) << args[0] << " " << r.err;
    EXPECT_NE(r.err.find("Try 'tavorin --help'."), std::string::npos) << r.err;
  }
  r = c.run({"shopping", "--help"});
  EXPECT_TRUE(r.exited_ok());
  EXPECT_NE(r.out.find("tavorin shopping NAME... [--serves N] [--print]"), std::string::npos);
  EXPECT_NE(r.out.find("tavorin shopping --search WORDS [--serves N] [--print]"),
            std::string::npos);

  tav::data::RecipeFile held(c.dir.path());  // the lock the running program holds
  ASSERT_EQ(held.file().open_file(), 0);
  r = c.run({"show", "Pancakes"});
  EXPECT_TRUE(r.exited_with(3));
  EXPECT_NE(r.err.find("FILE ALREADY OPEN"), std::string::npos) << r.err;
}

}  // namespace
