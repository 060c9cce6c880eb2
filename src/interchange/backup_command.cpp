// `tavorin backup [--force] DIR`: a consistent copy of the collection, taken while the program
// runs in it or not, checked before it is reported.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "data/recipe_file.hpp"
#include "interchange/command_line.hpp"
#include "interchange/store_commands.hpp"
#include "runtime/keyed/keyed_backup.hpp"
#include "runtime/keyed/keyed_check.hpp"

namespace tav::interchange {
namespace {

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The directory the collection's files are in: the current one, or the one TAVORIN.DAT leads to.
std::string collection_directory() {
  const std::string data = real_path("TAVORIN.DAT");
  if (data.empty()) return real_path(".");
  return data.substr(0, data.rfind('/'));
}

}  // namespace

int run_backup(int argc, char** argv) {
  bool force = false;
  std::vector<std::string> dirs;
  if (int status = parse_arguments(argc, argv, "--force", 1, force, dirs); status >= 0)
    return status;
  if (dirs.empty()) return usage_error("backup: no DIR given");
  const std::string dir = dirs[0];
  const keyed::FileDescription description = data::recipe_description();
  struct stat st;
  // Nothing is made where there is no collection to back up.
  if (stat((description.name + ".DAT").c_str(), &st) != 0 && errno == ENOENT) {
    say(description.name + ".DAT: " + std::string(keyed::text_for(keyed::kFileNotFound)) +
        "; nothing was backed up");
    return 3;
  }
  const bool made = mkdir(dir.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) {
    say(dir + ": cannot be made: " + std::strerror(errno));
    return 3;
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    say(dir + ": not a directory");
    return 3;
  }
  if (real_path(dir) == collection_directory()) {
    say(dir + ": is the collection itself");
    return 1;
  }
  if (!force && lstat((dir + "/TAVORIN.DAT").c_str(), &st) == 0) {
    say(dir + ": holds a collection already; --force replaces it");
    return 1;
  }
  const keyed::BackupOutcome copied =
      keyed::backup_file(description, ".", dir, keyed::posix_file_services());
  // A directory made for a copy that failed goes again (only while empty: rmdir removes nothing
  // else).
  if (copied.status.code != 0 && made) rmdir(dir.c_str());
  if (copied.status.code == keyed::kFileAlreadyOpen) {
    say("the collection was checkpointing during each of " + std::to_string(copied.attempts) +
        " copies; nothing copied, try again");
    return 3;
  }
  if (copied.status.code != 0) {
    say(keyed::message(copied.status));  // the file it was met in, of the collection or the copy
    return 3;
  }
  // The copy is checked as `tavorin check` checks a collection.
  keyed::CheckOptions options_for_check;
  const char* tmp = std::getenv("TMPDIR");
  options_for_check.temp_directory = tmp && *tmp == '/' ? tmp : "/tmp";
  const keyed::CheckResult checked = keyed::check_file(
      description, dir, keyed::posix_file_services(),
      [&dir](const keyed::CheckProblem& p) {
        say(dir + "/" + p.file + ": " + (p.where.empty() ? "" : p.where + ": ") + p.what);
      },
      options_for_check);
  if (checked.status.code != 0) {
    say(dir + ": the copy cannot be checked: " + std::string(keyed::text_for(checked.status.code)));
    return 3;
  }
  if (checked.problems) {
    say(dir + ": the copy does not check (" + std::to_string(checked.problems) +
        " problems); run tavorin check in the collection");
    return 1;
  }
  say("backed up " + counted(checked.records, "recipe", "recipes"));
  return 0;
}

}  // namespace tav::interchange
