// UPD_TAV, the recipe form: the one screen through which a recipe is added, changed or deleted.
//
// The caller (the recipe list) fills the program's recipe record buffer, sets ACTION to 1 (add),
// 2 (change) or 3 (delete) and calls UPD_TAV with no arguments. The form shows every field of
// the record, lets the user edit them in a fixed order, checks the name against the name key,
// writes the record and returns; for a deletion it only shows the recipe and asks for
// confirmation (Enter deletes; Esc or F5 keep the recipe).
//
// Outcomes, as the caller sees them after the call:
//  - ACTION == 0: the file operation was done and succeeded. After an add or a change the record
//    is current and in the record buffer; after a delete the recipe is gone.
//  - ACTION unchanged: nothing was written. Either the user aborted (F5 anywhere, Esc out of the
//    unchanged name field or the delete confirmation), or the store refused a delete and the user
//    chose to go on from the stop window. The record buffer holds the values of the fields
//    completed so far (a field left with F5 keeps its old value).
// A write that the store refuses with any error other than a duplicate key is shown in the stop
// window; when the user goes on, an add or a change returns to the name field with the error's
// text as the message, so the typed recipe is still on the form and can be saved again or
// abandoned. The form never sets ACTION to 0 for a write that did not happen.
#pragma once

#include "app/program.hpp"

namespace tav::screens {

// The form's input fields, numbered in entry order.
namespace form_field {
inline constexpr int kStart = 1;          // placeholder: completes at once
inline constexpr int kName = 2;           // TAV:NAME, required
inline constexpr int kBakeTime = 3;       // TAV:BAKE_TIME
inline constexpr int kBakeTemp = 4;       // TAV:BAKE_TEMP
inline constexpr int kServings = 5;       // TAV:SERVINGS
inline constexpr int kFirstLine = 6;      // TAV:I_1 .. TAV:I_7 (6..12), TAV:I_14 (13),
inline constexpr int kLastLine = 19;      // TAV:I_8 .. TAV:I_13 (14..19)
inline constexpr int kInstructions = 20;  // INSTRUCTIONS, 10 lines of 76
inline constexpr int kWrite = 21;         // placeholder: performs the file operation
inline constexpr int kConfirm = 22;       // pause field: the delete confirmation
}  // namespace form_field

// The ingredient line (1..14) that input field `field` (6..19) edits; 0 for any other field.
// The right column starts with line 14, so field 13 is line 14 and fields 14..19 are 8..13.
int form_ingredient_line(int field);

// Adds UPD_TAV to the procedure table. Called as call(p, "UPD_TAV").
void register_recipe_form(app::Program& program);

}  // namespace tav::screens
