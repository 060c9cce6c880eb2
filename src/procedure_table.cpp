#include "procedure_table.hpp"

#include "app/tavorin.hpp"

namespace tav {

void register_all_procedures(app::Program& program) {
  app::register_shell(program);
}

}  // namespace tav
