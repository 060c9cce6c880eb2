// What an import says when storing fails, by injected faults: the file the fault was met in,
// and what the collection holds (the file opened again, as the next start would), never
// "nothing was imported" when the recipes are there.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "interchange/collection.hpp"
#include "interchange/command_line.hpp"
#include "runtime/keyed/mem_file_services.hpp"

namespace tav::interchange {
namespace {

const char kTwoRecipes[] =
    "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
    "\n"
    "      Title: Apple Pie\n"
    " Categories: Desserts\n"
    "      Yield: 8 servings\n"
    "\n"
    "      6 md Apples\n"
    "\n"
    "  Bake.\n"
    "MMMMM\n"
    "\n"
    "MMMMM----- Recipe via Meal-Master (tm) v8.05\n"
    "\n"
    "      Title: Bread\n"
    " Categories: Breads\n"
    "      Yield: 1 loaf\n"
    "\n"
    "      3 c  Flour\n"
    "\n"
    "  Knead.\n"
    "MMMMM\n";

TEST(ImportOutcome, AFailedStoreSaysWhatTheCollectionHolds) {
  struct Case {
    const char* what;
    std::function<void(keyed::MemFileServices&)> fault;
    const char* says;
    size_t done;
  };
  const Case cases[] = {
      {"the commit point's sync fails (the entries reached the journal)",
       [](keyed::MemFileServices& fs) { fs.fail_nth_sync(1, EIO); },
       "storing the import failed: TAVORIN.JNL: WRITE FAULT after its commit point; all 2 recipes "
       "are in the "
       "collection (the collection was opened again to check)",
       2},
      {"the space cannot be reserved (nothing reached the journal)",
       [](keyed::MemFileServices& fs) { fs.fail_nth_write(1, ENOSPC); },
       "storing the import failed: TAVORIN.DAT: DISK FULL; nothing was imported (the collection "
       "was opened "
       "again to check)",
       0},
      {"the commit's sync fails and the collection cannot be opened again",
       [](keyed::MemFileServices& fs) {
         fs.fail_nth_sync(1, EIO);
         fs.fail_open("/c/TAVORIN.DAT", EIO);
       },
       "storing the import failed: TAVORIN.JNL: WRITE FAULT; the import may or may not be "
       "complete: start "
       "Tavorin to find out",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keyed::MemFileServices fs;
    data::RecipeFile rf("/c", fs);
    ASSERT_EQ(rf.file().create_file(), 0);
    c.fault(fs);
    Report rep = import_recipes(rf, {{"two.mmf", kTwoRecipes}}, Duplicates::kSkip);
    ASSERT_FALSE(rep.messages.empty());
    EXPECT_EQ(rep.messages.back(), c.says);
    EXPECT_NE(rep.store_error, 0);
    EXPECT_EQ(rep.done, c.done);
    if (c.done) {  // and they are there for the next start too
      keyed::ignore_code(rf.file().close_file());
      data::RecipeFile again("/c", fs);
      ASSERT_EQ(again.file().open_file(), 0);
      EXPECT_EQ(again.file().record_count(), c.done);
    }
  }
}

// The checkpoint at the end of an import: a fault there is reported with the failure's status
// (ahead of the shortened recipe's), and the recipes it committed are there at the next open
// all the same. Without the fault the close adds nothing and the status is the shortening's.
TEST(ImportOutcome, AFaultAtTheCloseIsReportedAsAStoreFailure) {
  for (const bool fault : {true, false}) {
    SCOPED_TRACE(fault ? "the close's first sync fails" : "no fault");
    keyed::MemFileServices fs;
    data::RecipeFile rf("/c", fs);
    ASSERT_EQ(rf.file().create_file(), 0);
    Report rep = import_recipes(rf, {{"two.mmf", kTwoRecipes}}, Duplicates::kSkip);
    ASSERT_EQ(rep.store_error, 0);
    ASSERT_EQ(rep.done, 2u);
    ASSERT_EQ(rep.shortened, 1u);  // "1 loaf" kept as "1"
    const size_t messages = rep.messages.size();
    const uint64_t syncs = fs.sync_calls();
    if (fault) fs.fail_nth_sync(1, EIO);
    const int status = close_after_import(rf, rep);
    EXPECT_GT(fs.sync_calls(), syncs) << "the close did not checkpoint";
    EXPECT_FALSE(rf.file().is_open());
    if (fault) {
      EXPECT_EQ(status, kExitFailed);
      EXPECT_EQ(rep.store_error, keyed::kWriteFault);
      ASSERT_EQ(rep.messages.size(), messages + 1);
      EXPECT_EQ(rep.messages.back(),
                "closing the collection failed: TAVORIN.K01: WRITE FAULT; every imported recipe is "
                "in its "
                "journal, and the next start completes the files");
    } else {
      EXPECT_EQ(status, kExitPartly);
      EXPECT_EQ(rep.store_error, 0);
      EXPECT_EQ(rep.messages.size(), messages);
    }
    data::RecipeFile again("/c", fs);
    ASSERT_EQ(again.file().open_file(), 0);
    EXPECT_EQ(again.file().record_count(), 2u);
  }
}

}  // namespace
}  // namespace tav::interchange
