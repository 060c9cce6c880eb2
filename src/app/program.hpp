// The running program: everything a procedure may use, alive for the whole run. There is one
// Program in the real binary; tests make their own on a headless terminal and a temporary
// directory.
//
// Ownership: the Program owns the screen stack, the keyboard state, the field engine, the
// program-level variables, the procedure table and each procedure's local variables. The
// terminal and the clock are lent to it and outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/procedures.hpp"
#include "runtime/fields/field_engine.hpp"
#include "runtime/fields/keyboard.hpp"
#include "runtime/platform/clock.hpp"
#include "runtime/platform/terminal.hpp"
#include "runtime/screen/screen.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::keyed {
class FileServices;
}

namespace tav::app {

// The row of the screen's last line and the first column, used by every one-line message.
inline constexpr int kBottomRow = 25;
inline constexpr int kFirstColumn = 1;

// Program-level variables shared by the procedures.
struct Globals {
  int16_t ACTION = 0;           // the recipe form's job: 1 add, 2 change, 3 delete; 0 done
  text::Text<30> FORM_MESSAGE;  // the recipe form's message line
  int16_t PAGE_NO = 0;          // page counter of the recipe printout
  // While the recipe list shows only the recipes a word search found and calls PRN_ONE: their
  // record numbers in list order. Empty otherwise.
  std::vector<uint32_t> FOUND;
};

class Program {
 public:
  Program(platform::Terminal& terminal, platform::Clock& clock, std::string directory = ".");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  platform::Terminal& terminal;
  platform::Clock& clock;
  display::Screen screen;
  fields::Keyboard keyboard;
  fields::FieldEngine engine;
  Globals globals;

  // Where the recipe files live, and the file services the store uses (nullptr: the system's).
  std::string directory;
  keyed::FileServices* file_services = nullptr;

  // Ends the program with the given exit code: the stop window's quit key. The real program
  // restores the terminal, releases the files and exits; tests replace it with one that throws.
  std::function<void(int exit_code)> quit;
  // A line for standard error once the terminal is given back at the end (empty: none): what to
  // run when the files cannot be opened, which the stop window has no room to say.
  std::string exit_advice;

  // A procedure's local variables: one T per program, made at the first use and kept for the
  // whole run, so they hold their values from one call to the next.
  template <class T>
  T& locals() {
    auto& slot = locals_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

  // Destroys every procedure's locals (the open recipe file among them), as the end of the
  // run does; used on the ways out that do not return through the main program.
  void release_locals() { locals_.clear(); }

  // The procedure table (see procedures.hpp).
  std::vector<ProcEntry>& procedures() { return procedures_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> locals_;
  std::vector<ProcEntry> procedures_;
};

// Closes, when it goes out of scope, every window opened on the screen since it was made, top
// one first, whether the field engine opened it (a screen definition) or the procedure opened it
// on the Screen directly: a procedure's screens do not outlive it, whatever the path out.
class ProcedureFrame {
 public:
  explicit ProcedureFrame(Program& program) : program_(program), depth_(program.screen.depth()) {}
  ~ProcedureFrame() { program_.engine.close_to(depth_); }
  ProcedureFrame(const ProcedureFrame&) = delete;
  ProcedureFrame& operator=(const ProcedureFrame&) = delete;

 private:
  Program& program_;
  int depth_;
};

}  // namespace tav::app
