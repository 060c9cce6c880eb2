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

}  // namespace
}  // namespace tav::print
