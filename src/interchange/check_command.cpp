// `tavorin check`: the integrity check of the collection in the current directory.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "data/recipe_file.hpp"
#include "interchange/command_line.hpp"
#include "interchange/store_commands.hpp"
#include "runtime/keyed/keyed_check.hpp"

namespace tav::interchange {

// The first line has no indent because parse_arguments puts "Usage: " in front of it; the others
// carry their own.
const char kStoreSynopses[] =
    "tavorin check\n"
    "  tavorin deleted\n"
    "  tavorin undelete [--rename] NAME\n"
    "  tavorin backup [--force] DIR\n";
const char kStoreDetails[] =
    "\n"
    "Check, deleted, undelete and backup work on the collection in the current\n"
    "directory; the first three refuse to run while Tavorin has it open.\n"
    "  check    reads every file of the collection and changes nothing. It prints\n"
    "           \"ok: N recipes\" when all is sound, else one line per problem: the\n"
    "           file, the record or page, what is wrong and what the next start\n"
    "           does about it. Exit status: 0 sound, 1 problems found, 2 usage\n"
    "           error, 3 it could not run (no collection, in use, a read failed:\n"
    "           it names the file and what was being done).\n"
    "  deleted  lists the deleted recipes that can still be brought back, the most\n"
    "           recent first: when deleted, then the name. The last 126\n"
    "           deletions are kept.\n"
    "  undelete brings back the most recent deleted recipe of that name, exactly\n"
    "           as it was, instructions included. When another recipe has the name\n"
    "           now it is refused, or with --rename brought back as \"NAME (2)\"...\n"
    "           Exit status: 0 done, 1 no such deleted recipe or the name taken,\n"
    "           2 usage error, 3 store error.\n"
    "  backup   copies the collection into DIR (made if missing), even while\n"
    "           Tavorin runs in it, and checks the copy. A DIR that holds a\n"
    "           collection already is refused unless --force. Exit status: 0\n"
    "           backed up, 1 refused or the copy does not check, 2 usage error,\n"
    "           3 store or file error.\n";

// Returns -1 when the command should go on; any other result is the exit status to return at once,
// which is why callers test for >= 0. Needs argv[1], the command's name. At most `most` plain
// arguments are accepted: with flag "--force" and most 1, "--force a b" sets the flag, stores a
// and is refused at b.
int parse_arguments(int argc, char** argv, std::string_view flag, size_t most, bool& flag_given,
                    std::vector<std::string>& arguments) {
  const std::string command = argv[1];
  flag_given = false;
  Arguments args(argc, argv);
  std::string_view arg;
  while (args.next(arg)) {
    // Arguments are taken in order, so a wrong one before the help option is reported instead of
    // the help.
    if (args.help()) return print_out(std::string("Usage: ") + kStoreSynopses + kStoreDetails);
    // An empty flag means the command has none, so every option other than help is then refused.
    if (args.option() && !flag.empty() && arg == flag) {
      flag_given = true;
    } else if (args.option()) {
      return usage_error(command + ": unknown option '" + std::string(arg) + "'");
    } else if (arguments.size() < most) {
      arguments.emplace_back(arg);
    } else {
      return usage_error(command + ": unexpected argument '" + std::string(arg) + "'");
    }
  }
  return -1;
}

namespace {

// Shows on stderr, once a check has run for a second, how far it is, when stderr is a terminal.
class CheckProgress {
 public:
  // Descriptor 2 is stderr; when it goes to a file or pipe, no progress is written at all.
  explicit CheckProgress(std::string what) : what_(std::move(what)), tty_(isatty(2) == 1) {}
  // Ends the progress line, which has no line end of its own, but only if one was drawn.
  ~CheckProgress() {
    if (shown_ >= 0) std::fputc('\n', stderr);
  }
  // Called repeatedly during the check; it writes only when the whole percentage has changed, so
  // frequent calls cost little output. A total of 0 is passed over, which also keeps the division
  // valid. For example, 1 of 3 gives 33.
  void operator()(uint64_t done, uint64_t total) {
    if (!tty_ || total == 0) return;
    const int percent = int(done * 100 / total);
    if (percent == shown_ || std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1))
      return;
    shown_ = percent;
    // The carriage return goes back to the start of the line, so each percentage overwrites the
    // last.
    std::fprintf(stderr, "\rtavorin: %s %d%%", what_.c_str(), percent);
  }

 private:
  std::string what_;
  bool tty_;
  // The last percentage drawn; -1 means none yet, so that 0% still counts as a change.
  int shown_ = -1;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

// Problems are printed as they are found, and the exit status is settled afterwards: a check that
// could not finish takes precedence over problems found, and the "ok" line appears only when there
// were neither.
int run_check(int argc, char** argv) {
  bool unused = false;
  std::vector<std::string> none;
  if (int status = parse_arguments(argc, argv, "", 0, unused, none); status >= 0) return status;
  const char* tmp = std::getenv("TMPDIR");
  keyed::CheckOptions options;
  // Only an absolute TMPDIR is used; an unset, empty or relative one gives /tmp.
  options.temp_directory = tmp && *tmp == '/' ? tmp : "/tmp";
  CheckProgress progress("checking TAVORIN.DAT");
  // The callback holds a reference, so `progress` has to outlive the check_file call.
  options.progress = [&progress](uint64_t done, uint64_t total) { progress(done, total); };
  const keyed::CheckResult result = keyed::check_file(
      data::recipe_description(), ".", keyed::posix_file_services(),
      [](const keyed::CheckProblem& p) {
        std::printf("%s: %s%s; next open: %s\n", p.file.c_str(),
                    p.where.empty() ? "" : (p.where + ": ").c_str(), p.what.c_str(),
                    p.next_open.c_str());
      },
      options);
  if (const keyed::Status& failure = result.status; failure.code != 0) {
    // Pushes out the problem lines already printed, so that they are not held in the buffer until
    // after the failure message.
    std::fflush(stdout);
    say(failure.file + ": " + std::string(keyed::text_for(failure.code)) +
        (failure.detail.empty() ? "" : " (" + failure.detail + ")"));
    return flush_out(kExitFailed);
  }
  if (result.problems) return flush_out(kExitPartly);
  std::printf("ok: %u recipes\n", result.records);
  return flush_out(kExitDone);
}

}  // namespace tav::interchange
