#include "print/chosen_printout.hpp"

#include <string>
#include <string_view>

#include "files/recipes.hpp"
#include "print/recipe_pages.hpp"
#include "print/recipe_printout.hpp"
#include "runtime/fields/screen_def.hpp"
#include "runtime/platform/keys.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::print {
namespace {

// The SERVINGS window: 5 rows by 24 columns in the middle of the screen, double frame, bright
// white on blue as the list, the number in bright white on black as the list's locator.
constexpr fields::Item kServingsItems[] = {
    {.kind = fields::Kind::kFrame,
     .row = 1,
     .col = 1,
     .rows = 5,
     .cols = 24,
     .text = "\xC9\xCD\xBB\xBA\xC8\xBC"},
    {.kind = fields::Kind::kText, .row = 3, .col = 6, .text = "SERVINGS", .attr = 0x1E},
    {.kind = fields::Kind::kEntry,
     .row = 3,
     .col = 16,
     .cols = 3,
     .attr = 0x0F,
     .edit_attr = 0x30,
     .var = 0,
     .replace_on_type = true},  // typing a number replaces the filled-in one
};
constexpr fields::ScreenDef kServingsWindow{{11, 29, 5, 24}, 0x1F, kServingsItems, true};

std::string view(std::span<const char> field) {
  return std::string(field.data(), field.size());
}

struct ServingsLocals {
  text::Text<3> servings;
};

// The question among found recipes, the same window one row taller: the highlighted recipe or
// all the recipes found. The choice under the bar in black on cyan, as the number being edited.
constexpr fields::Item kWhichFrame{.kind = fields::Kind::kFrame,
                                   .row = 1,
                                   .col = 1,
                                   .rows = 6,
                                   .cols = 24,
                                   .text = "\xC9\xCD\xBB\xBA\xC8\xBC"};
constexpr fields::Item kWhichTitle{
    .kind = fields::Kind::kText, .row = 2, .col = 6, .text = "PRINT", .attr = 0x1E};
constexpr display::Rect kWhichPlace{10, 29, 6, 24};
enum Which { kHighlighted = 1, kAllFound = 2 };

struct WhichLocals {
  text::Text<20> choice;  // the text of the choice taken last: the bar starts there next time
};

// Asks whether to print the highlighted recipe or all `found` recipes. 0 when the user left
// with Esc or F5.
int ask_which(app::Program& p, size_t found) {
  app::ProcedureFrame frame(p);
  auto& l = p.locals<WhichLocals>();
  const std::string all = "All " + std::to_string(found) + " found";
  const fields::MenuChoice choices[] = {
      {4, 6, "This recipe", 'T', fields::kCellAttr, 0x30},
      {5, 6, all, 'A', fields::kCellAttr, 0x30},
  };
  if (text::clip(l.choice.view()).starts_with("All")) l.choice = all;
  const fields::Item items[] = {
      kWhichFrame,
      kWhichTitle,
      {.kind = fields::Kind::kMenu, .row = 4, .col = 6, .cols = 20, .var = 0, .choices = choices},
  };
  p.engine.open_screen(fields::ScreenDef{kWhichPlace, 0x1F, items, true}, {{l.choice.span()}});
  p.screen.hide_cursor();
  p.keyboard.clear_stop_keys();
  p.keyboard.add_stop_key(keys::kF5);
  p.keyboard.add_stop_key(keys::kEsc);
  p.keyboard.add_stop_key(keys::kF10);  // takes the highlighted choice, as Enter
  while (true) {
    p.engine.accept_field();
    const int key = p.keyboard.last_key();
    if (key == keys::kEsc || key == keys::kF5) return 0;
    if (key == keys::kF10) {
      p.engine.store_fields();  // the highlighted choice's text into l.choice
      return text::clip(l.choice.view()) == all ? kAllFound : kHighlighted;
    }
    if (p.engine.menu_choice() != 0) return p.engine.menu_choice();
  }
}

// The servings shared by these recipes (the record buffer ends with the last of them), or
// nothing when they differ: then each keeps its own unless a number is asked for.
std::string shared_servings(data::RecipeFile& rf, const std::vector<uint32_t>& records) {
  std::string shared;
  bool first = true;
  for (uint32_t record : records) {
    if (rf.file().get_record(record) != 0) continue;
    std::string own(text::trim(view(rf.servings())));
    if (!first && own != shared) return {};
    shared = own;
    first = false;
  }
  return shared;
}

// Asks for the number of servings, the recipe's own text filled in. False when the user left
// with Esc or F5. servings is empty when the own text was kept: the recipe prints as it is.
bool ask_servings(app::Program& p, std::string_view own, std::optional<cooking::Servings>& out) {
  app::ProcedureFrame frame(p);
  auto& l = p.locals<ServingsLocals>();
  l.servings = text::trim(own);
  p.engine.open_screen(kServingsWindow, {{l.servings.span()}});
  p.keyboard.clear_stop_keys();
  p.keyboard.add_stop_key(keys::kF5);
  p.keyboard.add_stop_key(keys::kEsc);  // leaves the window at once, whatever was typed
  p.keyboard.add_stop_key(keys::kF10);  // takes the number, as Enter
  while (true) {
    p.engine.accept_field();
    int key = p.keyboard.last_key();
    if (key == keys::kEsc || key == keys::kF5) return false;
    // A stop key leaves the typed number on the screen only: F10 takes it as Enter would.
    if (key == keys::kF10) p.engine.store_fields();
    std::string_view typed = text::trim(l.servings.view());
    if (typed == text::trim(own)) {
      out.reset();
      return true;
    }
    out = cooking::read_servings(typed);
    if (out) return true;
    p.keyboard.beep();
    p.engine.select_field(1);
  }
}

// What the cook is told before a scaled printout, on the error line; empty when all went well.
std::string scaling_message(const cooking::Scaling& s) {
  if (s.notes.empty()) return {};
  if (!s.scaled) return "SERVINGS is not a number: printed unscaled";
  return "Check the scaled amounts: " + std::to_string(s.notes.size()) +
         (s.notes.size() == 1 ? " line kept or cut" : " lines kept or cut");
}

long PRN_ONE(app::Program& p, const app::Params& params) {
  data::RecipeFile& rf = files::recipes(p);
  auto record = static_cast<uint32_t>(params.number(0));
  if (rf.file().get_record(record) != 0) {
    p.keyboard.beep();  // no recipe there (an empty list)
    return 0;
  }
  std::vector<uint32_t> records{record};
  if (p.globals.FOUND.size() > 1) {
    const int which = ask_which(p, p.globals.FOUND.size());
    if (which == 0) return 0;
    if (which == kAllFound) records = p.globals.FOUND;
  }
  std::optional<cooking::Servings> servings;
  if (!ask_servings(p, shared_servings(rf, records), servings)) return 0;
  print_chosen(p, records, servings);
  return 0;
}

}  // namespace

