// Descriptors 0, 1 and 2 as every later open expects them. A program started with one of them
// closed (a cron job, a launcher, `>&-`) would otherwise have its next open(2) land there: the
// collection's data file would become "standard output" and an export would write over it.
#pragma once

namespace tav::platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (input for 0, output for 1
// and 2). Call first thing in main, before any file is opened. False when one stays closed
// (/dev/null cannot be opened): the caller must then not go on to open the collection.
bool ensure_standard_descriptors();

}  // namespace tav::platform
