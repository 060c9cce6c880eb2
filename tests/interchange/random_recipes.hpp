// A random collection for round trips, crash tests and benchmarks: every field filled to a
// random length, with code page 437 letters, symbols and glyphs, double blanks, blank ingredient
// lines among the others and instruction lines that start with blanks or fill all 76 columns.
// And what a collection holds, to compare with it.
#pragma once

#include <map>
#include <random>
#include <string>

#include "data/recipe_file.hpp"
#include "interchange/recipe.hpp"

namespace tav::interchange::test {

inline std::string random_text(std::mt19937_64& rng, size_t max, bool must_fill = false) {
  static const std::string alphabet = [] {
    std::string a =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.;:()'\"&<>/!?%*#@";
    for (int b = 0x80; b <= 0xFF; ++b) a.push_back(char(b));  // accented letters, boxes, 0xFF
    for (int b : {0x01, 0x0A, 0x0D, 0x1A, 0x7F}) a.push_back(char(b));  // glyphs of control bytes
    return a;
  }();
  size_t len = must_fill ? max : 1 + rng() % max;
  std::string out;
  while (out.size() < len) {
    if (!out.empty()) out += rng() % 8 == 0 ? "  " : " ";
    size_t w = 1 + rng() % 9;
    for (size_t i = 0; i < w; ++i) {
      char c = alphabet[rng() % alphabet.size()];
      if (i > 0 && rng() % 10 == 0) c = '-';
      out.push_back(c);
    }
  }
  out.resize(len);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) out = "x";
  return out;
}

// Recipe `n`: the name starts with the number, so names differ whatever the letters.
inline StoredRecipe random_recipe(std::mt19937_64& rng, size_t n) {
  StoredRecipe r;
  r.record.assign(569, ' ');
  r.instructions.assign(760, ' ');
  auto put = [](std::string& to, size_t at, size_t width, const std::string& s) {
    to.replace(at, std::min(width, s.size()), s.substr(0, width));
  };
  std::string name = std::to_string(n) + " " + random_text(rng, 34);
  name.resize(std::min<size_t>(name.size(), 34));
  put(r.record, kName.offset, 34, name);
  put(r.record, kBakeTime.offset, 11, random_text(rng, 11));
  put(r.record, kBakeTemp.offset, 3, random_text(rng, 3));
  // Servings start with a number, as the MealMaster layout needs ("4", "12", "2-4", "6pc").
  std::string servings = std::to_string(1 + rng() % 99);
  if (servings.size() == 1 && rng() % 3 == 0) servings += random_text(rng, 2);
  put(r.record, kServings.offset, 3, servings);
  for (int k = 1; k <= 14; ++k) {
    if (k > 1 && k < 14 && rng() % 6 == 0) continue;  // a blank line among the ingredients
    std::string t = rng() % 3 == 0 ? std::to_string(1 + rng() % 9) + " c " + random_text(rng, 30)
                                   : random_text(rng, 37, rng() % 4 == 0);
    put(r.record, ingredient_field(k).offset, 37, t);
  }
  for (size_t k = 0; k < 10; ++k) {
    if (k > 0 && k < 9 && rng() % 6 == 0) continue;  // a blank line
    std::string t = random_text(rng, 76, rng() % 3 == 0);
    if (rng() % 5 == 0) t = std::string(1 + rng() % 4, ' ') + t;
    put(r.instructions, k * 76, 76, t);
  }
  return r;
}

// Every record of a collection with its instructions, by name (record bytes, then memo bytes);
// empty when the file cannot be read in record order.
inline std::map<std::string, std::string> contents(data::RecipeFile& rf) {
  std::map<std::string, std::string> out;
  if (rf.file().set_position(0) != 0) return out;
  while (rf.file().next_record() == 0) {
    std::string rec(rf.file().record().data(), rf.file().record().size());
    out[rec.substr(0, 34)] = rec + std::string(rf.instructions().data(), rf.instructions().size());
  }
  return out;
}

}  // namespace tav::interchange::test
