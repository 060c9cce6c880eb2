// PRN_ONE, the list's F8: the SERVINGS window cell by cell, the page it prints (the golden
// writer's page of that recipe alone, scaled or not), and the ways out that print nothing.
#include "print/chosen_printout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/procedures.hpp"
#include "print/golden_printout.hpp"
#include "print/memory_port.hpp"
#include "print/recipe_printout.hpp"
#include "runtime/platform/keys.hpp"
#include "runtime/text/fixed_text.hpp"
#include "support/program_fixture.hpp"

namespace tav::print {
namespace {

using testing::GoldenRecipe;

GoldenRecipe soup(const std::string& servings) {
  GoldenRecipe r;
  r.name = "Onion Soup";
  r.bake_time = "40 min";
  r.servings = servings;
  r.ingredient = {"4 onions", "1 l stock", "2 tbsp butter", "Salt"};
  r.ingredient[7] = "1/2 cup white wine";
  r.line[0] = "Soften 4 onions in the butter.";
  r.line[3] = "Serve hot.";
  return r;
}

GoldenRecipe named(GoldenRecipe r, const std::string& name) {
  r.name = name;
  return r;
}

struct Session {
  Session() {
    register_printout(*f.program);
    register_chosen_printout(*f.program);
    set_printer(*f.program, &port);
    f.create_file();
    f.program->screen.show_text(13, 1, std::string(80, '='), 0x1E);
  }

  uint32_t add(const GoldenRecipe& r) {
    data::RecipeFile& rf = f.recipes();
    rf.file().clear_record();
    text::assign(rf.name(), r.name);
    text::assign(rf.bake_time(), r.bake_time);
    text::assign(rf.servings(), r.servings);
    for (int k = 1; k <= 14; ++k) text::assign(rf.ingredient(k), r.ingredient[k - 1]);
    for (int j = 1; j <= 10; ++j) text::assign(rf.line(j), r.line[j - 1]);
    EXPECT_EQ(rf.file().add_record(), 0);
    return rf.file().record_pointer();
  }

  // PRN_ONE for record; it must come back with the caller's screen as it was.
  void print(uint32_t record) {
    int depth = f.program->engine.depth();
    try {
      app::call(*f.program, "PRN_ONE", {static_cast<long>(record)});
    } catch (const testing::ScriptEnded&) {
      ADD_FAILURE() << "the keys ran out";
    }
    EXPECT_EQ(f.program->engine.depth(), depth);
    f.program->screen.flush();
    EXPECT_EQ(f.row(13), std::string(80, '=')) << "the window left no trace";
  }

  testing::ProgramFixture f;
  testing::MemoryPort port;
};

TEST(ChosenPrintout, TheServingsWindowKeepsTheOwnNumberOrScales) {
  Session s;
  uint32_t record = s.add(soup("4"));
  s.f.term.push_action([&] {
    EXPECT_EQ(s.f.row(11).substr(28, 24), "\xC9" + std::string(22, '\xCD') + "\xBB");
    EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    SERVINGS  4       \xBA");
    EXPECT_EQ(s.f.row(15).substr(28, 24), "\xC8" + std::string(22, '\xCD') + "\xBC");
    EXPECT_EQ(s.f.attr(13, 34), 0x1E);  // the label
    EXPECT_EQ(s.f.attr(13, 44), 0x30);  // the number while it is edited
    EXPECT_EQ(s.f.attr(12, 30), 0x1F);
  });
  s.f.term.push_key(keys::kEnter);
  s.print(record);
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printout({soup("4")}));

  GoldenRecipe doubled = soup("8");
  doubled.ingredient = {"8 onions", "2 l stock", "4 tbsp butter", "Salt"};
  doubled.ingredient[7] = "1 cup white wine";
  s.f.term.push_text("8");
  s.f.term.push_key(keys::kEnter);
  s.print(record);
  ASSERT_EQ(s.port.printouts.size(), 2u);
  EXPECT_EQ(s.port.printouts[1], testing::golden_printout({doubled}));
  // The stored recipe is as it was.
  ASSERT_EQ(s.f.recipes().file().get_record(record), 0);
  EXPECT_EQ(std::string(s.f.recipes().servings().data(), 3), "4  ");
  EXPECT_EQ(std::string(s.f.recipes().ingredient(1).data(), 8), "4 onions");
}

// A number typed replaces the filled-in one, however long that was: 6 for a recipe of 12 is 6,
// not 62 (the digit typed over the first of the old ones).
TEST(ChosenPrintout, ATypedNumberReplacesTheFilledInOne) {
  Session s;
  uint32_t record = s.add(soup("12"));
  s.f.term.push_text("6");
  s.f.term.push_action([&] {
    EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    SERVINGS  6       \xBA");
    EXPECT_EQ(s.f.attr(13, 44), 0x30);
  });
  s.f.term.push_key(keys::kEnter);
  s.print(record);
  GoldenRecipe halved = soup("6");
  halved.ingredient = {"2 onions", "0.5 l stock", "1 tbsp butter", "Salt"};
  halved.ingredient[7] = "1/4 cup white wine";
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printout({halved}));

