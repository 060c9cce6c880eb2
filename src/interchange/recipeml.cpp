// RecipeML documents:
//
//   <recipeml><recipe>                                   (or <menu> holding several recipes)
//     <head><title>Pie</title><categories>...</categories>
//       <yield><range><q1>6</q1><q2>8</q2></range><unit>servings</unit></yield>
//       <preptime type="cooking"><time><qty>45</qty><timeunit>minutes</timeunit></time></preptime>
//     </head>
//     <ingredients>
//       <ing><amt><qty>2</qty><unit>cups</unit></amt><item>flour</item><prep>sifted</prep></ing>
//       <ing-div><title>Filling</title><ing>...</ing></ing-div>
//     </ingredients>
//     <directions><step>Mix.</step><dir-div><title>...</title><step>...</step></dir-div></directions>
//   </recipe></recipeml>
#include "interchange/codec.hpp"
#include "interchange/markup.hpp"
#include "interchange/reader_text.hpp"

namespace tav::interchange {
namespace {

using U = std::u32string;

// Builds recipes from the parser's start, text and end events. path_ holds the names of the open
// elements, so within() can tell one title or time from another by what encloses it. Character
// data goes to text_, the short-lived buffer for titles and plain directions, and to item_, which
// gathers a whole ingredient, step, yield or time across its inner tags. The end tag turns the
// buffer into a field of recipe_.
class RecipeMlReader : public MarkupHandler {
 public:
  void start(std::string_view name, const std::vector<Attribute>& a) override {
    path_.emplace_back(name);
    if (name == "recipe") {
      // The end of the previous recipe moved recipe_ away, so it is given a fresh value. The rank
      // and yield_ are reset with it, or a recipe without a yield would take its neighbour's.
      recipe_ = SourceRecipe();
      recipe_.line = line;
      in_recipe_ = true;
      time_rank_ = 0;
      yield_.clear();
    } else if (!in_recipe_) {
      return;
    } else if (name == "ing" || name == "step" || name == "yield" || name == "time") {
      item_.clear();
    } else if (name == "preptime") {
      std::string_view type = attribute(a, "type");
      // Ranks the time for the one bake_time field: 3 for cooking or baking, 2 for a total, 1 for
      // anything else, a missing type included if it reads as empty.
      preptime_rank_ =
          type.find("cook") != std::string_view::npos || type.find("bak") != std::string_view::npos
              ? 3
          : type.find("total") != std::string_view::npos ? 2
                                                         : 1;
    } else if (name == "categories" || name == "description" || name == "note" ||
               name == "nutrition" || name == "equipment" || name == "source") {
      not_kept_.insert(name == "categories"  ? "categories"
                       : name == "nutrition" ? "nutrition"
                       : name == "equipment" ? "equipment"
                                             : "notes and descriptions");
    }
    // Separators go in at the start tag, ahead of the element's own text: q1 6 and q2 8 give
    // "6-8", and n 1 with d 2 inside frac gives "1/2". In the same way 2, cups, flour and sifted
    // become "2 cups flour, sifted".
    if (in_recipe_ && (name == "q2" || (name == "d" && within("frac"))))
      item_ += name == "q2" ? "-" : "/";
    if (in_recipe_ && (name == "unit" || name == "item" || name == "timeunit")) item_ += ' ';
    if (in_recipe_ && name == "prep") item_ += ", ";
  }

  void end(std::string_view name) override {
    if (path_.empty()) return;
    // Popped before the tests below, so within() sees the enclosing elements and not the one that
    // is ending.
    path_.pop_back();
    if (!in_recipe_) return;
    if (name == "title") {
      U t = one_line_text(text_);
      if (within("ing-div") && !t.empty())
        recipe_.ingredients.push_back(t.back() == ':' ? t : t + U':');
      else if (within("dir-div") && !t.empty())
        recipe_.instructions.push_back(t.back() == ':' ? t : t + U':');
      else if (within("head") && recipe_.name.empty())
        recipe_.name = std::move(t);
    } else if (name == "ing" && !within("ing")) {
      recipe_.ingredients.push_back(one_line_text(item_));
    } else if (name == "step" && !within("step")) {
      for (U& l : text_lines(item_)) recipe_.instructions.push_back(std::move(l));
    } else if (name == "directions" && recipe_.instructions.empty()) {
      for (U& l : text_lines(text_)) recipe_.instructions.push_back(std::move(l));
    } else if (name == "yield" && within("head")) {
      yield_ = one_line_text(item_);
    } else if (name == "time" && within("preptime") && preptime_rank_ > time_rank_) {
      // A strictly higher rank is needed to replace a time: preparation (1) gives way to cooking
      // (3), a total (2) after that changes nothing, and of two equal ranks the first stays.
      time_rank_ = preptime_rank_;
      recipe_.bake_time = one_line_text(item_);
    } else if (name == "recipe") {
      in_recipe_ = false;
      recipe_.servings = yield_;
      recipes_.push_back(std::move(recipe_));
    }
    // Text is dropped at each end tag, so a title does not pick up what stood before it. An
    // element nested in a title is the exception: the title's text so far must survive it.
    if (path_.empty() || path_.back() != "title") text_.clear();
  }

  void text(std::string_view t) override {
    if (!in_recipe_) return;
    append_capped(text_, t);
    if (within("ing") || within("step") || within("yield") || within("time")) {
      // A note inside an ingredient stays out of its line, but within a step the text is kept
      // whatever encloses it.
      if (within("step") || !within("ing-note")) append_capped(item_, t);
    }
  }

  std::vector<SourceRecipe> recipes_;
  std::set<std::string> not_kept_;

 private:
  bool within(std::string_view name) const {
    for (const std::string& p : path_)
      if (p == name) return true;
    return false;
  }

  std::vector<std::string> path_;
  bool in_recipe_ = false;
  SourceRecipe recipe_;
  std::string text_, item_;
  U yield_;
  int preptime_rank_ = 0, time_rank_ = 0;
};

}  // namespace

ParseResult read_recipeml(std::string_view bytes) {
  RecipeMlReader reader;
  MarkupOutcome out = parse_xml(bytes, reader);
  ParseResult r;
  if (out.errors || reader.recipes_.empty()) {
    r.ok = false;
    r.error.line = out.errors ? out.first_error_line : 1;
    r.error.expected =
        out.errors ? "well-formed XML (" + out.first_error + ")" : "a RecipeML recipe (<recipe>)";
    return r;
  }
  r.recipes = std::move(reader.recipes_);
  r.not_kept = std::move(reader.not_kept_);
  return r;
}

}  // namespace tav::interchange
