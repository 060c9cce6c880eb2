#include "print/recipe_printout.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "files/recipes.hpp"
#include "print/printer_status.hpp"
#include "print/recipe_blocks.hpp"
#include "print/report_writer.hpp"
#include "runtime/fields/keyboard.hpp"
#include "runtime/fields/screen_def.hpp"
#include "runtime/platform/keys.hpp"
#include "runtime/text/fixed_text.hpp"
#include "schema/recipe_layout.hpp"

namespace tav::print {
namespace {

constexpr std::string_view kCheckPrinter = "Please check printer status";

// The status window: row 25, all 80 columns in bright white on blue with the blink bit, the
// text from column 26 in the same attribute.
constexpr fields::Item kStatusItems[] = {
    {.kind = fields::Kind::kText,
     .row = 1,
     .col = 26,
     .text = "Generating report...Please Wait",
     .attr = 0x9F},
};
constexpr fields::ScreenDef kStatusWindow{
    {app::kBottomRow, app::kFirstColumn, 1, 80}, 0x9F, kStatusItems};

// How the program waits for its printer. While a port waits, the keyboard is answered: F5
// cancels the rest of the printout, other keys are dropped as the key check drops them, Ctrl-Break
// opens the stop window and a signal ends the program. A printer that has taken nothing for the
// stall time, or that failed, is named on the error line with its beep: F5 there gives up, any
// other key retries from where output stopped.
class KeyboardWait : public PrinterWait {
 public:
  explicit KeyboardWait(app::Program& p) : p_(p) {}

  bool keep_waiting() override {
    fields::Keyboard& k = p_.keyboard;
    while (k.key_waiting() != 0) {  // reads the terminal: keys, Ctrl-C and signals
      if (k.take_waiting_key() == keys::kF5) {
        cancelled_ = true;
        return false;
      }
    }
    k.poll_break();
    return true;
  }

  bool retry(const IoResult&) override {
    p_.keyboard.beep();
    app::call(p_, "ERRORLINE", {std::string(kCheckPrinter)});
    p_.keyboard.poll_break();
    if (p_.keyboard.last_key() != keys::kF5) return true;
    cancelled_ = true;
    return false;
  }

  // Whether the user cancelled since reset().
  bool cancelled() const { return cancelled_; }
  void reset() { cancelled_ = false; }

 private:
  app::Program& p_;
  bool cancelled_ = false;
};

// The program's printer: the one lent by set_printer, or the configured one, made once; and the
// one way the program waits for it.
struct PrinterLocals {
  PrinterPort* lent = nullptr;
  std::unique_ptr<PrinterPort> configured;
  std::unique_ptr<KeyboardWait> wait;
};

KeyboardWait& printer_wait(app::Program& program) {
  auto& l = program.locals<PrinterLocals>();
  if (!l.wait) l.wait = std::make_unique<KeyboardWait>(program);
  return *l.wait;
}

// PRN_TAV's local variables (they keep their values from one call to the next, as every
// procedure's do; each run sets them before it reads them).
struct PrintoutLocals {
  bool end = false;                           // the file has no further record
  text::Text<schema::kName.width> page_name;  // the name of the recipe whose page is being printed
  uint32_t record = 0;                        // the record number of the recipe being printed
  int last_line = 1;  // the last instruction line to print (the last one not blank)
  int line = 0;       // the instruction line being printed
};

std::string_view view(std::span<const char> field) {
  return std::string_view(field.data(), field.size());
}

// Whether an instruction line holds only blanks, compared with a line of blanks at once: the
// printout asks it of up to nine lines of every recipe, mostly blank ones.
bool blank_line(std::span<const char> line) {
  static const std::string blanks(schema::kLineWidth, ' ');
  if (line.size() != blanks.size()) return text::is_blank(view(line));
  return std::memcmp(line.data(), blanks.data(), blanks.size()) == 0;
}

long PRINTSTAT(app::Program& p, const app::Params& params) {
  auto number = static_cast<int16_t>(params.number(0));
  if (number != 1) return kTimeOut;
  return program_printer(p).status();
}

// One run of the printout: the blocks bound to the recipe file's buffers, the two reports over
// one printout of the program's printer, and what it prints in order.
class Printout {
 public:
  explicit Printout(app::Program& p)
      : p_(p),
        l_(p.locals<PrintoutLocals>()),
        recipes_(files::recipes(p)),
        file_(recipes_.file()),
        blocks_(sources()),
        printout_(program_printer(p)),
        reset_report_(printout_, kResetReportPageLength),
        recipe_report_(printout_, kRecipeReportPageLength, &blocks_.page_header,
                       &blocks_.page_footer, &p.globals.PAGE_NO) {}

