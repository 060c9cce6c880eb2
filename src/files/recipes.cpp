#include "files/recipes.hpp"

#include <memory>
#include <string>

#include "app/stop_window.hpp"
#include "runtime/keyed/keyed_file.hpp"
#include "runtime/keyed/read_cache.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::files {

using data::RecipeFile;
namespace {

struct RecipeSlot {
  std::unique_ptr<RecipeFile> file;
};

// The file's name as the user sees it in messages.
constexpr std::string_view kDisplayName = "Tavorin";

// Shows a message centred on the bottom row in the colour override now set, at once: the open
// or the rebuild that follows may take a while on a large collection.
void bottom_line(app::Program& p, std::string_view message) {
  p.screen.show_text(app::kBottomRow, app::kFirstColumn, text::centre(message, 80));
  p.screen.flush();
}

// The message on the bottom row while the indexes are rebuilt.
std::string rebuilding_message() {
  return "REBUILDING KEY FILES FOR " + std::string(kDisplayName);
}

// Draws with the bottom line's colours (white on blue) as the override, whatever the screen
// under it had set; that override is put back afterwards.
template <class Draw>
void in_bottom_colours(display::Screen& s, Draw draw) {
  auto saved = s.colour_override();
  s.set_colour_override(15, 1);
  draw();
  if (saved)
    s.set_colour_override(*saved & 0x0F, *saved >> 4);
  else
    s.clear_colour_override();
}

// How long a rebuild runs before its progress is shown after the message.
constexpr uint64_t kQuietRebuildMs = 1000;

// Shows a long rebuild's progress as a percentage on the bottom row, just after the message
// `message` (centred as bottom_line puts it), so that the user sees the program is alive.
keyed::KeyedFile::RebuildProgress rebuild_progress(app::Program& p, std::string message) {
  const uint64_t start = p.clock.elapsed_ms();
  const int column = app::kFirstColumn + int(80 - message.size() + 1) / 2 + int(message.size());
  return [&p, start, column, shown = -1](uint64_t done, uint64_t total) mutable {
    if (p.clock.elapsed_ms() - start < kQuietRebuildMs) return;
    int percent = total ? int(done * 100 / total) : 100;
    if (percent == shown) return;
    shown = percent;
    in_bottom_colours(p.screen, [&] {
      p.screen.show_text(app::kBottomRow, column, " " + std::to_string(percent) + "%");
    });
    p.screen.flush();
  };
}

// Shows the rebuild message on the bottom row, and the rebuild's progress after it once it runs
// long.
void announce_rebuild(app::Program& p, keyed::KeyedFile& file) {
  bottom_line(p, rebuilding_message());
  file.set_rebuild_progress(rebuild_progress(p, rebuilding_message()));
}

// Damage the store meets while the program reads the file. A damaged recipe is named once in the
// stop window (Enter goes on; the list and the printout pass over it). A damaged index is rebuilt
// at once with the rebuild message on row 25, its progress after it once it runs long, and the
// row is put back afterwards.
void report_damage(app::Program& p, keyed::KeyedFile& file,
                   const keyed::KeyedFile::DamageNotice& notice) {
  using Notice = keyed::KeyedFile::DamageNotice;
  display::Screen& s = p.screen;
  switch (notice.kind) {
    case Notice::kDamagedSlot:
      // The way out of the damage, which the stop window has no room for, once the terminal is
      // back.
      if (!p.exit_advice.empty()) p.exit_advice += '\n';
      p.exit_advice += "tavorin: record " + std::to_string(notice.record) +
                       " is damaged; tavorin export --salvage writes what can still be read of "
                       "it, then tavorin recover --discard " +
                       std::to_string(notice.record) +
                       " gives it up (its bytes kept in TAVORIN.DAT.discarded).";
      app::stop(p, std::string(kDisplayName) + ": " + std::string(keyed::text_for(notice.code)) +
                       ", RECORD " + std::to_string(notice.record));
      break;
    case Notice::kRebuildingIndexes:
      s.open_window({app::kBottomRow, app::kFirstColumn, 1, 80}, 0x1F);
      in_bottom_colours(s, [&] { announce_rebuild(p, file); });
      break;
    case Notice::kIndexesRebuilt:
      file.set_rebuild_progress(nullptr);
      s.close_window();
      s.flush();
      break;
  }
}

// Nothing the user can repair from here: the only way on is the quit key.
[[noreturn]] void stop_for_good(app::Program& p) {
  std::string message = std::string(kDisplayName) + ": " + std::string(keyed::error_text());
  if (keyed::error_code() == keyed::kInvalidJournalFile)
    p.exit_advice =
        "tavorin: TAVORIN.JNL cannot be replayed safely; to repair the collection, run\n"
        "  tavorin recover\n"
        "in this directory: it keeps a copy of the journal and redoes every save that proves "
        "itself.";
  for (;;) app::stop(p, message);
}

long G_OPENFILES(app::Program& p, const app::Params& params) {
  std::string request = text::capitals(text::clip(params.text(0)));
  if (request != "INIT") return 0;
  RecipeFile& rf = recipes(p);
  keyed::KeyedFile& file = rf.file();
  display::Screen& s = p.screen;

  file.set_damage_handler([&p, &file](const keyed::KeyedFile::DamageNotice& notice) {
    report_damage(p, file, notice);
  });
  s.set_colour_override(15, 1);
  const std::string opening = "OPENING FILE: " + std::string(kDisplayName);
  bottom_line(p, opening);
  // An open that must rebuild (an unclean end the journal cannot redo alone) shows its progress
  // after this message.
  file.set_rebuild_progress(rebuild_progress(p, opening));
  const int opened = file.open_file();
  file.set_rebuild_progress(nullptr);
  if (opened != 0) {
    switch (opened) {
      case keyed::kKeyFileMustBeRebuilt: {
        s.set_colour_override(15, 1);
        announce_rebuild(p, file);
        // Duplicate names (40) leave the later records out of the index and the program goes
        // on; any other failure of a rebuild is a fatal report inside build_keys.
        keyed::ignore_code(file.build_keys());
        file.set_rebuild_progress(nullptr);
        s.set_colour_override(7, 0);
        s.blank_area(app::kBottomRow, app::kFirstColumn, 1, 80);
        break;
      }
      case keyed::kFileNotFound: {
        // A creation refused before it wrote anything (another copy holds the lock, a
        // companion file that is not the store's is in the way, or the data file is missing
        // or empty beside the collection's other files) stops like a failed open.
        const int created = file.create_file();
        if (created == keyed::kFileAlreadyOpen || created == keyed::kInvalidKeyFile ||
            created == keyed::kInvalidMemoFile || created == keyed::kInvalidJournalFile ||
            created == keyed::kInvalidDataFile)
          stop_for_good(p);
        break;
      }
      default:
        stop_for_good(p);
    }
  }
  s.blank_area(1, 1, 25, 80);
  return 0;
}

}  // namespace

RecipeFile& recipes(app::Program& program) {
  auto& slot = program.locals<RecipeSlot>();
  if (!slot.file) {
    keyed::FileServices& fs =
        program.file_services ? *program.file_services : keyed::cached_posix_file_services();
    slot.file = std::make_unique<RecipeFile>(program.directory, fs);
  }
  return *slot.file;
}

void register_open_files(app::Program& program) {
  app::register_procedure(program, {"G_OPENFILES",
                                    app::ProcKind::kProcedure,
                                    {{app::Param::Type::kText, 10}, {app::Param::Type::kText, 40}},
                                    &G_OPENFILES});
}

}  // namespace tav::files
