// The one field engine that runs every screen definition: it opens and closes screens (the
// stack of windows), paints their items, and edits their input fields one at a time. Procedures
// are short loops around accept_field().
//
// Field rules:
//  1. Placeholders complete at once.
//  2. A backward move (Up in an entry or pause field; Esc on an unchanged field; Esc in a menu or
//     pause field) goes to the nearest earlier field already entered, skipping placeholders; with
//     none left, to field 1. A list field goes back to its `back_field` instead.
//  3. After the last field, accept_field edits the last field again.
//  4. Entry fields: Enter or Down complete; Up drops the changes; Esc first restores the old
//     contents; a required field left blank beeps and stays.
//  5. A stop key completes the field like Enter, but its new contents stay on the screen only,
//     not in its variable (store_fields puts them there).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "runtime/fields/keyboard.hpp"
#include "runtime/fields/screen_def.hpp"

namespace tav::fields {

// What an item's `var` refers to: a fixed-width text (entry, menu, text area, string, display)
// or a number (the list field's row variable).
struct Binding {
  std::span<char> text{};
  int* number = nullptr;
};

class FieldEngine {
 public:
  FieldEngine(screen::Screen& screen, Keyboard& keyboard);
  ~FieldEngine();
  FieldEngine(const FieldEngine&) = delete;
  FieldEngine& operator=(const FieldEngine&) = delete;

  // Saves the cells under the definition's window, paints it, binds the variables and shows
  // them; the new screen is the top one. Next field 1; last_key 0.
  void open_screen(const ScreenDef& def, std::vector<Binding> bindings);
  // Restores what the top screen covered; its fields are gone. Nothing when none is open.
  void close_screen();
  // Number of screens open (for procedure frames, which close what a procedure opened).
  int depth() const;

  // Edits from the next field; returns (and reports) once one field is completed.
  int accept_field();
  int completed_field() const;
  int next_field() const;
  // Next field n (absolute); select_relative(k) is "current + k".
  void select_field(int n);
  void select_relative(int k);
  // From now on the fields complete as if by Enter without reading keys, up to the last field
  // (a required blank field stops it and is edited normally); last_key 0.
  void complete_rest();
  // 1-based choice of the last completed menu field; 0 if none (a stop key completed it).
  int menu_choice() const;

  // Variables to screen (every field, string and display item); screen to variables (every
  // entry, menu and text area field of the top screen).
  void show_fields();
  void store_fields();
  // Shows the one string or display item bound to `var`, at once.
  void show_var(int var);

  // The top screen's definition and bindings, for procedures that paint their own rows (the
  // list's entries) inside a field.
  const ScreenDef* top() const;

  Keyboard& keyboard() { return keyboard_; }
  screen::Screen& screen() { return screen_; }

 private:
  struct Open;  // one open screen's state
  screen::Screen& screen_;
  Keyboard& keyboard_;
  std::vector<std::unique_ptr<Open>> open_;
};

}  // namespace tav::fields