  // The printout itself, once the printer is ready: the status window, the reset report's CR,
  // then each recipe of the name key on its own page, and the last footer. The printout does not
  // examine the codes of its reads and moves (keyed::ignore_code): it ends by at_end alone, and
  // a read that failed leaves the buffers as they were.
  void run() {
    keyed::BulkReads bulk(recipes_.services());  // every recipe, in name order
    file_.clear_record();
    open_status_window(p_);

    reset_report_.print(blocks_.printer_reset);
    reset_report_.close();

    keyed::ignore_code(file_.set_position(data::kByName));
    read_ahead();
    recipe_report_.open();
    if (!name_box()) return;

    while (true) {
      p_.keyboard.poll_break();
      if (l_.end) break;
      l_.record = file_.record_pointer();
      recipe_report_.print(blocks_.recipe_detail);
      if (!key_check()) return;

      l_.last_line = 1;
      for (int i = 10; i >= 2; --i) {
        p_.keyboard.poll_break();
        if (!blank_line(recipes_.line(i))) {
          l_.last_line = i;
          break;
        }
      }
      for (l_.line = 2; l_.line <= l_.last_line; ++l_.line) {
        p_.keyboard.poll_break();
        blocks_.instruction_line.assign(kLine, view(recipes_.line(l_.line)));
        recipe_report_.print(blocks_.instruction_line);
        if (!key_check()) return;
      }
      if (!key_check()) return;  // once more after the last instruction line
      recipe_report_.print(blocks_.recipe_end);

      read_ahead();
      p_.keyboard.poll_break();
      if (!l_.end) {
        if (!page_change()) return;
        // The record read ahead is another recipe: names are unique in the name key, so it
        // never has the remembered page's name and always gets a page of its own.
        if (!name_box()) return;
      }
    }

    if (!page_change()) return;
    recipe_report_.print(blocks_.report_end);
    if (!key_check()) return;
    recipe_report_.close();
    printout_.finish();
    p_.engine.close_screen();
  }

 private:
  RecipeSources sources() {
    RecipeSources s;
    data::RecipeFile& r = recipes_;
    s.bake_time = [&r] { return view(r.bake_time()); };
    s.bake_temp = [&r] { return view(r.bake_temp()); };
    s.servings = [&r] { return view(r.servings()); };
    for (int k = 1; k <= 14; ++k) s.ingredient[k - 1] = [&r, k] { return view(r.ingredient(k)); };
    s.instruction_line_1 = [&r] { return view(r.line(1)); };
    app::Globals& g = p_.globals;
    s.page_no = [&g] { return static_cast<long>(g.PAGE_NO); };
    return s;
  }

  // The end flag from the end-of-file test, else the next record in name order.
  void read_ahead() {
    p_.keyboard.poll_break();
    if (file_.at_end())
      l_.end = true;
    else
      keyed::ignore_code(file_.next_record());
  }

  // A new page's name box: the centred name, then the key check. False when F5 ended the
  // printout.
  bool name_box() {
    blocks_.name_box.assign(kName, text::centre(view(recipes_.name()), schema::kName.width));
    recipe_report_.print(blocks_.name_box);
    if (!key_check()) return false;
    l_.page_name = view(recipes_.name());
    return true;
  }

  // Between recipes and at the finish: the recipe just printed read again, the gap, the page
  // ejected when another recipe follows, and the record read ahead made current again.
  bool page_change() {
    keyed::ignore_code(file_.get_record(l_.record));
    recipe_report_.print(blocks_.recipe_gap);
    if (!key_check()) return false;
    p_.keyboard.poll_break();
    if (!l_.end) {
      recipe_report_.print(blocks_.page_footer);
      recipe_report_.print(blocks_.page_header);
    }
    keyed::ignore_code(file_.skip_records(-1));
    keyed::ignore_code(file_.next_record());
    return true;
  }

  // Reads every waiting key; F5 closes the recipe report (its footer ejects the sheet) and ends
  // the printout: false. Other keys are discarded. A printout whose rest was cancelled while the
  // printer was waited for (F5, or F5 at the error line) ends at once, with nothing more written.
  bool key_check() {
    if (printout_.cut()) {
      printout_.finish();
      return false;
    }
    while (true) {
      p_.keyboard.poll_break();
      if (p_.keyboard.key_waiting() == 0) return true;
      if (p_.keyboard.take_waiting_key() == keys::kF5) {
        recipe_report_.close();
        printout_.finish();
        return false;
      }
    }
  }

  app::Program& p_;
  PrintoutLocals& l_;
  data::RecipeFile& recipes_;
  keyed::KeyedFile& file_;
  RecipeBlocks blocks_;
  PrintoutPort printout_;
  Report reset_report_;
  Report recipe_report_;
};

long PRN_TAV(app::Program& p, const app::Params&) {
  p.locals<PrintoutLocals>().end = false;
  if (wait_until_printer_ready(p)) Printout(p).run();
  return 0;
}

}  // namespace

bool wait_until_printer_ready(app::Program& p) {
  KeyboardWait& wait = printer_wait(p);
  wait.reset();
  while (true) {
    p.keyboard.poll_break();
    long status = app::call(p, "PRINTSTAT", {1L});
    if (wait.cancelled()) return false;  // F5 while the spooler was asked
    if (status == kReady) return true;
    p.keyboard.beep();
    app::call(p, "ERRORLINE", {std::string(kCheckPrinter)});
    p.keyboard.poll_break();
    if (p.keyboard.last_key() == keys::kF5) return false;
  }
}

void open_status_window(app::Program& p) {
  p.engine.open_screen(kStatusWindow, {});
  p.screen.flush();  // no key is waited for while printing: show the window now
}

void set_printer(app::Program& program, PrinterPort* port) {
  program.locals<PrinterLocals>().lent = port;
}

PrinterPort& program_printer(app::Program& program) {
  auto& l = program.locals<PrinterLocals>();
  if (l.lent == nullptr && !l.configured) l.configured = configured_printer();
  PrinterPort& port = l.lent != nullptr ? *l.lent : *l.configured;
  port.set_wait(&printer_wait(program));
  return port;
}

void register_printout(app::Program& program) {
  app::register_procedure(program, {"PRN_TAV", app::ProcKind::kProcedure, {}, &PRN_TAV});
  app::register_procedure(
      program,
      {"PRINTSTAT", app::ProcKind::kMachineRoutine, {{app::Param::Type::kNumber, 0}}, &PRINTSTAT});
}

}  // namespace tav::print
