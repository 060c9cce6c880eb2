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
//
// "Entered" means edited (or completed by complete_rest) since open_screen; select_field alone
// enters nothing. A backward move that reaches a placeholder completes it at once, with
// last_key still the backward key: that is how Esc leaves a menu or a form through field 1.
//
// The keys of each kind (beyond the rules):
//  - Entry: shown in `attr`, in `edit_attr` while edited, cursor on the edit position (from
//    column 1). Typing overwrites; a character past the last cell beeps and is not stored.
//    Enter, Down and Tab complete; Up and Shift-Tab drop the changes and move back; Left, Right,
//    Home, End move (End in a full field to the last cell, as Right); Backspace removes the
//    character before the cursor, Del the one under it (the rest shifts left); Ins does nothing
//    (overwrite only); other keys beep. On completion the text is stored left-justified: leading
//    blanks are removed and blanks added at the end, and the field shows what was stored.
//    With `replace_on_type`, a character typed before any other key (or right after Esc has
//    restored the old contents) first blanks the whole field, so a filled-in value is replaced
//    rather than overwritten from the left; any other key first edits the value as usual.
//  - Menu: the current choice in its `highlight_attr` while a key is awaited. Up/Left and
//    Down/Right move with wrap-around; Enter takes the highlighted choice; a selection letter
//    (either case) takes its choice at once; Esc moves back; other keys beep. Taking a choice
//    stores its text in the variable; on entry the choice whose text the variable holds is
//    highlighted (choice 1 when none).
//  - Pause: shows its prompt (`text`, in `attr`) when reached; Esc and Up move back; any other
//    key completes it.
//  - Text area: `rows` lines of `cols`, no wrap: typing overwrites and past a line's end goes on
//    at column 1 of the next, past the last cell it beeps; Enter goes to column 1 of the next
//    line; on the last line Enter or Down at column 1 completes (forward), Enter elsewhere goes
//    to column 1, Down elsewhere beeps and goes to column 1; Up on the first line beeps; Up and
//    Down keep the column; Left, Right, Home, End stay within the line; Backspace and Del shift
//    the rest of that line only; Ins does nothing; Esc restores the text as on entering, or when
//    unchanged moves back; other keys (Tab too) beep. Stored as it stands.
//  - List: a column of `rows` entries of 1 x `cols`; empty entries (all blanks on the screen)
//    are skipped. Starts on the row variable's entry (1 if out of range; the first non-empty one
//    if empty; completes at once without a key if all are empty). The current entry is painted
//    in `edit_attr` while a key is awaited and gets its colours back after. Down/Up move (and
//    complete past the last/first entry); Tab/Right move down and complete past the last;
//    Shift-Tab/Left move up and past the first go back to `back_field`; Home/End; Esc goes back
//    to `back_field` leaving the row variable alone; Enter, Backspace, PgUp, PgDn, Ins, Del,
//    Ctrl-PgUp, Ctrl-PgDn, stop keys and characters complete; other keys beep. Completing sets
//    the row variable to the current entry.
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
  FieldEngine(display::Screen& screen, Keyboard& keyboard);
  ~FieldEngine();
  FieldEngine(const FieldEngine&) = delete;
  FieldEngine& operator=(const FieldEngine&) = delete;

  // Saves the cells under the definition's window (and its shadow, if it has one), paints the
  // items in table order, binds the variables and shows them; the new screen is the top one.
  // Next field 1; last_key 0. The definition's items and choices and the bound variables must
  // outlive the screen. An input field edits what it shows: after changing a field's variable,
  // show_fields puts the new value on the screen. A `var` with no binding reads as blanks.
  void open_screen(const ScreenDef& def, std::vector<Binding> bindings);
  // Restores what the top screen covered; its fields are gone. Nothing when none is open.
  // Windows opened on the Screen directly above it are closed first, top one first.
  void close_screen();
  // Closes every window above the first `window_depth` of the Screen's stack, top one first:
  // the engine's screens with their fields, and windows opened on the Screen directly. This is
  // how a procedure frame closes whatever its procedure opened.
  void close_to(int window_depth);
  // Number of the engine's screens open.
  int depth() const;

  // Edits from the next field; returns (and reports) once one field is completed.
  int accept_field();
  int completed_field() const;
  int next_field() const;
  // Next field n (absolute; accept_field clamps it to 1..last); select_relative(k) is
  // "current + k", the current field being the one last completed (next_field before any).
  // Selecting the field just completed or an earlier one ends a running complete_rest, so a
  // procedure that refuses a value (select_field of the same field) gets the user back into it
  // instead of completing it again and again.
  void select_field(int n);
  void select_relative(int k);
  // From now on the fields complete as if by Enter without reading keys, up to the last field
  // (a required blank field beeps, stops it and is edited normally); last_key 0. Each field
  // completes with what it shows: an entry stores it left-justified, a text area stores it, a
  // menu takes its highlighted choice, a list its start entry, a pause just completes.
  void complete_rest();
  // 1-based choice of the last completed menu field; 0 if none (a stop key completed it).
  int menu_choice() const;

  // Variables to screen (every field, string and display item); screen to variables (every
  // entry, menu and text area field of the top screen: entries left-justified, a menu the text
  // of its highlighted choice). Nothing when no screen is open.
  void show_fields();
  void store_fields();
  // Shows the one string or display item bound to `var`, at once.
  void show_var(int var);

  // The top screen's definition and bindings, for procedures that paint their own rows (the
  // list's entries) inside a field.
  const ScreenDef* top() const;

  Keyboard& keyboard() { return keyboard_; }
  display::Screen& screen() { return screen_; }

 private:
  struct Open;  // one open screen's state
  display::Screen& screen_;
  Keyboard& keyboard_;
  std::vector<std::unique_ptr<Open>> open_;
};

}  // namespace tav::fields
