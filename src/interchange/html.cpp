// Saved web pages. The recipes of a page are the schema.org Recipe objects of its JSON-LD
// script blocks, read as a JSON-LD file is; a page without any is read for schema.org microdata
// (itemscope itemtype=".../Recipe" and the itemprop elements inside it).
#include <nlohmann/json.hpp>

#include "interchange/codec.hpp"
#include "interchange/jsonld.hpp"
#include "interchange/markup.hpp"
#include "interchange/reader_text.hpp"

namespace tav::interchange {
namespace {

using json = nlohmann::json;

std::vector<std::string> tokens(std::string_view list) {
  std::vector<std::string> out;
  for (size_t b = 0; b < list.size();) {
    size_t e = std::min(list.find_first_of(" \t\n\r", b), list.size());
    if (e > b) out.emplace_back(list.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

std::string lower_trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  std::string out =
      b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
  return out;
}

// The schema.org type an itemtype names ("https://schema.org/Recipe" gives "Recipe").
std::string type_of(std::string_view itemtype) {
  std::vector<std::string> t = tokens(itemtype);
  if (t.empty()) return {};
  std::string_view first = t[0];
  return std::string(first.substr(
      first.find_last_of("/#") == std::string_view::npos ? 0 : first.find_last_of("/#") + 1));
}

bool is_block(std::string_view tag) {
  return tag == "br" || tag == "p" || tag == "li" || tag == "div" || tag == "tr" || tag == "ol" ||
         tag == "ul" || (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6');
}

// Text as a page shows it: runs of blanks as one blank, a block element's edges as a line
// break.
void append_text(std::string& to, std::string_view t) {
  for (char c : t) {
    if (to.size() >= kMaxElementText) return;
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    if (blank && (to.empty() || to.back() == ' ' || to.back() == '\n')) continue;
    to.push_back(blank ? ' ' : c);
  }
}
void append_break(std::string& to) {
  while (!to.empty() && to.back() == ' ') to.pop_back();
  if (!to.empty() && to.back() != '\n' && to.size() < kMaxElementText) to.push_back('\n');
}

// The properties whose several values all count; of any other property the first is taken.
bool is_list_property(const std::string& p) {
  return p == "recipeIngredient" || p == "ingredients" || p == "recipeInstructions" ||
         p == "recipeYield" || p == "itemListElement" || p == "step";
}

const std::string kIngredients = "recipeIngredient";

class PageReader : public MarkupHandler {
 public:
  void start(std::string_view tag, const std::vector<Attribute>& attrs) override {
    elements_.push_back({});
    Element& el = elements_.back();
    if (tag == "script") {
      in_script_ = lower_trimmed(attribute(attrs, "type")).rfind("application/ld+json", 0) == 0;
      script_.clear();
      return;
    }
    if (is_block(tag))
      for (Capture& c : captures_) append_break(c.text);
    bool scope = false;
    for (const Attribute& a : attrs) scope = scope || a.name == "itemscope";
    std::vector<std::string> props = tokens(attribute(attrs, "itemprop"));
    if (scope) {
      el.opens_item = true;
      items_.push_back({type_of(attribute(attrs, "itemtype")),
                        json::object(),
                        {},
                        items_.empty() ? std::vector<std::string>() : props});
      if (items_.back().type == "Recipe") ++recipes_open_;
      return;
    }
    if (props.empty() || items_.empty() || !recipes_open_) return;
    std::string_view value;
    bool from_attribute = true;
    if (tag == "meta")
      value = attribute(attrs, "content");
    else if (tag == "link" || tag == "a" || tag == "area")
      value = attribute(attrs, "href");
    else if (tag == "img" || tag == "source" || tag == "video" || tag == "audio")
      value = attribute(attrs, "src");
    else if ((tag == "time" && !attribute(attrs, "datetime").empty()))
      value = attribute(attrs, "datetime");
    else if (tag == "data" || tag == "meter")
      value = attribute(attrs, "value");
    else
      from_attribute = false;
    for (const std::string& p : props) {
      if (from_attribute)
        add_property(items_.back(), p, json(std::string(value.substr(0, kMaxElementText))));
      else
        captures_.push_back({p, items_.size() - 1, elements_.size(), {}});
    }
  }

  void end(std::string_view tag) override {
    if (elements_.empty()) return;
    if (tag == "script" && in_script_) {
      in_script_ = false;
      read_script();
    }
    if (is_block(tag))
      for (Capture& c : captures_) append_break(c.text);
    while (!captures_.empty() && captures_.back().depth == elements_.size()) {
      Capture& c = captures_.back();
      add_property(items_[c.item], c.prop, json(trimmed(c.text)));
      captures_.pop_back();
    }
    if (elements_.back().opens_item) close_item();
    elements_.pop_back();
  }

  void text(std::string_view t) override {
    if (in_script_) {
      script_.append(t);
      return;
    }
    for (Capture& c : captures_) append_text(c.text, t);
    if (!items_.empty() && recipes_open_) append_text(items_.back().text, t);
  }

  ParseResult result() {
    ParseResult r;
    r.numbered = true;
    r.notes = std::move(notes_);
    if (!from_scripts_.empty()) {
      r.recipes = std::move(from_scripts_);
    } else {
      for (const json& o : microdata_) r.recipes.push_back(recipe_from_jsonld(o));
    }
    for (size_t i = 0; i < r.recipes.size(); ++i) r.recipes[i].line = i + 1;
    if (r.recipes.empty()) {
      r.ok = false;
      r.file_is = "a web page holding no schema.org recipe (JSON-LD or microdata)";
    }
    return r;
  }

 private:
  struct Element {
    bool opens_item = false;
  };
  struct Item {
    std::string type;
    json props;
    std::string text;                       // all its text, for a step given as plain text
    std::vector<std::string> parent_props;  // what it is of the item around it
  };
  struct Capture {
    std::string prop;
    size_t item;   // in items_
    size_t depth;  // of its element
    std::string text;
  };

  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    return s;
  }

  static void add_property(Item& item, const std::string& name, json value) {
    // The older name of the ingredients, met among the newer one, keeps its place in the list.
    const std::string& p = item.type == "Recipe" && name == "ingredients" ? kIngredients : name;
    if (is_list_property(p)) {
      json& list = item.props[p];
      if (!list.is_array()) list = json::array();
      list.push_back(std::move(value));
    } else if (!item.props.contains(p)) {
      item.props[p] = std::move(value);
    }
  }

  void close_item() {
    Item item = std::move(items_.back());
    items_.pop_back();
    if (item.type == "Recipe") {
      --recipes_open_;
      item.props["@type"] = "Recipe";
      microdata_.push_back(std::move(item.props));
    }
    if (items_.empty() || item.parent_props.empty() || !recipes_open_) return;
    // A step, a section or another thing inside the recipe: given as an object with its type,
    // its text (or, without one, all the text inside it) and its own properties.
    if (!item.type.empty()) item.props["@type"] = item.type;
    if (!item.props.contains("text") && !item.props.contains("itemListElement"))
      item.props["text"] = trimmed(item.text);
    for (const std::string& p : item.parent_props) add_property(items_.back(), p, item.props);
  }

  void read_script() {
    ++scripts_;
    ParseResult r = read_json(script_);
    script_ = std::string();
    if (r.ok) {
      for (SourceRecipe& s : r.recipes) from_scripts_.push_back(std::move(s));
    } else if (r.error.expected.find("Recipe") == std::string::npos) {
      notes_.push_back({0, "JSON-LD script block " + std::to_string(scripts_) +
                               " is not well-formed (line " + std::to_string(r.error.line) +
                               " of the block: expected " + r.error.expected + ")"});
    }
  }

  std::vector<Element> elements_;
  std::vector<Item> items_;
  std::vector<Capture> captures_;
  int recipes_open_ = 0;
  std::vector<json> microdata_;
  bool in_script_ = false;
  std::string script_;
  size_t scripts_ = 0;
  std::vector<SourceRecipe> from_scripts_;
  std::vector<ReadNote> notes_;
};

}  // namespace

ParseResult read_html(std::string_view bytes) {
  PageReader page;
  MarkupOutcome out = parse_html(bytes, page);
  ParseResult r = page.result();
  if (!out.complete)
    r.notes.push_back(
        {out.stop_line, out.stop_reason + ": the rest of the page was not read", true});
  return r;
}

}  // namespace tav::interchange
