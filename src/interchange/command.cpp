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
#include "interchange/sources.hpp"
#include "interchange/store_commands.hpp"

namespace tav::interchange {
namespace {

const char kImportSynopsis[] = "tavorin import [--rename | --replace] FILE...\n";
const char kExportSynopsis[] = "tavorin export --format=mealmaster|json [FILE | -]\n";
const char kDetails[] =
    "\n"
    "Import and export work on the collection in the current directory and\n"
    "refuse to run while Tavorin has it open (FILE ALREADY OPEN).\n"
    "  import   adds the recipes of each FILE (- for standard input; a directory:\n"
    "           every file in it, in name order) in one commit. The format is told\n"
    "           from the content: MealMaster, schema.org Recipe JSON-LD, saved web\n"
    "           pages (HTML), MasterCook MX2 and MXP, RecipeML, Paprika (single\n"
    "           recipes and exports), Nextcloud Cookbook folders, zip archives of\n"
    "           these, and Cooklang. A name already in the collection or earlier\n"
    "           in the import is skipped; --rename adds \" (2)\", \" (3)\"... to it,\n"
    "           --replace replaces the old recipe. A file that cannot be parsed\n"
    "           adds nothing.\n"
    "  export   writes every recipe in name order to FILE or standard output.\n"
    "Messages and a summary line go to standard error. Exit status: 0 done,\n"
    "1 some recipes skipped or shortened, 2 usage error, 3 store or output error.\n";

int usage_error(const std::string& what) {
  std::fprintf(stderr, "tavorin: %s\nUsage: %s       %s", what.c_str(), kImportSynopsis,
               kExportSynopsis);
  return 2;
}

void say(const std::string& line) {
  std::fprintf(stderr, "tavorin: %s\n", line.c_str());
}

// Opens the collection in the current directory: created when missing (for an import), its
// name index rebuilt when that file is missing. False, with the message given, when it cannot.
bool open_collection(data::RecipeFile& rf, bool create) {
  return data::open_for_command(rf, create, say);
}

int finish(const Report& rep, const std::string& summary) {
  for (const std::string& m : rep.messages) say(m);
  say(summary);
  if (rep.store_error) return 3;
  return rep.skipped || rep.shortened ? 1 : 0;
}

int run_import(int argc, char** argv) {
  Duplicates mode = Duplicates::kSkip;
  std::vector<std::string> names;
  bool options = true;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "--help") {
      std::printf("Usage: %s%s", kImportSynopsis, kDetails);
      return 0;
    } else if (options && (a == "--rename" || a == "--replace")) {
      Duplicates m = a == "--rename" ? Duplicates::kRename : Duplicates::kReplace;
      if (mode != Duplicates::kSkip && mode != m)
        return usage_error("--rename and --replace exclude each other");
      mode = m;
    } else if (options && a.size() > 1 && a[0] == '-') {
      return usage_error("import: unknown option '" + std::string(a) + "'");
    } else {
      names.emplace_back(a);
    }
  }
  if (names.empty()) return usage_error("import: no FILE given");

  data::RecipeFile rf(".");
  if (!open_collection(rf, true)) return 3;
  std::vector<InputFile> files;
  Report unreadable;
  bool stdin_used = false;
  for (const std::string& n : names) {
    InputFile in{n, {}};
    struct stat st;
    if (n != "-" && stat(n.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      DirectoryFiles under = files_under(n);
      for (const std::string& m : under.passed_over) say(m);
      for (const std::string& m : under.left_out) say(m);
      unreadable.skipped += under.left_out.size();
      for (InputFile& f : under.files) files.push_back(std::move(f));
      continue;
    }
    bool ok;
    if (n == "-") {
      ok = !stdin_used && read_all(stdin, in.bytes);
      stdin_used = true;
    } else {
      std::FILE* f = std::fopen(n.c_str(), "rb");
      ok = f && read_all(f, in.bytes);
      if (!ok) say(n + ": cannot be read: " + std::strerror(errno));
      if (f) std::fclose(f);
    }
    if (ok)
      files.push_back(std::move(in));
    else
      ++unreadable.skipped;
  }
  Report rep = import_recipes(rf, files, mode);
  // Each stored recipe was made durable by its commit; a checkpoint that fails at the close is
  // redone from the journal by the next open.
  keyed::ignore_code(rf.file().close_file());
  rep.skipped += unreadable.skipped;
  return finish(rep, "imported " + std::to_string(rep.done) + ", skipped " +
                         std::to_string(rep.skipped) + ", shortened " +
                         std::to_string(rep.shortened));
}

int run_export(int argc, char** argv) {
  std::string format, target;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help") {
      std::printf("Usage: %s%s", kExportSynopsis, kDetails);
      return 0;
    }
    if (a.substr(0, 9) == "--format=") {
      format = a.substr(9);
    } else if (a == "--format" && i + 1 < argc) {
      format = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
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
  if (!open_collection(rf, false)) return 3;
  bool to_stdout = target.empty() || target == "-";
  std::FILE* out = to_stdout ? stdout : std::fopen(target.c_str(), "wb");
  if (!out) {
    say(target + ": cannot be written: " + std::strerror(errno));
    return 3;
  }
  Report rep = export_recipes(rf, format == "json" ? Format::kJson : Format::kMealMaster, out);
  // An export wrote nothing to the store: its close has nothing to lose.
  keyed::ignore_code(rf.file().close_file());
  bool failed = std::fflush(out) != 0 || std::ferror(out);
  if (!to_stdout) failed = std::fclose(out) != 0 || failed;
  if (failed) {
    rep.messages.push_back((to_stdout ? std::string("standard output") : target) +
                           ": writing failed");
    rep.store_error = rep.store_error ? rep.store_error : keyed::kWriteFault;
  }
  std::string summary =
      "exported " + std::to_string(rep.done) + ", skipped " + std::to_string(rep.skipped);
  if (rep.shortened) summary += ", not exact " + std::to_string(rep.shortened);
  return finish(rep, summary);
}

}  // namespace

int run_subcommand(int argc, char** argv) {
  if (argc < 2) return kNotASubcommand;
  std::string_view cmd = argv[1];
  if (cmd == "import") return run_import(argc, argv);
  if (cmd == "export") return run_export(argc, argv);
  if (cmd == "check") return run_check(argc, argv);
  if (cmd == "deleted") return run_deleted(argc, argv);
  if (cmd == "undelete") return run_undelete(argc, argv);
  if (cmd == "backup") return run_backup(argc, argv);
  return kNotASubcommand;
}

const std::string& subcommand_usage() {
  static const std::string text = std::string("\nSubcommands:\n  ") + kImportSynopsis + "  " +
                                  kExportSynopsis + "  " + kStoreSynopses + kDetails +
                                  kStoreDetails;
  return text;
}

}  // namespace tav::interchange
