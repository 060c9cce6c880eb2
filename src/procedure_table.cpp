/*
 * Passes one Program to the registration functions of the shell, the open files, the screens and
 * the printouts in turn, so a new group of procedures needs its own call here.
 */
#include "procedure_table.hpp"

#include "app/tavorin.hpp"
#include "files/recipes.hpp"
#include "print/chosen_printout.hpp"
#include "print/recipe_printout.hpp"
#include "screens/main_menu.hpp"
#include "screens/recipe_form.hpp"
#include "screens/recipe_list.hpp"

namespace tav {

void register_all_procedures(app::Program& program) {
  app::register_shell(program);
  files::register_open_files(program);
  screens::register_main_menu(program);
  screens::register_recipe_list(program);
  screens::register_recipe_form(program);
  print::register_printout(program);
  print::register_chosen_printout(program);
}

}  // namespace tav
