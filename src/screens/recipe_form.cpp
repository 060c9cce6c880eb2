#include "screens/recipe_form.hpp"

#include <string>
#include <vector>

#include "app/stop_window.hpp"
#include "files/recipes.hpp"
#include "runtime/fields/field_engine.hpp"
#include "runtime/fields/screen_def.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/platform/keys.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::screens {
namespace {

using fields::Item;
using fields::Kind;

// Attributes of the form.
constexpr int kFill = 0x1F;      // bright white on blue
constexpr int kMessage = 0xCF;   // blinking bright white on red
constexpr int kLabel = 0x1B;     // bright cyan on blue
constexpr int kEntry = 0x1E;     // bright yellow on blue
constexpr int kEditing = 0x30;   // black on cyan, while a field is being edited
constexpr int kKeyLabel = 0x4F;  // bright white on red

// Indexes of the bound variables (see bindings()).
constexpr int kVarMessage = 0;
constexpr int kVarName = 1;
constexpr int kVarBakeTime = 2;
constexpr int kVarBakeTemp = 3;
constexpr int kVarServings = 4;
constexpr int kVarLine1 = 5;  // TAV:I_k is kVarLine1 + k - 1
constexpr int kVarInstructions = kVarLine1 + 14;

constexpr int line_var(int k) {
  return kVarLine1 + k - 1;
}

constexpr Item entry(int row, int col, int cols, int var, bool required = false) {
  return {.kind = Kind::kEntry,
          .row = row,
          .col = col,
          .cols = cols,
          .attr = kEntry,
          .edit_attr = kEditing,
          .var = var,
          .required = required};
}

constexpr Item text(int row, int col, std::string_view s, int attr = fields::kCellAttr) {
  return {.kind = Kind::kText, .row = row, .col = col, .text = s, .attr = attr};
}

constexpr Item hline(int row, int col, int cols, std::string_view ends,
                     int attr = fields::kCellAttr) {
  return {.kind = Kind::kHLine, .row = row, .col = col, .cols = cols, .text = ends, .attr = attr};
}

// The form, item by item as it is painted; the input fields are numbered 1..22 in table order.
constexpr Item kItems[] = {
    // Frame: a gap in the top border for the message, a gap in the bottom one for the legends.
    hline(1, 1, 24, "\xC9\xCD\xCD"),
    hline(1, 57, 24, "\xCD\xCD\xBB"),
    {.kind = Kind::kVLine, .row = 2, .col = 1, .rows = 23, .text = "\xBA"},
    {.kind = Kind::kVLine, .row = 2, .col = 80, .rows = 23, .text = "\xBA"},
    text(25, 1, "\xC8"),
    hline(25, 17, 53, "\xCD\xCD\xCD"),
    text(25, 80, "\xBC"),
    text(1, 25, " ", kFill),
    text(1, 56, " ", kFill),
    {.kind = Kind::kString, .row = 1, .col = 26, .cols = 30, .attr = kMessage, .var = kVarMessage},
    // Labels of the top line.
    text(3, 3, "NAME", kLabel),
    text(3, 7, " ", kFill),
    text(3, 43, "TIME", kLabel),
    text(3, 60, "TEMP", kLabel),
    text(3, 64, " ", kFill),
    text(3, 69, "SERVES", kLabel),
    text(3, 75, " ", kFill),
    // The two rules.
    hline(5, 3, 32, "\xC4\xC4\xC4", kLabel),
    text(5, 35, " INGREDIENTS ", kLabel),
    hline(5, 48, 31, "\xC4\xC4\xC4", kLabel),
    hline(13, 3, 31, "\xC4\xC4\xC4", kLabel),
    text(13, 34, " INSTRUCTIONS ", kLabel),
    hline(13, 48, 31, "\xC4\xC4\xC4", kLabel),
    // Key legends in the bottom border.
    text(25, 2, " ", kFill),
    text(25, 3, "F5", kKeyLabel),
    text(25, 5, " QUIT/ABORT ", kFill),
    text(25, 70, " ", kFill),
    text(25, 71, "F10", kKeyLabel),
    text(25, 74, " SAVE", kFill),
    // Input fields 1..22.
    {.kind = Kind::kPlaceholder, .row = 1, .col = 56},  // 1
    entry(3, 8, 34, kVarName, /*required=*/true),       // 2
    entry(3, 48, 11, kVarBakeTime),                     // 3
    entry(3, 65, 3, kVarBakeTemp),                      // 4
    entry(3, 76, 3, kVarServings),                      // 5
    entry(6, 3, 37, line_var(1)),                       // 6
    entry(7, 3, 37, line_var(2)),                       // 7
    entry(8, 3, 37, line_var(3)),                       // 8
    entry(9, 3, 37, line_var(4)),                       // 9
    entry(10, 3, 37, line_var(5)),                      // 10
    entry(11, 3, 37, line_var(6)),                      // 11
    entry(12, 3, 37, line_var(7)),                      // 12
    entry(6, 42, 37, line_var(14)),                     // 13: the right column starts with line 14
    entry(7, 42, 37, line_var(8)),                      // 14
    entry(8, 42, 37, line_var(9)),                      // 15
    entry(9, 42, 37, line_var(10)),                     // 16
    entry(10, 42, 37, line_var(11)),                    // 17
    entry(11, 42, 37, line_var(12)),                    // 18
    entry(12, 42, 37, line_var(13)),                    // 19
    {.kind = Kind::kTextArea,
     .row = 14,
     .col = 3,
     .rows = 10,
     .cols = 76,
     .attr = kEntry,
     .edit_attr = kEditing,
     .var = kVarInstructions},                           // 20
    {.kind = Kind::kPlaceholder, .row = 14, .col = 79},  // 21
    {.kind = Kind::kPause, .row = 14, .col = 79},        // 22: empty prompt
};

constexpr fields::ScreenDef kScreen{.window = {1, 1, 25, 80}, .fill_attr = kFill, .items = kItems};

std::vector<fields::Binding> bindings(app::Program& p, data::RecipeFile& rf) {
  std::vector<fields::Binding> b(kVarInstructions + 1);
  b[kVarMessage].text = p.globals.FORM_MESSAGE.span();
  b[kVarName].text = rf.name();
  b[kVarBakeTime].text = rf.bake_time();
  b[kVarBakeTemp].text = rf.bake_temp();
  b[kVarServings].text = rf.servings();
  for (int k = 1; k <= 14; ++k) b[line_var(k)].text = rf.ingredient(k);
  b[kVarInstructions].text = rf.instructions();
  return b;
}

std::string_view action_message(int action) {
  switch (action) {
    case 1:
      return "ADDING NEW RECORD";
    case 2:
      return "EDITING THIS RECORD";
    case 3:
      return "ENTER TO DELETE - ESC TO ABORT";
    default:
      return "";
  }
}

// What the form does after a field: take the next one, or return to its caller.
enum class Next { kGoOn, kReturn };

// UPD_TAV's work: the form's loop and what each completed field does.
class RecipeForm {
 public:
  explicit RecipeForm(app::Program& p)
      : p_(p),
        engine_(p.engine),
        kb_(p.keyboard),
        g_(p.globals),
        rf_(files::recipes(p)),
        file_(rf_.file()) {}

