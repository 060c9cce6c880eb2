// `tavorin recover`: the repair of a collection whose journal cannot be trusted to replay
// ("INVALID JOURNAL FILE" at start-up).
#pragma once

namespace tav::interchange {

// Runs `tavorin recover [-h | --help]` (argv[1] is "recover") on the collection in the current
// directory. Exit status: 0 repaired with every journal entry proved, 1 repaired but some
// entries could not be proved (named) or records are damaged (named), 2 usage error, 3 the store
// failed (the collection in use, or a file that is not the collection's).
int run_recover(int argc, char** argv);

}  // namespace tav::interchange
