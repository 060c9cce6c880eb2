// MasterCook XML exports (MX2):
//
//   <mx2 source="..."><RcpE name="Apple Pie" author="...">
//     <Serv qty="8"/> <PrpT elapsed="0:30"/> <TTim elapsed="1:15"/>
//     <CatS><CatT>Desserts</CatT></CatS>
//     <IngR name="apples" unit="medium" qty="6"><IPrp>peeled</IPrp></IngR>
//     <IngR name="FILLING" code="S"/>                      (a subtitle among the ingredients)
//     <DirS><DirT>Peel the apples.</DirT>...</DirS>
//     <Yield unit="pie" qty="1"/> <Nutr>...</Nutr> <Natn>...</Natn> ...
//   </RcpE>...</mx2>
#include "interchange/codec.hpp"
#include "interchange/markup.hpp"
#include "interchange/reader_text.hpp"

namespace tav::interchange {
namespace {

using U = std::u32string;

// "h:mm" as a baking time; empty when it is none or zero.
U elapsed_time(std::string_view hm) {
  size_t colon = hm.find(':');
  // Only digits on both sides of the first colon count as a time; anything else, such as "45 min"
  // or "1:15:00", comes back as its own text on one line. At most six hour digits are accepted, so
  // h stays below 1000000 and cannot overflow.
  if (colon == std::string_view::npos || colon == 0 || colon > 6) return one_line_text(hm);
  long h = 0, m = 0;
  for (char c : hm.substr(0, colon)) {
    if (c < '0' || c > '9') return one_line_text(hm);
    h = h * 10 + (c - '0');
  }
  for (char c : hm.substr(colon + 1)) {
    if (c < '0' || c > '9') return one_line_text(hm);
    // Once m reaches 100000 further digits are checked but not added, so m never passes 999999
    // however long the input.
    if (m < 100000) m = m * 10 + (c - '0');
  }
  if (h == 0 && m == 0) return {};
  // "1:15" gives 3600 + 900 = 4500 seconds.
  return one_line_text(duration_text(double(h) * 3600 + double(m) * 60));
}

// Builds recipes from the parser's events: attributes are used as an element opens, character data
// gathers in text_ and is used as its element closes. A recipe joins recipes_ only when its RcpE
// ends, and elements outside RcpE are ignored.
class Mx2Reader : public MarkupHandler {
 public:
  void start(std::string_view name, const std::vector<Attribute>& a) override {
    // Each opening tag drops the text before it, so blanks between elements don't leak into the
    // next DirT or IPrp.
    text_.clear();
    if (name == "RcpE") {
      in_recipe_ = true;
      recipe_ = SourceRecipe();
      recipe_.line = line;
      recipe_.name = one_line_text(attribute(a, "name"));
      // The times and the yield live outside recipe_, so without this a recipe lacking them would
      // take over those of the one before.
      times_[0] = times_[1] = times_[2] = {};
      yield_.clear();
      if (!attribute(a, "img").empty()) not_kept_.insert("photos");
      if (!attribute(a, "author").empty()) not_kept_.insert("authors");
      return;
    }
    if (!in_recipe_) return;
    if (name == "Serv") {
      recipe_.servings = one_line_text(attribute(a, "qty"));
    } else if (name == "Yield") {
      // Held back until the recipe ends, because only then is it known whether Serv gave a usable
      // number.
      yield_ =
          one_line_text(std::string(attribute(a, "qty")) + " " + std::string(attribute(a, "unit")));
    } else if (name == "CookT" || name == "TTim" || name == "PrpT") {
      times_[name == "CookT" ? 0 : name == "TTim" ? 1 : 2] = elapsed_time(attribute(a, "elapsed"));
    } else if (name == "IngR") {
      ingredient(a);
      in_ingredient_ = true;
    } else if (name == "CatT") {
      not_kept_.insert("categories");
    } else if (name == "Nutr" || name == "Natn") {
      not_kept_.insert("nutrition");
    } else if (name == "Note" || name == "NoteS" || name == "Desc" || name == "Srce" ||
               name == "AltS" || name == "CpyR") {
      not_kept_.insert("notes and sources");
    }
  }

  void end(std::string_view name) override {
    if (!in_recipe_) return;
    if (name == "DirT") {
      // One DirT may hold several lines; each non-empty one becomes an instruction of its own.
      for (U& l : text_lines(text_)) recipe_.instructions.push_back(std::move(l));
    } else if (name == "IPrp" && in_ingredient_ && !recipe_.ingredients.empty()) {
      U prep = one_line_text(text_);
      // Goes onto the ingredient added last: "6 medium apples" becomes "6 medium apples, peeled".
      if (!prep.empty()) recipe_.ingredients.back() += U(U", ") + prep;
    } else if (name == "IngR") {
      in_ingredient_ = false;
    } else if (name == "RcpE") {
      in_recipe_ = false;
      // The first time that is not empty wins, in the order cooking, total, preparation. A "0:00"
      // was stored as empty and so gives way to the next.
      for (U& t : times_)
        if (recipe_.bake_time.empty()) recipe_.bake_time = std::move(t);
      if (recipe_.servings.empty() || recipe_.servings == U(U"0")) recipe_.servings = yield_;
      // recipe_ is moved from here; the next RcpE assigns a new one before it is used again.
      recipes_.push_back(std::move(recipe_));
    }
    text_.clear();
  }

  void text(std::string_view t) override {
    if (in_recipe_) append_capped(text_, t);
  }

  std::vector<SourceRecipe> recipes_;
  std::set<std::string> not_kept_;

 private:
  void ingredient(const std::vector<Attribute>& a) {
    std::string_view code = attribute(a, "code");
    U name = one_line_text(attribute(a, "name"));
    if (code == "S") {  // a subtitle
      // "FILLING" is stored as "FILLING:", a colon already there is not doubled, and a subtitle
      // without a name adds nothing.
      if (!name.empty()) recipe_.ingredients.push_back(name.back() == ':' ? name : name + U':');
      return;
    }
    U line;
    // An empty quantity or unit adds no blank, so a bare name stays "apples".
    for (std::string_view part : {attribute(a, "qty"), attribute(a, "unit")}) {
      U p = one_line_text(part);
      if (!p.empty()) line += p + U' ';
    }
    recipe_.ingredients.push_back(line + name);
  }

  bool in_recipe_ = false, in_ingredient_ = false;
  SourceRecipe recipe_;
  U times_[3];  // cooking, total, preparation
  U yield_;
  std::string text_;
};

}  // namespace

ParseResult read_mx2(std::string_view bytes) {
  Mx2Reader reader;
  MarkupOutcome out = parse_xml(bytes, reader);
  ParseResult r;
  r.recipes = std::move(reader.recipes_);
  note_xml_errors(r, out.errors, out.first_error_line, out.first_error);
  // XML errors fail the file only when no recipe was read; otherwise they stay a note beside the
  // recipes.
  if (r.recipes.empty()) {
    r.ok = false;
    // The error below carries the first XML error itself, so the note would repeat it.
    r.notes.clear();
    r.error.line = out.errors ? out.first_error_line : 1;
    r.error.expected = out.errors ? "well-formed MasterCook XML (" + out.first_error + ")"
                                  : "a MasterCook recipe (<RcpE>)";
    return r;
  }
  r.not_kept = std::move(reader.not_kept_);
  return r;
}

}  // namespace tav::interchange
