#include "app/main_program.hpp"
#include "procedure_table.hpp"

int main(int argc, char** argv) {
  return tav::app::run(argc, argv, &tav::register_all_procedures);
}
