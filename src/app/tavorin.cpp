/*
 * Starts a session by calling the file opening and then the menu through the procedure table.
 */
#include "app/tavorin.hpp"

#include "app/error_line.hpp"

namespace tav::app {
namespace {

long TAVORIN(Program& p, const Params&) {
  p.screen.set_colour_override(15, 0);
  p.screen.blank_area(1, 1, 25, 80);
  // G_OPENFILES and MAIN are not registered below; without their entries, call quits with code 70.
  call(p, "G_OPENFILES", {std::string("INIT"), std::string()});
  p.screen.clear_colour_override();
  call(p, "MAIN");
  return 0;
}

}  // namespace

void register_shell(Program& program) {
  register_procedure(program, {"TAVORIN", ProcKind::kProcedure, {}, &TAVORIN});
  register_error_line(program);
}

}  // namespace tav::app
