// The recipe record RECORD and its memo INSTRUCTIONS, field by field: the one table of their
// layout. The file's declaration for the store, the views into its buffers, the import's fitting,
// the exports, the scaling of a recipe and the printout all take the offsets and widths from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace tav::schema {

struct RecordField {
  std::string_view name;  // with the file's prefix, as the declaration names it
  uint32_t offset, width;
};

inline constexpr uint32_t kIngredients = 14;

// The 18 text fields in record order, each right after the one before.
inline constexpr RecordField kRecordFields[] = {
    {"TAV:NAME", 0, 34},     {"TAV:BAKE_TIME", 34, 11}, {"TAV:BAKE_TEMP", 45, 3},
    {"TAV:SERVINGS", 48, 3}, {"TAV:I_1", 51, 37},       {"TAV:I_2", 88, 37},
    {"TAV:I_3", 125, 37},    {"TAV:I_4", 162, 37},      {"TAV:I_5", 199, 37},
    {"TAV:I_6", 236, 37},    {"TAV:I_7", 273, 37},      {"TAV:I_8", 310, 37},
    {"TAV:I_9", 347, 37},    {"TAV:I_10", 384, 37},     {"TAV:I_11", 421, 37},
    {"TAV:I_12", 458, 37},   {"TAV:I_13", 495, 37},     {"TAV:I_14", 532, 37},
};
inline constexpr uint32_t kRecordLength = 569;

inline constexpr const RecordField& kName = kRecordFields[0];
inline constexpr const RecordField& kBakeTime = kRecordFields[1];
inline constexpr const RecordField& kBakeTemp = kRecordFields[2];
inline constexpr const RecordField& kServings = kRecordFields[3];
// TAV:I_k, k from 1 to kIngredients.
constexpr const RecordField& ingredient_field(uint32_t k) {
  return kRecordFields[3 + k];
}
inline constexpr uint32_t kIngredientWidth = kRecordFields[4].width;

// The memo: ten lines TAV:LINE of 76.
inline constexpr uint32_t kLineWidth = 76;
inline constexpr uint32_t kInstructionLines = 10;
inline constexpr uint32_t kInstructionsLength = kLineWidth * kInstructionLines;

namespace detail {
constexpr bool fields_follow_each_other() {
  uint32_t end = 0;
  for (const RecordField& f : kRecordFields) {
    if (f.offset != end) return false;
    end += f.width;
  }
  return end == kRecordLength;
}
constexpr bool ingredients_alike() {
  for (uint32_t k = 1; k <= kIngredients; ++k)
    if (ingredient_field(k).width != kIngredientWidth) return false;
  return true;
}
}  // namespace detail
static_assert(std::size(kRecordFields) == 4 + kIngredients);
static_assert(detail::fields_follow_each_other(),
              "the record's fields leave no gap and no overlap");
static_assert(detail::ingredients_alike());

}  // namespace tav::schema
