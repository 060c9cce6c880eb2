#include "interchange/recover_command.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "data/recipe_file.hpp"
#include "interchange/command_line.hpp"

namespace tav::interchange {

namespace {

const char kRecoverHelp[] =
    "Usage: tavorin recover\n"
    "Repairs the collection in the current directory when Tavorin stops with\n"
    "INVALID JOURNAL FILE. A copy of the journal is kept as TAVORIN.JNL.bad; every\n"
    "save in it that proves itself is redone, the ones that do not are named by\n"
    "record number, the name index is rebuilt and a new journal is made. Exit\n"
    "status: 0 repaired, 1 repaired but something was named, 2 usage error, 3 the\n"
    "collection could not be opened (its message says why).\n";

}  // namespace

int run_recover(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (is_help_option(a)) return print_out(kRecoverHelp);
    return usage_error("recover: unexpected argument '" + std::string(a) + "'");
  }
  data::RecipeFile rf(".");
  keyed::KeyedFile& f = rf.file();
  std::vector<uint32_t> damaged;
  f.set_damage_handler([&](const keyed::KeyedFile::DamageNotice& notice) {
    if (notice.kind == keyed::KeyedFile::DamageNotice::kDamagedSlot)
      damaged.push_back(notice.record);
  });
  keyed::KeyedFile::Recovery recovery;
  if (int code = f.recover(recovery)) {
    say("TAVORIN.DAT: " + std::string(keyed::text_for(code)) + "; nothing was repaired");
    return kExitFailed;
  }
  say("the journal was kept as TAVORIN.JNL.bad");
  for (uint32_t record : recovery.unproved)
    say("a journal entry for record " + std::to_string(record) +
        " (as it reads) does not prove itself: it is not redone, and the record is as the data "
        "file holds it");
  for (uint32_t record : damaged)
    say("record " + std::to_string(record) +
        " is damaged: left as it is (tavorin export --salvage writes what can be read)");
  const uint32_t live = f.record_count();
  // Everything repaired is durable already (the recovery synced it); the close only checkpoints.
  if (int code = f.close_file()) {
    say("TAVORIN.DAT: " + std::string(keyed::text_for(code)));
    return kExitFailed;
  }
  say("recovered: " + std::to_string(recovery.redone) + " saves redone from the journal, " +
      std::to_string(recovery.unproved.size()) + " entries not proved; " + std::to_string(live) +
      " recipes in the collection");
  return exit_status(false, false, !recovery.unproved.empty() || !damaged.empty());
}

}  // namespace tav::interchange
