/*
 * Turns the program's arguments into one run of a subcommand and its exit status. Import and
 * export are carried out here, while the other names recognised go to handlers declared elsewhere.
 * Both read their whole command line before touching an input file or the collection, then pass
 * the work to import_recipes or export_recipes and close the collection before the final report is
 * printed. The Report they get back carries the messages, counts and error codes from which the
 * summary and the exit status are made. Messages go to standard error, leaving standard output to
 * help texts and exported recipes.
 */
#include "interchange/command.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "data/recipe_file.hpp"
#include "interchange/collection.hpp"
#include "interchange/command_line.hpp"
#include "interchange/export_output.hpp"
#include "interchange/recover_command.hpp"
#include "interchange/search_command.hpp"
#include "interchange/sources.hpp"
#include "interchange/store_commands.hpp"

namespace tav::interchange {
namespace {

// The statuses listed must agree with ExitStatus and with the order in which exit_status picks
// among them.
const char kImportHelp[] =
    "Usage: tavorin import [OPTION]... FILE...\n"
    "Adds the recipes of each FILE (- for standard input; a directory: every file\n"
    "in it and below it, in name order) to the collection in the current directory,\n"
    "all in one commit; the collection is made when there is none and something is\n"
    "imported.\n"
    "The format is told from the content: MealMaster, schema.org Recipe JSON-LD,\n"
    "saved web pages (HTML), MasterCook MX2 and MXP, RecipeML, Paprika (one\n"
    "recipe or an archive of them), Nextcloud Cookbook folders, zip archives of\n"
    "these, and Cooklang. A recipe whose name the collection, or the import before\n"
    "it, has already is skipped, unless:\n"
    "  --rename   it is added as \"NAME (2)\", \"NAME (3)\"...\n"
    "  --replace  it replaces the recipe of that name\n"
    "A MealMaster or JSON file is read in the encoding its bytes show (UTF-8,\n"
    "Windows-1252, code page 437), or in the one given:\n"
    "  --encoding=utf-8|cp1252|latin1|cp437\n"
    "A file that cannot be parsed adds nothing, unless:\n"
    "  --keep-going  a MealMaster recipe without its end line, or a JSON array\n"
    "                element that does not parse, is skipped and the rest read\n"
    "It refuses to run while Tavorin has the collection open (FILE ALREADY OPEN).\n"
    "\n"
    "Each problem is one line on standard error, then a tally by kind and a\n"
    "summary line. Exit status:\n"
    "  0  every recipe imported as it stands\n"
    "  1  some recipes skipped (a name taken, or none) or shortened to fit\n"
    "  2  a usage error; nothing was done\n"
    "  3  the store failed (the collection in use, damaged or not writable)\n"
    "  4  a FILE could not be read or parsed: nothing of it imported, the rest was\n"
    "Of several, the first of 3, 4 and 1 that applies.\n";

const char kExportHelp[] =
    "Usage: tavorin export --format=mealmaster|json [--salvage] [FILE | -]\n"
    "Writes every recipe of the collection in the current directory, in name order\n"
    "and in UTF-8, to FILE, or to standard output without one (or with -):\n"
    "  --format=mealmaster  MealMaster text\n"
    "  --format=json        schema.org Recipe JSON-LD, an array of Recipe objects\n"
    "A FILE is written beside itself and takes its name only once complete, so an\n"
    "existing FILE is never left half overwritten. It refuses to run while Tavorin\n"
    "has the collection open (FILE ALREADY OPEN).\n"
    "A damaged record is named (its number, its name as it still reads) and left\n"
    "out; with --salvage what can still be read of it is written after the others,\n"
    "its name marked \"(salvaged from record N)\".\n"
    "\n"
    "Messages and a summary line go to standard error. Exit status:\n"
    "  0  every recipe exported, each reading back as it is stored\n"
    "  1  some recipes left out (a blank name, damaged) or not reading back exactly\n"
    "  2  a usage error; nothing was done\n"
    "  3  the store failed, or the output could not be written: the summary says\n"
    "     how far it got and why\n";

// The subcommands' part of the program's --help.
const char kSubcommands[] =
    "\n"
    "Subcommands (each with -h for its own help):\n"
    "  tavorin import [--rename | --replace] [--keep-going] [--encoding=ENC] FILE...\n"
    "  tavorin export --format=mealmaster|json [--salvage] [FILE | -]\n"
    "  tavorin recover   repairs a collection whose journal is damaged\n"
    "  tavorin recover --discard RECORD   gives up a damaged record, its bytes kept\n";

// The exit statuses, last in the program's --help.
const char kExitStatuses[] =
    "\n"
    "Exit status:\n"
    "  0   done; for the program, every orderly end\n"
    "  1   the program: the terminal cannot be used; import, export: some recipes\n"
    "      skipped, shortened or not reading back exactly; show, print, shopping:\n"
    "      a NAME not found; recover: repaired, an entry or a record named, or\n"
    "      RECORD not damaged; search, shopping --search: no recipe matches;\n"
    "      check: problems found; backup: DIR refused, or the copy does not\n"
    "      check; undelete: no such deleted recipe, or its name taken\n"
    "  2   a usage error\n"
    "  3   a store error, or output that could not be written; check: it could\n"
    "      not run (no collection, in use, a read failed)\n"
    "  4   import: a FILE could not be read or parsed; print, shopping: the\n"
    "      printer not ready or failed\n"
    "  70  the program: a fault of its own (a procedure missing)\n";

// Every message, the tally by kind when there is one, then the summary.
void report(const Report& rep, const std::string& summary) {
  for (const std::string& m : rep.messages) say(m);
  if (!rep.kinds.empty()) say("by kind: " + rep.kinds.text());
  say(summary);
}

// Arguments are taken strictly in order, so the first one that settles the matter wins: "-h
// --bogus" prints the help, "--bogus -h" is a usage error.
int run_import(int argc, char** argv) {
  Duplicates mode = Duplicates::kSkip;
  ReadOptions read;
  std::vector<std::string> names;
  Arguments args(argc, argv);
  std::string_view a;
  while (args.next(a)) {
    if (args.help()) {
      return print_out(kImportHelp);
    } else if (args.option() && (a == "--rename" || a == "--replace")) {
      Duplicates m = a == "--rename" ? Duplicates::kRename : Duplicates::kReplace;
      // Only a change from one mode to the other is an error; "--rename --rename" passes, since
      // the mode is then already the one asked for.
      if (mode != Duplicates::kSkip && mode != m)
        return usage_error("import: --rename and --replace exclude each other");
      mode = m;
    } else if (args.option() && a == "--keep-going") {
      read.keep_going = true;
    } else if (args.option() && a.substr(0, 11) == "--encoding=") {
      // The prefix "--encoding=" is 11 characters long, so substr(11) is the encoding's name; with
      // nothing after the sign it is an empty name.
      read.encoding = encoding_named(a.substr(11));
      if (!read.encoding)
        return usage_error("import: unknown encoding '" + std::string(a.substr(11)) +
                           "' (utf-8, cp1252, latin1 or cp437)");
    } else if (args.option()) {
      return usage_error("import: unknown option '" + std::string(a) + "'");
    } else {
      names.emplace_back(a);
    }
  }
  if (names.empty()) return usage_error("import: no FILE given");

  std::vector<InputFile> files;
  // Counts the files refused before the import starts. import_recipes returns a Report of its own,
  // so this count is added to that one afterwards.
  Report unreadable;
  // Standard input can be consumed only once: a second "-" is refused as read twice and counted as
  // an unreadable file, while the first keeps its content.
  bool stdin_used = false;
  for (const std::string& n : names) {
    InputFile in{n, {}};
    struct stat st;
    // stat follows symbolic links, so a link to a directory is walked like the directory itself. A
    // name that stat cannot find falls through to open below, where the failure is said and
    // counted.
    if (n != "-" && stat(n.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      DirectoryFiles under = files_under(n);
      // Files passed over are only mentioned. Those left out also count as refused, which brings
      // the exit status to 4 unless the store fails.
      for (const std::string& m : under.passed_over) say(m);
      for (const std::string& m : under.left_out) say(m);
      unreadable.refused += under.left_out.size();
      for (InputFile& f : under.files) files.push_back(std::move(f));
      continue;
    }
    // Each file is opened (mapped, or standard input copied aside) now, and read when its turn
    // comes.
    auto text = std::make_shared<InputText>();
    bool ok;
    if (n == "-") {
      ok = !stdin_used && text->open(stdin);
      if (!ok) say("-: standard input cannot be read" + std::string(stdin_used ? " twice" : ""));
      stdin_used = true;
    } else {
      ok = text->open(n);
      if (!ok) say(n + ": cannot be read: " + std::strerror(errno));
    }
    in.text = std::move(text);
    // A file that did not open is counted and dropped, and the loop goes on, so the remaining
    // files are still imported.
    if (ok)
      files.push_back(std::move(in));
    else
      unreadable.refuse(kUnreadableFile);
  }

  data::RecipeFile rf(".");
  // Without a collection the import makes one, once it has a recipe to store.
  struct stat st;
  // lstat looks at the entry itself, so a TAVORIN.DAT that is a dangling link still counts as a
  // collection to open, and the import stops if that fails. With no entry, rf stays closed and
  // import_recipes makes the collection when needed.
  if (lstat("TAVORIN.DAT", &st) == 0 && !open_collection(rf)) return kExitFailed;
  Report rep = import_recipes(rf, files, mode, read);
  // This has to come before close_after_import, which derives the status from `rep`. With one
  // missing file and five good recipes, refused goes from 0 to 1 and the status is 4 instead of 0.
  rep.refused += unreadable.refused;
  rep.kinds.add(kUnreadableFile, unreadable.refused);
  // Closing comes before the report because a failed close adds its own message and store error to
  // `rep`.
  const int status = close_after_import(rf, rep);
  std::string summary = "imported " + std::to_string(rep.done) + ", skipped " +
                        std::to_string(rep.skipped) + ", shortened " +
                        std::to_string(rep.shortened);
  if (rep.refused)
    summary +=
        ", " + std::to_string(rep.refused) + (rep.refused == 1 ? " file" : " files") + " refused";
  for (const std::string& e : rep.encodings) summary += "; " + e;
  report(rep, summary);
  return status;
}

// The end of an export that stopped: its messages, then how far it got, why it stopped and what
// is left of the output (an uncommitted FILE is removed when `out` goes).
int export_failed(data::RecipeFile& rf, const Report& rep, const ExportOutput& out) {
  // Worded before the close, while the store's status is still the failure's.
  const std::string why = rep.output_error ? out.name() + ": " + std::strerror(rep.output_error)
                                           : data::store_failure(rep.store_error);
  // The total is taken from the name index when the output failed, and from the file's record
  // count when the store did. Either way it must be asked before the file is closed.
  const size_t all =
      rep.output_error ? rf.file().index_entries(data::kByName).size() : rf.file().record_count();
  keyed::ignore_code(rf.file().close_file());  // an export wrote nothing to the store
  for (const std::string& m : rep.messages) say(m);
  // Reads, for example, "export failed after 3 of 10 recipes: out.json: No space left on device;
  // no file was made". When only the commit failed, `done` already holds the full count of recipes
  // written.
  say("export failed after " + std::to_string(rep.done) + " of " + std::to_string(all) +
      " recipes: " + why + "; " +
      (out.in_place()   ? "what was written is incomplete"
       : out.replaces() ? out.name() + " is as it was"
                        : "no file was made"));
  return kExitFailed;
}

// A repeated --format overrides the one before it, and the value is checked only after the loop,
// so a missing format and an unknown one end in the same message.
int run_export(int argc, char** argv) {
  std::string format, target;
  bool salvage = false;
  Arguments args(argc, argv);
  std::string_view a;
  while (args.next(a)) {
    if (args.help()) return print_out(kExportHelp);
    if (args.option() && a == "--salvage") {
      salvage = true;
    } else if (args.option() && a.substr(0, 9) == "--format=") {
      format = a.substr(9);
    } else if (args.option() && a == "--format") {
      // value() overwrites `a` with the following argument, whatever it is: "--format --salvage"
      // makes the format "--salvage", which the check after the loop turns down.
      if (!args.value(a)) return usage_error("export: --format takes mealmaster or json");
      format = a;
    } else if (args.option()) {
      return usage_error("export: unknown option '" + std::string(a) + "'");
    } else if (target.empty()) {
      target = a;
    } else {
      return usage_error("export: one FILE at most");
    }
  }
  if (format != "mealmaster" && format != "json")
    return usage_error("export: --format=mealmaster or --format=json is needed");

  data::RecipeFile rf(".");
  // The collection is opened before the output, so a collection that is in use or damaged leaves
  // FILE untouched.
  if (!open_collection(rf)) return kExitFailed;
  ExportOutput out;
  if (!out.open(target)) {
    keyed::ignore_code(rf.file().close_file());  // nothing was read or written
    // The reason is asked of `out` rather than of errno, which closing the store may have changed.
    say(target + ": cannot be written: " + std::strerror(out.error()));
    return kExitFailed;
  }
  Report rep = export_recipes(rf, format == "json" ? Format::kJson : Format::kMealMaster,
                              out.stream(), salvage);
  // The output is committed only when neither side failed, so a partial export does not take
  // FILE's name. A failed commit becomes an output error and ends in export_failed like a failed
  // write.
  if (!rep.output_error && !rep.store_error && !out.commit()) rep.output_error = out.error();
  if (rep.output_error || rep.store_error) return export_failed(rf, rep, out);
  keyed::ignore_code(rf.file().close_file());
  std::string summary =
      "exported " + std::to_string(rep.done) + ", skipped " + std::to_string(rep.skipped);
  if (rep.shortened) summary += ", not exact " + std::to_string(rep.shortened);
  report(rep, summary);
  // Failures have returned by now and an export has no input files to refuse, so the status here
  // is either 0 or 1.
  return exit_status(false, false, rep.skipped || rep.shortened);
}

}  // namespace

// The handlers get argv whole: Arguments starts at index 1, the subcommand's name, and its first
// step lands on argv[2]. kNotASubcommand is negative, so it cannot be mistaken for one of the exit
// statuses.
int run_subcommand(int argc, char** argv) {
  if (argc < 2) return kNotASubcommand;
  std::string_view cmd = argv[1];
  if (cmd == "import") return run_import(argc, argv);
  if (cmd == "export") return run_export(argc, argv);
  if (cmd == "recover") return run_recover(argc, argv);
  if (cmd == "search") return run_search(argc, argv);
  if (cmd == "check") return run_check(argc, argv);
  if (cmd == "deleted") return run_deleted(argc, argv);
  if (cmd == "undelete") return run_undelete(argc, argv);
  if (cmd == "backup") return run_backup(argc, argv);
  return kNotASubcommand;
}

// The text is put together on the first call and kept in a static, so the reference stays valid
// for later use. The two spaces before each synopsis line it up with the entries of kSubcommands.
const std::string& subcommand_usage() {
  static const std::string text =
      std::string(kSubcommands) + "  " + search_synopsis() + "  " + kStoreSynopses;
  return text;
}

const std::string& exit_status_usage() {
  static const std::string text = kExitStatuses;
  return text;
}

}  // namespace tav::interchange
