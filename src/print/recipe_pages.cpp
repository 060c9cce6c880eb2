#include "print/recipe_pages.hpp"

#include "print/recipe_blocks.hpp"
#include "print/report_writer.hpp"
#include "runtime/text/fixed_text.hpp"
#include "schema/recipe_layout.hpp"

namespace tav::print {
namespace {

// One run: the blocks bound to the recipe being printed, the two reports over one printout.
class PagesPrintout {
 public:
  PagesPrintout(PrinterPort& port, const std::function<bool()>& check, int16_t* counter)
      : check_(check),
        counter_(counter != nullptr ? counter : &own_counter_),
        blocks_(sources()),
        printout_(port),
        reset_report_(printout_, kResetReportPageLength),
        recipe_report_(printout_, kRecipeReportPageLength, &blocks_.page_header,
                       &blocks_.page_footer, counter_) {}

  PagesOutcome run(std::span<const cooking::RecipeText> recipes) {
    if (recipes.empty()) return {true, 0, {}};
    reset_report_.print(blocks_.printer_reset);
    reset_report_.close();
    note(reset_report_);
    recipe_report_.open();
    for (size_t i = 0; i < recipes.size(); ++i) {
      current_ = &recipes[i];
      if (!page()) return end(false);
      if (i + 1 < recipes.size()) {
        recipe_report_.print(blocks_.page_footer);
        recipe_report_.print(blocks_.page_header);
      }
    }
    recipe_report_.print(blocks_.report_end);
    if (!key_check()) return end(false);
    recipe_report_.close();
    return end(true);
  }

 private:
  RecipeSources sources() {
    RecipeSources s;
    s.bake_time = [this] { return std::string_view(current_->bake_time); };
    s.bake_temp = [this] { return std::string_view(current_->bake_temp); };
    s.servings = [this] { return std::string_view(current_->servings); };
    for (size_t k = 0; k < 14; ++k)
      s.ingredient[k] = [this, k] { return std::string_view(current_->ingredients[k]); };
    s.instruction_line_1 = [this] { return std::string_view(current_->lines[0]); };
    s.page_no = [this] { return static_cast<long>(*counter_); };
    return s;
  }

  // One recipe's blocks: name box, details, instruction lines up to the last one not blank, the
  // end and the gap, each followed by the key check as in the whole printout.
  bool page() {
    blocks_.name_box.assign(kName, text::centre(current_->name, schema::kName.width));
    recipe_report_.print(blocks_.name_box);
    if (!key_check()) return false;
    recipe_report_.print(blocks_.recipe_detail);
    if (!key_check()) return false;
    int last_line = 1;
    for (int i = 10; i >= 2; --i) {
      if (!text::is_blank(current_->lines[i - 1])) {
        last_line = i;
        break;
      }
    }
    for (int j = 2; j <= last_line; ++j) {
      blocks_.instruction_line.assign(kLine, current_->lines[j - 1]);
      recipe_report_.print(blocks_.instruction_line);
      if (!key_check()) return false;
    }
    if (!key_check()) return false;
    recipe_report_.print(blocks_.recipe_end);
    recipe_report_.print(blocks_.recipe_gap);
    return key_check();
  }

  // The printout goes on while nothing has cut it and the user has not pressed F5; F5 closes the
  // recipe report, so the sheet is ejected.
  bool key_check() {
    if (printout_.cut()) return false;
    if (check_()) return true;
    recipe_report_.close();
    return false;
  }

  void note(const Report& r) {
    if (r.error_code() == 0) return;
    outcome_.code = r.error_code();
    outcome_.text = r.error_text();
  }

  PagesOutcome end(bool complete) {
    note(recipe_report_);
    IoResult finished = printout_.finish();
    if (!finished.ok()) {
      outcome_.code = finished.code;
      outcome_.text = finished.text;
    }
    outcome_.complete = complete && outcome_.code == 0;
    return outcome_;
  }

  const std::function<bool()>& check_;
  const cooking::RecipeText* current_ = nullptr;
  int16_t own_counter_ = 0;
  int16_t* counter_;
  RecipeBlocks blocks_;
  PrintoutPort printout_;
  Report reset_report_;
  Report recipe_report_;
  PagesOutcome outcome_;
};

}  // namespace

PagesOutcome print_recipe_pages(PrinterPort& port, std::span<const cooking::RecipeText> recipes,
                                const std::function<bool()>& key_check, int16_t* page_counter) {
  return PagesPrintout(port, key_check, page_counter).run(recipes);
}

}  // namespace tav::print
