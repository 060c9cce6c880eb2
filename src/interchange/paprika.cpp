// Paprika recipes. A single recipe is a gzip-compressed JSON object:
//
//   {"name": "...", "ingredients": "one\nline\neach", "directions": "...", "servings": "4",
//    "cook_time": "45 min", "prep_time": "15 min", "total_time": "1 hr", "notes": "...",
//    "photo_data": "<base64>", "categories": [...], ...}
//
// Its fields are given the names of their schema.org counterparts and read as a JSON-LD
// recipe is. An export of many (.paprikarecipes) is a zip archive of such entries.
#include <nlohmann/json.hpp>

#include "interchange/archive.hpp"
#include "interchange/codec.hpp"
#include "interchange/jsonld.hpp"

namespace tav::interchange {
namespace {

using json = nlohmann::json;

bool present(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return !(it->is_number() && it->get<double>() == 0);
}

}  // namespace

ParseResult read_paprika_recipe(std::string_view bytes) {
  ParseResult r;
  r.numbered = true;
  std::string text, why;
  Unpacked u = gunzip(bytes, text, &why);
  if (u != Unpacked::kOk) {
    r.ok = false;
    r.error = {1, u == Unpacked::kTooLarge
                      ? "a compressed recipe (this one unpacks to more than 64 MB)"
                      : "gzip-compressed data (" + why + ")"};
    return r;
  }
  json o = json::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object() || !o.contains("name")) {
    r.ok = false;
    r.file_is = "a gzip-compressed file holding no Paprika recipe";
    return r;
  }
  json schema = {{"@type", "Recipe"}};
  for (auto [from, to] : {std::pair{"name", "name"},
                          {"ingredients", "recipeIngredient"},
                          {"directions", "recipeInstructions"},
                          {"servings", "recipeYield"},
                          {"cook_time", "cookTime"},
                          {"total_time", "totalTime"},
                          {"prep_time", "prepTime"}})
    if (auto it = o.find(from); it != o.end()) schema[to] = *it;
  r.recipes.push_back(recipe_from_jsonld(schema));
  r.recipes.back().line = 1;
  if (present(o, "photo_data") || present(o, "photos") || present(o, "photo"))
    r.not_kept.insert("photos");
  for (const char* k :
       {"notes", "description", "nutritional_info", "source", "source_url", "categories"})
    if (present(o, k))
      r.not_kept.insert(k == std::string("nutritional_info") ? "nutrition"
                        : k == std::string("source_url")     ? "source"
                                                             : k);
  return r;
}

}  // namespace tav::interchange