  long run();

 private:
  void prepare_field();
  void save_from_here();
  Next after_field(int field);
  Next after_start();
  void check_name();
  void skip_after_blank_line(int field);
  Next write_record();
  void confirm_delete();

  app::Program& p_;
  fields::FieldEngine& engine_;
  fields::Keyboard& kb_;
  app::Globals& g_;
  data::RecipeFile& rf_;
  keyed::KeyedFile& file_;
};

long RecipeForm::run() {
  engine_.open_screen(kScreen, bindings(p_, rf_));
  p_.screen.hide_cursor();
  engine_.show_fields();
  for (;;) {
    kb_.poll_break();
    prepare_field();
    engine_.accept_field();
    if (kb_.last_key() == keys::kF5) return 0;  // abort: ACTION unchanged, nothing written
    g_.FORM_MESSAGE = action_message(g_.ACTION);
    if (kb_.last_key() == keys::kF10) {
      save_from_here();
      continue;
    }
    if (after_field(engine_.completed_field()) == Next::kReturn) return 0;
  }
}

// The message, centred, and the stop keys of the next field.
void RecipeForm::prepare_field() {
  g_.FORM_MESSAGE = text::centre(g_.FORM_MESSAGE.view(), g_.FORM_MESSAGE.width());
  // While the form completes itself forward after F10 the message stays as it is.
  if (!(engine_.completed_field() > 1 && kb_.last_key() == 0 &&
        engine_.next_field() > engine_.completed_field()))
    engine_.show_var(kVarMessage);
  kb_.clear_stop_keys();
  kb_.add_stop_key(keys::kF10);
  kb_.add_stop_key(keys::kF5);
}

// Save: keep what is on the screen, then let every field from here complete itself, running
// the same checks as when the user goes through them.
void RecipeForm::save_from_here() {
  engine_.store_fields();
  engine_.select_field(engine_.completed_field());
  engine_.complete_rest();
}

Next RecipeForm::after_field(int field) {
  namespace ff = form_field;
  if (field == ff::kStart) return after_start();
  if (field == ff::kWrite) return write_record();
  if (field == ff::kName)
    check_name();
  else if (field >= ff::kFirstLine && field <= ff::kLastLine)
    skip_after_blank_line(field);
  else if (field == ff::kConfirm)
    confirm_delete();
  return Next::kGoOn;
}

Next RecipeForm::after_start() {
  if (kb_.last_key() == keys::kEsc) return Next::kReturn;  // Esc out of the unchanged name field
  if (g_.ACTION == 3) {
    kb_.beep(200, 48);
    engine_.select_field(form_field::kConfirm);
  }
  return Next::kGoOn;
}

void RecipeForm::check_name() {
  if (file_.duplicate_test(data::kByName)) {
    g_.FORM_MESSAGE = "CREATES DUPLICATE ENTRY";
    engine_.select_field(form_field::kName);
    kb_.beep();
  }
}

// A blank ingredient line ends the ingredients: the rest are skipped.
void RecipeForm::skip_after_blank_line(int field) {
  const std::span<char> line = rf_.ingredient(form_ingredient_line(field));
  if (text::is_blank({line.data(), line.size()})) engine_.select_field(form_field::kInstructions);
}

Next RecipeForm::write_record() {
  int code = 0;
  switch (g_.ACTION) {
    case 1:
      code = file_.add_record();
      break;
    case 2:
      code = file_.put_record();
      break;
    case 3:
      code = file_.delete_record();
      break;
    default:
      return Next::kReturn;  // no file operation was asked for
  }
  if (code == keyed::kDuplicateKey) {
    g_.FORM_MESSAGE = keyed::text_for(code);
    engine_.select_field(form_field::kName);
    return Next::kGoOn;
  }
  if (code != 0) {
    // The write did not happen. The user sees why and may end the program; going on must
    // neither lose the typed recipe nor let the caller believe it was saved, so ACTION keeps
    // its value: an add or a change goes back to the name field with the error as the message,
    // a refused delete returns with the recipe still in the file.
    const std::string why(keyed::text_for(code));
    app::stop(p_, why);
    if (g_.ACTION == 3) return Next::kReturn;
    g_.FORM_MESSAGE = why;
    engine_.select_field(form_field::kName);
    return Next::kGoOn;
  }
  g_.ACTION = 0;
  return Next::kReturn;
}

void RecipeForm::confirm_delete() {
  kb_.beep(100, 48);
  if (kb_.last_key() == keys::kEnter)
    engine_.select_field(form_field::kWrite);
  else
    kb_.beep();
}

long UPD_TAV(app::Program& p, const app::Params&) {
  return RecipeForm(p).run();
}

}  // namespace

int form_ingredient_line(int field) {
  if (field >= 6 && field <= 12) return field - 5;   // left column: lines 1..7
  if (field == 13) return 14;                        // top of the right column
  if (field >= 14 && field <= 19) return field - 6;  // right column below: lines 8..13
  return 0;
}

void register_recipe_form(app::Program& program) {
  app::register_procedure(
      program,
      {.name = "UPD_TAV", .kind = app::ProcKind::kProcedure, .params = {}, .body = &UPD_TAV});
}

}  // namespace tav::screens