cooking::RecipeText recipe_text(data::RecipeFile& rf) {
  cooking::RecipeText t;
  t.name = view(rf.name());
  t.bake_time = view(rf.bake_time());
  t.bake_temp = view(rf.bake_temp());
  t.servings = view(rf.servings());
  for (int k = 1; k <= 14; ++k) t.ingredients[k - 1] = view(rf.ingredient(k));
  for (int j = 1; j <= 10; ++j) t.lines[j - 1] = view(rf.line(j));
  return t;
}

void print_chosen(app::Program& p, const std::vector<uint32_t>& records,
                  const std::optional<cooking::Servings>& servings) {
  app::ProcedureFrame frame(p);
  data::RecipeFile& rf = files::recipes(p);
  std::vector<cooking::RecipeText> texts;
  std::string message;
  for (uint32_t record : records) {
    if (rf.file().get_record(record) != 0) continue;
    cooking::RecipeText t = recipe_text(rf);
    if (servings) {
      std::string m = scaling_message(cooking::scale_recipe(t, *servings));
      if (message.empty()) message = m;
    }
    texts.push_back(std::move(t));
  }
  if (texts.empty()) return;
  if (!message.empty()) {
    p.keyboard.beep();
    app::call(p, "ERRORLINE", {message});
    if (p.keyboard.last_key() == keys::kF5) return;
  }
  if (!wait_until_printer_ready(p)) return;
  open_status_window(p);
  fields::Keyboard& k = p.keyboard;
  auto key_check = [&k] {
    k.poll_break();
    while (k.key_waiting() != 0)
      if (k.take_waiting_key() == keys::kF5) return false;
    return true;
  };
  print_recipe_pages(program_printer(p), texts, key_check, &p.globals.PAGE_NO);
}

void register_chosen_printout(app::Program& program) {
  app::register_procedure(
      program, {"PRN_ONE", app::ProcKind::kProcedure, {{app::Param::Type::kNumber, 0}}, &PRN_ONE});
}

}  // namespace tav::print
