// The recipe printout PRN_TAV and the printer status routine PRINTSTAT, as entries of the
// procedure table.
//
// PRN_TAV (no parameters, no result) prints every recipe of the recipe file in name order, one
// page each, on the program's printer: it first waits until PRINTSTAT answers 144 (beep and
// ERRORLINE "Please check printer status" otherwise; F5 at that message returns with nothing
// printed), shows the one-line status window "Generating report...Please Wait" on row 25, and
// then writes the reset report's single CR and the recipe report's pages. A key waiting after
// a block is read: F5 closes the recipe report (footer and form feed) and returns at once; other
// keys are discarded. The whole printout, from the CR to the last form feed, is one printout on
// the port (for a spooler: one job), finished on every way out; when F5 cancels at the printer
// message nothing is written and no job is made.
//
// While the printer is waited for (a slow or stopped device, a spooler that is slow to answer)
// the keyboard is answered: F5 cancels the rest of the printout, Ctrl-Break opens the stop window.
// A printer that takes nothing for the stall time, or fails, is named with a beep on the error
// line "Please check printer status... Any key to continue": a key goes on from the byte where
// output stopped, F5 cancels the rest. The printer always receives a prefix of the printout.
//
// PRINTSTAT (machine routine, one number parameter: the printer number) answers the status byte
// of printer_status.hpp for the program's printer when the number is 1, and the time-out value
// for every other number (the program has one printer). It waits only for a spooler, at most
// CupsClient::kLookupMs, answering the keyboard meanwhile.
//
// The program's printer is the one TAVORIN_PRINTER names (configured_printer()), made at the
// first use and kept for the run, unless a port has been lent with set_printer(). Either way the
// program's own PrinterWait is set on it.
#pragma once

#include "app/program.hpp"
#include "print/printer_port.hpp"

namespace tav::print {

// Adds PRN_TAV and PRINTSTAT to the program's procedure table.
void register_printout(app::Program& program);

// The printer check every printout begins with: PRINTSTAT with 1 until it answers 144; each other
// answer beeps and shows the error line "Please check printer status". True when the printer is
// ready; false when the user gave up with F5 there (or while a spooler was asked), and nothing
// has been printed.
bool wait_until_printer_ready(app::Program& program);

// Shows the one-line status window "Generating report...Please Wait" on row 25 at once. The
// caller's procedure frame (or close_screen) removes it.
void open_status_window(app::Program& program);

// The printer the program's printouts and PRINTSTAT use from now on: port (lent, not owned; it
// must outlive its use), or with nullptr again the one TAVORIN_PRINTER names. Tests lend a
// port of their own here.
void set_printer(app::Program& program, PrinterPort* port);

// The program's printer as set_printer() or TAVORIN_PRINTER chose it.
PrinterPort& program_printer(app::Program& program);

}  // namespace tav::print
