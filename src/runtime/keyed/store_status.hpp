// The store's failures as values: a Status (errors.hpp) carries the code, the file of the
// collection it concerns and a short detail from the part that met it; the public face turns it
// into the program-wide code and text (error_status, error_message).
#pragma once

#include <string>

#include "runtime/keyed/errors.hpp"
#include "runtime/keyed/fault_recorder.hpp"

namespace tav::keyed::detail {

// The status of a failure with `code`. An I/O fault that `faults` noted with that code names
// the file it was met in and what was being done there ("write page 12"). Otherwise, the file
// the code is about (the journal for 37, the memo file for 60 and 73, the first index for 38
// and 46), else the data file, with `detail`. `name` is the collection's (FileDescription::name).
Status status_for(const std::string& name, int code, std::string detail = {},
                  const FaultRecorder* faults = nullptr);

// The status of the I/O fault `fault`: its file by name ("TAVORIN.K02"), a directory as given.
Status status_of(const IoFault& fault);

}  // namespace tav::keyed::detail
