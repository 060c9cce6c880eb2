// A recipe between a file and the collection. A SourceRecipe is what a reader found, in Unicode
// and of any length; fit_recipe turns it into the collection's fixed record and instructions,
// saying what did not fit. A StoredRecipe is one record and its instructions as the collection
// holds them, in code page 437.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "schema/recipe_layout.hpp"

namespace tav::interchange {

struct SourceRecipe {
  size_t line = 0;  // where the recipe starts in its file, from 1
  std::u32string name, bake_time, bake_temp, servings;
  // One entry per ingredient; an empty entry is a blank ingredient line kept in its place.
  std::vector<std::u32string> ingredients;
  // Lines of instructions; a longer line is word-wrapped at 76, an empty one is a blank line.
  std::vector<std::u32string> instructions;
  // Instruction lines (indexes) that stand on a line of their own in the source (a MealMaster
  // ':' line): fitting never joins them to the line before.
  std::vector<size_t> line_breaks;
  // Each instruction line is a step (JSON-LD): laid out apart from a long line before it by a
  // blank line while the lines fit, so that it is read back as a paragraph of its own.
  bool lines_are_steps = false;
  // The source's fields that the record has no place for ("categories", "keywords"), each once.
  std::vector<std::string> dropped_fields;
  // What else the reader has to say about the recipe, in the user's words.
  std::vector<std::string> notes;
};

struct StoredRecipe {
  std::string record;        // schema::kRecordLength bytes: TAV:NAME .. TAV:I_14
  std::string instructions;  // schema::kInstructionsLength bytes: ten lines of 76
};

// The record's fields, from its one layout table.
using schema::ingredient_field;
using schema::kBakeTemp;
using schema::kBakeTime;
using schema::kIngredients;
using schema::kIngredientWidth;
using schema::kInstructionLines;
using schema::kLineWidth;
using schema::kName;
using schema::kServings;
using schema::RecordField;

// A fitted recipe and what fitting had to leave out, in the user's words ("name: 5 characters
// cut"). `dropped` holds the characters code page 437 has no form for.
struct FittedRecipe {
  StoredRecipe stored;
  std::vector<std::string> cuts;
  std::u32string dropped;
  bool shortened() const { return !cuts.empty() || !dropped.empty(); }
  // One line for the user: the cuts, then the dropped characters; empty when nothing was lost.
  std::string losses() const;
};

// Into the fixed fields: code page 437 (see to_cp437), leading blanks removed from the name, the
// baking data, the servings and each ingredient line as the form stores them; a long ingredient
// continues on the next line; the instructions word-wrapped at 76 over 10 lines (blank lines
// among them are given up first, then lines are joined into paragraphs and wrapped again, before
// anything is cut).
FittedRecipe fit_recipe(const SourceRecipe& source);

// Word-wraps one line at `width`: breaks after the last blank that keeps a piece within the
// width (a word longer than the width is split), and removes the blanks at the start of each
// continued piece. A line within the width comes back unchanged.
std::vector<std::string> wrap(std::string_view line, size_t width);

// An instruction line longer than 76, wrapped so that its paragraph can be told back from the
// lines (instruction_paragraphs): broken at the last single blank (a blank between two
// non-blanks) that leaves at most 75 columns, so that only text typed on in the middle of a word
// fills all 76, as it does in the form; with no single blank there, as wrap does.
std::vector<std::string> wrap_instruction(std::string_view line);
inline constexpr size_t kInstructionFill = kLineWidth - 1;
// The paragraphs of ten stored instruction lines: a line joins the one before it when that one
// fills all 76 columns (joined as they stand: the text was typed on), or when it starts with a
// non-blank and its text up to its first single blank would not have fitted on the line before
// (joined with one blank: it was wrapped). A blank line ends a paragraph and is none itself.
// Paragraphs that the import would lay out so that they join are one paragraph already, so
// importing the paragraphs and taking them again gives the same paragraphs. The lines come back
// too, except where a word was typed on past column 76 (it moves whole to the next line) and the
// blank lines between paragraphs.
std::vector<std::string> instruction_paragraphs(std::string_view instructions);

// A stored field without its trailing blanks.
std::string_view field_text(const std::string& record, const RecordField& f);

}  // namespace tav::interchange