  // A cursor key first edits the number instead: Right, then 5 over the 2 makes 15.
  s.f.term.push_key(keys::kRight);
  s.f.term.push_text("5");
  s.f.term.push_action(
      [&] { EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    SERVINGS  15      \xBA"); });
  s.f.term.push_key(keys::kEsc);
  s.print(record);
  EXPECT_EQ(s.port.printouts.size(), 1u);
}

// F10 accepts in both windows as Enter does: the number shown, the highlighted choice.
TEST(ChosenPrintout, F10AcceptsTheNumberAndTheChoiceAsEnter) {
  Session s;
  const GoldenRecipe onion = soup("4"), leek = named(soup("4"), "Leek Soup");
  const uint32_t a = s.add(onion), b = s.add(leek);
  s.f.term.push_key(keys::kF10);  // the own number kept
  s.print(a);
  s.f.term.push_text("8");
  s.f.term.push_key(keys::kF10);  // the typed number taken
  s.print(a);
  ASSERT_EQ(s.port.printouts.size(), 2u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printout({onion}));
  GoldenRecipe doubled = soup("8");
  doubled.ingredient = {"8 onions", "2 l stock", "4 tbsp butter", "Salt"};
  doubled.ingredient[7] = "1 cup white wine";
  EXPECT_EQ(s.port.printouts[1], testing::golden_printout({doubled}));

  // A refused number stays refused with F10 too.
  s.f.term.push_text("x");
  s.f.term.push_key(keys::kF10);
  s.f.term.push_action([&] { EXPECT_EQ(s.f.term.beeps().size(), 1u); });
  s.f.term.push_key(keys::kEsc);
  s.print(a);
  EXPECT_EQ(s.port.printouts.size(), 2u);

  s.f.program->globals.FOUND = {a, b};
  s.f.term.push_keys({keys::kF10, keys::kF10});  // the bar on "This recipe"
  s.print(b);
  s.f.term.push_keys({keys::kDown, keys::kF10});
  s.f.term.push_action(
      [&] { EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    SERVINGS  4       \xBA"); });
  s.f.term.push_key(keys::kF10);
  s.print(b);
  ASSERT_EQ(s.port.printouts.size(), 4u);
  EXPECT_EQ(s.port.printouts[2], testing::golden_printout({leek}));
  EXPECT_EQ(s.port.printouts[3], testing::golden_printout({onion, leek}));
}

TEST(ChosenPrintout, NoNumberBeepsEscPrintsNothingAndUnscalableServingsAreSaid) {
  Session s;
  uint32_t record = s.add(soup("4"));
  s.f.term.push_text("x");
  s.f.term.push_key(keys::kEnter);
  s.f.term.push_action([&] {
    EXPECT_EQ(s.f.term.beeps().size(), 1u);
    EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    SERVINGS  x       \xBA");
  });
  s.f.term.push_key(keys::kEsc);
  s.print(record);
  EXPECT_EQ(s.port.opens, 0);

  uint32_t odd = s.add([] {
    GoldenRecipe r = soup("4-6");
    r.name = "Odd Soup";
    return r;
  }());
  s.f.term.push_text("12");
  s.f.term.push_key(keys::kEnter);
  s.f.term.push_action([&] {
    EXPECT_EQ(s.f.row(25), text::centre("SERVINGS is not a number: printed unscaled... Any key "
                                        "to continue",
                                        80));
  });
  s.f.term.push_key('x');
  s.print(odd);
  GoldenRecipe unscaled = soup("4-6");
  unscaled.name = "Odd Soup";
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printout({unscaled}));
}

TEST(ChosenPrintout, ANotReadyPrinterAsksAndF5ThereAndWhilePrintingStop) {
  Session s;
  uint32_t record = s.add(soup("4"));
  s.port.status_byte = 0x10;
  s.f.term.push_key(keys::kEnter);
  s.f.term.push_action([&] {
    EXPECT_EQ(s.f.row(25), text::centre("Please check printer status... Any key to continue", 80));
  });
  s.f.term.push_key(keys::kF5);
  s.print(record);
  EXPECT_EQ(s.port.opens, 0);

  // Ready, and F5 typed ahead: the sheet is ejected after the name box.
  s.port.status_byte = 0x90;
  s.f.term.push_keys({keys::kEnter, keys::kF5});
  s.print(record);
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printer_reset() + testing::golden_page_header() +
                                     testing::golden_name_box("Onion Soup") + "\r" +
                                     std::string(56 - 13, '\n') + testing::golden_page_footer(1));
}

// Among found recipes (the list's FOUND): this one or all, then the SERVINGS window with the
// number they share, or blank when theirs differ.
TEST(ChosenPrintout, AmongFoundRecipesItAsksForThisOneOrAllOfThem) {
  Session s;
  const GoldenRecipe onion = soup("4"), leek = named(soup("4"), "Leek Soup"),
                     pea = named(soup("6"), "Pea Soup");
  const uint32_t a = s.add(onion), b = s.add(leek), c = s.add(pea);
  s.f.program->globals.FOUND = {c, a, b};
  s.f.term.push_action([&] {
    EXPECT_EQ(s.f.row(10).substr(28, 24), "\xC9" + std::string(22, '\xCD') + "\xBB");
    EXPECT_EQ(s.f.row(11).substr(28, 24), "\xBA    PRINT             \xBA");
    EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    This recipe       \xBA");
    EXPECT_EQ(s.f.row(14).substr(28, 24), "\xBA    All 3 found       \xBA");
    EXPECT_EQ(s.f.row(15).substr(28, 24), "\xC8" + std::string(22, '\xCD') + "\xBC");
    EXPECT_EQ(s.f.attr(11, 34), 0x1E);
    EXPECT_EQ(s.f.attr(13, 34), 0x30) << "the bar on the first choice";
    EXPECT_EQ(s.f.attr(14, 34), 0x1F);
    EXPECT_EQ(s.f.attr(16, 30), 0x08) << "shadow";
  });
  s.f.term.push_text("a");  // the letter takes the choice at once
  s.f.term.push_action(
      [&] { EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    SERVINGS          \xBA"); });
  s.f.term.push_key(keys::kEnter);  // blank kept: each as it is, in the list's order
  s.print(b);
  ASSERT_EQ(s.port.printouts.size(), 1u);
  EXPECT_EQ(s.port.printouts[0], testing::golden_printout({pea, onion, leek}));

  // Two sharing 4 servings, the bar where it was left: Enter takes all, 8 doubles both.
  s.f.program->globals.FOUND = {a, b};
  s.f.term.push_action([&] { EXPECT_EQ(s.f.attr(14, 34), 0x30); });
  s.f.term.push_key(keys::kEnter);
  s.f.term.push_action(
      [&] { EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    SERVINGS  4       \xBA"); });
  s.f.term.push_text("8");
  s.f.term.push_key(keys::kEnter);
  s.print(a);
  auto doubled = [](GoldenRecipe r) {
    r.servings = "8";
    r.ingredient = {"8 onions", "2 l stock", "4 tbsp butter", "Salt"};
    r.ingredient[7] = "1 cup white wine";
    return r;
  };
  ASSERT_EQ(s.port.printouts.size(), 2u);
  EXPECT_EQ(s.port.printouts[1], testing::golden_printout({doubled(onion), doubled(leek)}));

  // This recipe only: its own servings.
  s.f.term.push_keys({keys::kUp, keys::kEnter});
  s.f.term.push_action(
      [&] { EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    SERVINGS  4       \xBA"); });
  s.f.term.push_key(keys::kEnter);
  s.print(b);
  ASSERT_EQ(s.port.printouts.size(), 3u);
  EXPECT_EQ(s.port.printouts[2], testing::golden_printout({leek}));

  // Esc or F5 at the question prints nothing; one found recipe is not asked about.
  s.f.term.push_key(keys::kEsc);
  s.print(a);
  s.f.term.push_key(keys::kF5);
  s.print(a);
  EXPECT_EQ(s.port.printouts.size(), 3u);
  s.f.program->globals.FOUND = {c};
  s.f.term.push_action(
      [&] { EXPECT_EQ(s.f.row(13).substr(28, 24), "\xBA    SERVINGS  6       \xBA"); });
  s.f.term.push_key(keys::kEnter);
  s.print(c);
  ASSERT_EQ(s.port.printouts.size(), 4u);
  EXPECT_EQ(s.port.printouts[3], testing::golden_printout({pea}));
}

}  // namespace
}  // namespace tav::print
