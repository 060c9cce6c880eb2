#include "app/error_line.hpp"

#include <array>
#include <string>

#include "runtime/text/fixed_text.hpp"

namespace tav::app {
namespace {

constexpr std::string_view kSuffix = "... Any key to continue";

struct ErrorLineLocals {
  text::Text<80> message;  // the parameter
  text::Text<80> shown;    // the display field
};

// The error-line window: row 25, 80 columns, bright white on blue, one display field of 80
// characters blinking bright white on blue.
constexpr fields::Item kItems[] = {
    {.kind = fields::Kind::kDisplay, .row = 1, .col = 1, .cols = 80, .attr = 0x9F, .var = 0},
};
constexpr fields::ScreenDef kScreen{{kBottomRow, kFirstColumn, 1, 80}, 0x1F, kItems};

long ERRORLINE(Program& p, const Params& params) {
  auto& l = p.locals<ErrorLineLocals>();
  // What the user typed into the caller's open form is kept in its variables.
  if (p.engine.depth() > 0) p.engine.store_fields();
  l.message = params.text(0);
  l.message = std::string(l.message.clipped()) + std::string(kSuffix);
  l.shown = text::centre(l.message.view(), 80);
  p.engine.open_screen(kScreen, {fields::Binding{l.shown.span()}});
  p.engine.show_var(0);
  p.keyboard.wait_key();
  p.engine.close_screen();
  return 0;
}

}  // namespace

void register_error_line(Program& program) {
  register_procedure(program,
                     {"ERRORLINE", ProcKind::kProcedure, {{Param::Type::kText, 80}}, &ERRORLINE});
}

}  // namespace tav::app
