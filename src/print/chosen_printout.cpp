#include "print/chosen_printout.hpp"

#include <string>
#include <string_view>

#include "data/recipes.hpp"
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
     .var = 0},
};
constexpr fields::ScreenDef kServingsWindow{{11, 29, 5, 24}, 0x1F, kServingsItems, true};

struct ServingsLocals {
  text::Text<3> servings;
};

std::string view(std::span<const char> field) {
  return std::string(field.data(), field.size());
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
  while (true) {
    p.engine.accept_field();
    int key = p.keyboard.last_key();
    if (key == keys::kEsc || key == keys::kF5) return false;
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
  data::RecipeFile& rf = data::recipes(p);
  auto record = static_cast<uint32_t>(params.number(0));
  if (rf.file().get_record(record) != 0) {
    p.keyboard.beep();  // no recipe there (an empty list)
    return 0;
  }
  std::optional<cooking::Servings> servings;
  if (!ask_servings(p, view(rf.servings()), servings)) return 0;
  print_chosen(p, {record}, servings);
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
  data::RecipeFile& rf = data::recipes(p);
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
