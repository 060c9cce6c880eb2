# The layers: target, one of its headers, and the layers it may use (directly or through the
# layers it uses). This is the architecture's table; docs/architecture.md draws it. A new layer is
# one more row, and its name in the rows of the layers that may use it.
set(tav_layer_rows
  "tav_text|runtime/text/fixed_text.hpp|"
  "tav_schema|schema/recipe_layout.hpp|"
  "tav_cooking|cooking/amount.hpp|tav_schema"
  "tav_platform|runtime/platform/terminal.hpp|"
  "tav_screen|runtime/screen/screen.hpp|tav_platform"
  "tav_fields|runtime/fields/field_engine.hpp|tav_screen tav_platform tav_text"
  "tav_keyed|runtime/keyed/keyed_file.hpp|"
  "tav_data|data/recipe_file.hpp|tav_keyed tav_text tav_schema"
  "tav_app|app/program.hpp|tav_fields tav_screen tav_platform tav_keyed tav_text"
  "tav_files|files/recipes.hpp|tav_app tav_data tav_fields tav_screen tav_platform tav_keyed tav_text tav_schema"
  "tav_interchange|interchange/collection.hpp|tav_data tav_keyed tav_platform tav_text tav_schema"
  "tav_screens|screens/recipe_list.hpp|tav_app tav_files tav_data tav_fields tav_screen tav_platform tav_keyed tav_text tav_schema"
  "tav_printer|print/report_writer.hpp|tav_cooking tav_text tav_schema"
  "tav_print|print/recipe_printout.hpp|tav_printer tav_cooking tav_app tav_files tav_data tav_fields tav_screen tav_platform tav_keyed tav_text tav_schema"
  "tav_cli|cli/recipe_commands.hpp|tav_print tav_printer tav_cooking tav_files tav_data tav_app tav_fields tav_screen tav_platform tav_keyed tav_text tav_schema"
  "tav_program|procedure_table.hpp|tav_print tav_printer tav_cooking tav_screens tav_files tav_data tav_app tav_fields tav_screen tav_platform tav_keyed tav_text tav_schema")
