#include "procedure_table.hpp"

#include "app/tavorin.hpp"
#include "data/recipes.hpp"

namespace tav {

void register_all_procedures(app::Program& program) {
  app::register_shell(program);
  data::register_open_files(program);
}

}  // namespace tav
