#include "procedure_table.hpp"

#include "app/tavorin.hpp"
#include "data/recipes.hpp"
#include "print/recipe_printout.hpp"

namespace tav {

void register_all_procedures(app::Program& program) {
  app::register_shell(program);
  data::register_open_files(program);
  print::register_printout(program);
}

}  // namespace tav
