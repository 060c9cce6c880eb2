/*
 * Parses the arguments of tavorin recover, then either repairs the collection in the current
 * directory or gives up one damaged record. The arguments are read to the end before the
 * collection is touched, so a usage error changes nothing there. The discard goes through
 * open_collection, as an ordinary open, while the repair calls recover on the file directly,
 * because a bad journal is what stops the ordinary open. Both paths finish by closing the file and
 * return the failed status if that close fails.
 */
#include "interchange/recover_command.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "data/recipe_file.hpp"
#include "interchange/charset.hpp"
#include "interchange/command_line.hpp"
#include "interchange/recipe.hpp"

namespace tav::interchange {

namespace {

const char kRecoverHelp[] =
    "Usage: tavorin recover [--discard RECORD]\n"
    "Repairs the collection in the current directory when Tavorin stops with\n"
    "INVALID JOURNAL FILE. A copy of the journal is kept as TAVORIN.JNL.bad (or\n"
    "TAVORIN.JNL.bad.1, .2 ... when a copy kept before has the name: none is ever\n"
    "replaced); every save in it that proves itself is redone, the ones that do\n"
    "not are named by record number, the name index is rebuilt and a new journal\n"
    "is made. A collection whose journal is sound opens as at start-up and keeps\n"
    "no copy. Exit status: 0 repaired (or sound), 1 repaired but something was\n"
    "named, 2 usage error, 3 the collection could not be opened (its message says\n"
    "why).\n"
    "\n"
    "With --discard RECORD it gives up the damaged record RECORD instead (the\n"
    "number that start-up and export name; run export --salvage first to keep\n"
    "what can still be read of it as a recipe): its bytes as they are are added\n"
    "to TAVORIN.DAT.discarded and made durable, then its place is freed, and it is\n"
    "named no more. Exit status: 0 discarded, 1 RECORD is not a damaged record\n"
    "(nothing was changed), 2 usage error, 3 the store failed (the record may or\n"
    "may not be freed, its copy kept if it was: start Tavorin to find out).\n";

// A record number as the messages write it: decimal digits only, 1 to 4294967295; 0 otherwise.
uint32_t record_number(std::string_view text) {
  // Ten digits are the length of 4294967295, and the limit also keeps the 64-bit sum from
  // overflowing. "4294967296" passes it and is turned into 0 at the end; "007" reads as 7.
  if (text.empty() || text.size() > 10) return 0;
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + uint64_t(ch - '0');
  }
  return n > UINT32_MAX ? 0 : uint32_t(n);
}

// `tavorin recover --discard RECORD`.
int run_discard(uint32_t record) {
  data::RecipeFile rf(".");
  if (!open_collection(rf)) return kExitFailed;
  keyed::KeyedFile& f = rf.file();
  std::vector<keyed::KeyedFile::DamagedRecord> damaged;
  uint32_t live = 0;
  // The damaged records are listed before the discard, because the name for the final message
  // comes from the listed bytes. A failure here can still say that nothing was discarded, as the
  // discard has not been tried.
  if (int code = f.find_damaged(damaged, live)) {
    say(data::store_failure(code) + "; nothing was discarded");
    return kExitFailed;
  }
  const std::string what = "record " + std::to_string(record);
  std::string name;
  for (const keyed::KeyedFile::DamagedRecord& d : damaged)
    if (d.record == record) name = cp437_to_utf8(field_text(d.record_bytes, kName));
  const int code = f.discard_damaged(record);
  // The store, not the list above, decides whether the record is a damaged one. A number that is
  // not in the list just leaves name empty, and this answer ends the command before name is used.
  if (code == keyed::kRecordNotFound) {
    say(what + " is not a damaged record: nothing was discarded");
    return kExitPartly;
  }
  // Unlike the failure above, this one may have come before or after the record was freed, so the
  // message leaves both outcomes open.
  if (code) {
    say(data::store_failure(code) + "; " + what +
        " is either still damaged or discarded with its copy kept: start Tavorin or run export "
        "to find out");
    return kExitFailed;
  }
  // A failure here gives the failed status although the record is already gone.
  if (int closed = f.close_file()) {  // the discard is durable already: the close checkpoints
    say(data::store_failure(closed));
    return kExitFailed;
  }
  say(what + " (its name reads \"" + name +
      "\") is discarded; its bytes are kept in TAVORIN.DAT.discarded");
  return kExitDone;
}

// `tavorin recover`.
int run_repair() {
  data::RecipeFile rf(".");
  keyed::KeyedFile& f = rf.file();
  std::vector<uint32_t> damaged;
  // The handler is set before recover runs, so that damage noticed during the recovery is
  // collected. Notices of other kinds are ignored.
  f.set_damage_handler([&](const keyed::KeyedFile::DamageNotice& notice) {
    if (notice.kind == keyed::KeyedFile::DamageNotice::kDamagedSlot)
      damaged.push_back(notice.record);
  });
  keyed::KeyedFile::Recovery recovery;
  if (int code = f.recover(recovery)) {
    say(data::store_failure(code) + "; nothing was repaired");
    return kExitFailed;
  }
  if (recovery.journal_sound)
    say("the journal is sound: nothing needed repairing, and no copy of it was kept");
  else if (recovery.kept_journal.empty())
    say("there was no journal: nothing was kept");
  else
    say("the journal was kept as " + recovery.kept_journal);
  // Unproved entries and damaged records are named one by one, and either kind makes the exit
  // status 1 in the end, even though the repair itself went through.
  for (uint32_t record : recovery.unproved)
    say("a journal entry for record " + std::to_string(record) +
        " (as it reads) does not prove itself: it is not redone, and the record is as the data "
        "file holds it");
  for (uint32_t record : damaged)
    say("record " + std::to_string(record) +
        " is damaged: left as it is (tavorin export --salvage writes what can be read; "
        "tavorin recover --discard " +
        std::to_string(record) + " gives it up)");
  // Counted while the file is still open; the closing messages below need the number after the
  // close.
  const uint32_t live = f.record_count();
  // Everything repaired is durable already (the recovery synced it); the close only checkpoints.
  if (int code = f.close_file()) {
    say(data::store_failure(code));
    return kExitFailed;
  }
  // With a sound journal there is nothing to say about redone saves, and damaged records alone
  // decide between status 0 and 1.
  if (recovery.journal_sound) {
    say(counted(live, "recipe", "recipes") + " in the collection");
    return exit_status(false, false, !damaged.empty());
  }
  say("recovered: " + counted(recovery.redone, "save", "saves") + " redone from the journal, " +
      counted(recovery.unproved.size(), "entry", "entries") + " not proved; " +
      counted(live, "recipe", "recipes") + " in the collection");
  return exit_status(false, false, !recovery.unproved.empty() || !damaged.empty());
}

}  // namespace

int run_recover(int argc, char** argv) {
  Arguments args(argc, argv);
  std::string_view a;
  bool discard = false;
  uint32_t record = 0;
  while (args.next(a)) {
    if (args.help()) return print_out(kRecoverHelp);
    if (args.option() && a == "--discard") {
      // A second --discard is refused as well as a missing number: one run gives up one record.
      if (discard || !args.value(a))
        return usage_error("recover: --discard takes one RECORD number");
      // value() has taken the next argument whatever it looks like, so "--discard --help" has to
      // be caught here, or the help option would be reported as a bad record number.
      if (is_help_option(a)) return print_out(kRecoverHelp);
      discard = true;
      record = record_number(a);
      // 0 is what record_number returns for text it refuses, so it can never stand for a record to
      // discard.
      if (record == 0)
        return usage_error("recover: --discard: '" + std::string(a) + "' is not a record number");
    } else if (args.option()) {
      return usage_error("recover: unknown option '" + std::string(a) + "'");
    } else {
      return usage_error("recover: unexpected argument '" + std::string(a) + "'");
    }
  }
  return discard ? run_discard(record) : run_repair();
}

}  // namespace tav::interchange
