/*
 * Ties a Program to a headless terminal, a fixed clock and a temporary directory. The handlers set
 * up in the constructor end a run by throwing, and run() catches what they throw and turns it into
 * an End value.
 */
#include "support/program_fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/tavorin.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::testing {

ProgramFixture::ProgramFixture() : clock(platform::LocalTime{2026, 12, 20, 21, 5, 0}) {
  program = std::make_unique<app::Program>(term, clock, dir.path());
  // Throwing unwinds out of the running procedure, so nothing after its quit request is executed;
  // run() picks the code up from the exception.
  program->quit = [](int code) { throw ProgramQuit{code}; };
  program->keyboard.set_terminate_handler([] { throw ScriptEnded{}; });
  app::register_shell(*program);
  files::register_open_files(*program);
}

ProgramFixture::~ProgramFixture() = default;

void ProgramFixture::create_file() {
  ASSERT_EQ(recipes().file().create_file(), 0) << keyed::error_text();
}

void ProgramFixture::add_recipe(std::string_view name, std::string_view bake_time) {
  auto& rf = recipes();
  // Clears the record first, so values of a recipe added before do not carry over into this one.
  rf.file().clear_record();
  text::assign(rf.name(), name);
  text::assign(rf.bake_time(), bake_time);
  ASSERT_EQ(rf.file().add_record(), 0) << keyed::error_text();
}

ProgramFixture::End ProgramFixture::run(std::string_view procedure) {
  try {
    app::call(*program, procedure);
    return End::kReturned;
  } catch (const ProgramQuit& q) {
    quit_code = q.code;
    return End::kQuit;
  } catch (const ScriptEnded&) {
    return End::kScriptEnded;
  }
}

}  // namespace tav::testing
