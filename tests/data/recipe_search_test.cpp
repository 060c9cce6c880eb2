// The word index TAVORIN.K02 following every change of the recipe file, surviving a kill and
// damage, and the searches answered from it.
#include "data/recipe_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/companion_index.hpp"
#include "runtime/keyed/crc32c.hpp"
#include "runtime/keyed/format.hpp"
#include "runtime/keyed/mem_file_services.hpp"

namespace tav::data {
namespace {

using keyed::KeyedFile;
using keyed::MemFileServices;

constexpr int kWordIndex = 2;  // the companion index comes after the one key
const std::string kDir = "/w";

struct Fatal {
  int code;
};
void throw_fatal(std::string_view, int code, std::string_view) {
  throw Fatal{code};
}

void set(std::span<char> field, std::string_view text) {
  for (size_t i = 0; i < field.size(); ++i) field[i] = i < text.size() ? text[i] : ' ';
}

// Fills the buffers with a recipe: its name, ingredient lines and a first instruction line.
void fill(RecipeFile& rf, std::string_view name, std::vector<std::string_view> ingredients,
          std::string_view instructions = "") {
  rf.file().clear_record();
  set(rf.name(), name);
  set(rf.bake_time(), "40 minutes");
  for (size_t k = 0; k < ingredients.size(); ++k) set(rf.ingredient(int(k + 1)), ingredients[k]);
  set(rf.line(1), instructions);
}

// The names found, each checked against its record.
std::vector<std::string> search(RecipeFile& rf, std::string_view query) {
  std::vector<FoundRecipe> found;
  EXPECT_EQ(find_recipes(rf, parse_query(query), found), 0) << query;
  std::vector<std::string> out;
  for (const FoundRecipe& recipe : found) {
    EXPECT_EQ(rf.file().get_record(recipe.record), 0);
    EXPECT_EQ(std::string(rf.name().data(), rf.name().size()), recipe.name);
    out.push_back(recipe.name.substr(0, recipe.name.find_last_not_of(' ') + 1));
  }
  return out;
}

// The word index's entries exactly as the records now held give them.
std::set<std::string> derived_entries(RecipeFile& rf) {
  std::set<std::string> out;
  KeyedFile& f = rf.file();
  EXPECT_EQ(f.set_position(0), 0);
  while (f.next_record() == 0)
    for (std::string& e : keyed::companion_entries(f.description(), f.record().data(),
                                                   f.memo().data(), f.record_pointer()))
      out.insert(std::move(e));
  return out;
}

std::set<std::string> index_entries(RecipeFile& rf) {
  std::vector<std::string> all = rf.file().index_entries(kWordIndex);
  return {all.begin(), all.end()};
}

// Whether the word index holds an entry for `word` (cut to the indexed length) naming any record.
bool indexed(RecipeFile& rf, std::string word) {
  word.resize(kIndexedWordLength, ' ');
  for (const std::string& e : rf.file().index_entries(kWordIndex))
    if (e.compare(0, word.size(), word) == 0) return true;
  return false;
}

// Makes the recipe called `name` current.
void load(RecipeFile& rf, std::string_view name) {
  set(rf.name(), name);
  ASSERT_EQ(rf.file().seek_key(kByName), 0);
  ASSERT_EQ(rf.file().next_record(), 0);
}

class WordIndex : public ::testing::Test {
 protected:
  void SetUp() override { keyed::set_fatal_handler(throw_fatal); }
  void TearDown() override {
    keyed::set_fatal_handler(nullptr);
    KeyedFile::set_journal_entries(0);
  }
  // Three recipes, closed cleanly.
  void seed(RecipeFile& rf) {
    ASSERT_EQ(rf.file().create_file(), 0);
    fill(rf, "Cherry Clafoutis",
         {"500 g cherries", "3 eggs",
          "Cr\x8Ame fra\x8C"
          "che"},
         "Butter the dish, bake until set.");
    ASSERT_EQ(rf.file().add_record(), 0);
    fill(rf, "apple pie", {"6 apples", "1 tsp cinnamon", "pastry"}, "Bake 45 minutes.");
    ASSERT_EQ(rf.file().add_record(), 0);
    fill(rf, "Caf\x82 Brulot", {"coffee", "cinnamon stick", "cognac"});
    ASSERT_EQ(rf.file().add_record(), 0);
  }
  MemFileServices fs_;
};

// A recipe's word entries are its words cut to the indexed length, blank padded, each once: two
// words that are the same in their first twelve bytes give one entry, repeats (in other fields,
// other letter cases, accented) one, and a word of one letter is padded.
TEST_F(WordIndex, ARecipesEntriesAreItsWordsCutEachOnce) {
  RecipeFile rf(kDir, fs_);
  ASSERT_EQ(rf.file().create_file(), 0);
  fill(rf, "Chocolateyness Chocolateynesses",
       {"1 CAF\x90 abcdefghijkl", "2 caf\x82 abcdefghijklm", "a caf\x82"},
       "Chocolateyness, 1 by 1.");
  const std::vector<std::string> words = recipe_words(rf.file().record(), rf.instructions());
  std::set<std::string> wanted;
  for (std::string word : words) {
    word.resize(kIndexedWordLength, ' ');
    word += std::string("\0\0\0\x07", 4);
    wanted.insert(word);
  }
  ASSERT_EQ(words.size(), 9u);
  ASSERT_EQ(wanted.size(), 7u);  // 1, 2, a, abcdefghijkl, by, cafe, chocolateyne
  const std::vector<std::string> entries = keyed::companion_entries(
      rf.file().description(), rf.file().record().data(), rf.instructions().data(), 7);
  EXPECT_EQ(entries, std::vector<std::string>(wanted.begin(), wanted.end()));
}

TEST_F(WordIndex, FollowsAddChangeAndDelete) {
  RecipeFile rf(kDir, fs_);
  seed(rf);
  EXPECT_EQ(index_entries(rf), derived_entries(rf));
  EXPECT_EQ(search(rf, "cinnamon"), (std::vector<std::string>{"apple pie", "Caf\x82 Brulot"}));
  EXPECT_EQ(search(rf, "CAFE"), (std::vector<std::string>{"Caf\x82 Brulot"}));
  EXPECT_EQ(search(rf, "bake"), (std::vector<std::string>{"apple pie", "Cherry Clafoutis"}));
  EXPECT_EQ(search(rf, "creme fraiche"), (std::vector<std::string>{"Cherry Clafoutis"}));
  EXPECT_TRUE(search(rf, "minutes 40").empty()) << "the baking time is not searched";

  // A change: the old words leave the index, the new ones come in.
  KeyedFile& f = rf.file();
  load(rf, "Caf\x82 Brulot");
  set(rf.ingredient(3), "brandy");
  ASSERT_EQ(f.put_record(), 0);
  EXPECT_FALSE(indexed(rf, "cognac"));
  EXPECT_TRUE(search(rf, "cognac").empty());
  EXPECT_EQ(search(rf, "brandy"), (std::vector<std::string>{"Caf\x82 Brulot"}));
  EXPECT_EQ(index_entries(rf), derived_entries(rf));

  // A change of the instructions alone, and one of the name alone (the memo slot kept).
  load(rf, "apple pie");
  set(rf.line(1), "Serve warm.");
  ASSERT_EQ(f.put_record(), 0);
  set(rf.name(), "Apple Tart");
  ASSERT_EQ(f.put_record(), 0);
  EXPECT_EQ(search(rf, "warm tart"), (std::vector<std::string>{"Apple Tart"}));
  EXPECT_TRUE(search(rf, "pie").empty());
  EXPECT_EQ(index_entries(rf), derived_entries(rf));

  // A delete takes every entry of the recipe out.
  load(rf, "Apple Tart");
  ASSERT_EQ(f.delete_record(), 0);
  EXPECT_TRUE(search(rf, "warm").empty());
  EXPECT_FALSE(indexed(rf, "pastry"));
  EXPECT_EQ(index_entries(rf), derived_entries(rf));
  ASSERT_EQ(f.close_file(), 0);
  ASSERT_EQ(f.open_file(), 0);
  EXPECT_EQ(index_entries(rf), derived_entries(rf)) << "written whole by the checkpoint";
}

TEST_F(WordIndex, QueriesAnswerInNameOrder) {
  RecipeFile rf(kDir, fs_);
  seed(rf);
  const struct {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"cherr*", {"Cherry Clafoutis"}},
      {"c*", {"apple pie", "Caf\x82 Brulot", "Cherry Clafoutis"}},
      {"cinnamon -coffee", {"apple pie"}},
      {"-cinnamon", {"Cherry Clafoutis"}},
      {"-nothing", {"apple pie", "Caf\x82 Brulot", "Cherry Clafoutis"}},
      {"cinnamon pastry eggs", {}},
      {"brul*", {"Caf\x82 Brulot"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(rf, c.query), c.names) << c.query;
}

// Names that differ only past their first eight bytes, or in case there, and bytes above 0x7F
// (the name key is unique whatever the case): the found recipes come in the order the name
// index walks them.
TEST_F(WordIndex, FoundRecipesComeInTheNameIndexOrder) {
  RecipeFile rf(kDir, fs_);
  ASSERT_EQ(rf.file().create_file(), 0);
  for (std::string_view name :
       {"Chocolate Cakes", "chocolate cake", "Chocolate Cake Deluxe", "CHOCOLATE CAKE ROLL",
        "Chocolate Cak\x82", "\x80hocolate Cake", "chocolate cakf", "Chocolate", "Chocolatf"}) {
    fill(rf, name, {"cocoa"});
    ASSERT_EQ(rf.file().add_record(), 0) << name;
  }
  std::vector<uint32_t> walked;
  ASSERT_EQ(rf.file().set_position(kByName), 0);
  while (rf.file().next_record() == 0) walked.push_back(rf.file().record_pointer());
  std::vector<FoundRecipe> found;
  ASSERT_EQ(find_recipes(rf, parse_query("cocoa"), found), 0);
  std::vector<uint32_t> records;
  for (const FoundRecipe& recipe : found) records.push_back(recipe.record);
  EXPECT_EQ(records, walked);
  EXPECT_EQ(records.size(), 9u);
}

TEST_F(WordIndex, LongWordsAreCutInTheIndexButMatchWhole) {
  RecipeFile rf(kDir, fs_);
  ASSERT_EQ(rf.file().create_file(), 0);
  fill(rf, "Pudding", {"strawberryjamroll"});
  ASSERT_EQ(rf.file().add_record(), 0);
  fill(rf, "Tart", {"strawberryjamtart"});
  ASSERT_EQ(rf.file().add_record(), 0);
  EXPECT_EQ(search(rf, "strawberryjamroll"), (std::vector<std::string>{"Pudding"}));
  EXPECT_EQ(search(rf, "strawberryjam"), (std::vector<std::string>{}));
  EXPECT_EQ(search(rf, "strawberryjamt*"), (std::vector<std::string>{"Tart"}));
}

TEST_F(WordIndex, BatchesJournalAndBulk) {
  KeyedFile::set_journal_entries(8);  // a batch of more than 8 adds goes bulk
  for (int adds : {5, 30}) {
    MemFileServices fs;
    RecipeFile rf(kDir, fs);
    ASSERT_EQ(rf.file().create_file(), 0);
    ASSERT_EQ(rf.file().begin_batch(), 0);
    for (int i = 0; i < adds; ++i) {
      fill(rf, "Soup " + std::to_string(i), {i % 2 ? "leek" : "carrot"});
      ASSERT_EQ(rf.file().add_record(), 0);
    }
    ASSERT_EQ(rf.file().commit_batch(), 0);
    EXPECT_EQ(search(rf, "leek").size(), size_t(adds / 2)) << adds;
    EXPECT_EQ(index_entries(rf), derived_entries(rf)) << adds;
  }
}

// What a kill -9 leaves: every write made, synced or not.
std::unique_ptr<MemFileServices> killed(const MemFileServices& fs) {
  auto image = std::make_unique<MemFileServices>();
  for (const char* ext : {"DAT", "MEM", "JNL", "K01", "K02"}) {
    const std::string path = kDir + "/TAVORIN." + ext;
    if (fs.exists(path)) image->set_contents(path, fs.contents(path));
  }
  return image;
}

TEST_F(WordIndex, KillNineAfterSavesAndAfterABatch) {
  KeyedFile::set_journal_entries(8);
  RecipeFile rf(kDir, fs_);
  seed(rf);
  ASSERT_EQ(rf.file().close_file(), 0);
  ASSERT_EQ(rf.file().open_file(), 0);
  KeyedFile& f = rf.file();
  // After the checkpoint: a change, a delete and a bulk batch, each acknowledged, then the kill.
  load(rf, "Cherry Clafoutis");
  set(rf.ingredient(1), "500 g plums");
  ASSERT_EQ(f.put_record(), 0);
  load(rf, "apple pie");
  ASSERT_EQ(f.delete_record(), 0);
  ASSERT_EQ(f.begin_batch(), 0);
  for (int i = 0; i < 12; ++i) {
    fill(rf, "Plum Cake " + std::to_string(i), {"plums", "flour"});
    ASSERT_EQ(f.add_record(), 0);
  }
  ASSERT_EQ(f.commit_batch(), 0);
  const std::vector<std::string> plums = search(rf, "plum*");

  std::unique_ptr<MemFileServices> image = killed(fs_);
  RecipeFile after(kDir, *image);
  ASSERT_EQ(after.file().open_file(), 0) << "redone from the journal";
  EXPECT_EQ(search(after, "plum*"), plums);
  EXPECT_TRUE(search(after, "cherries").empty()) << "the old words no longer match";
  EXPECT_TRUE(search(after, "cinnamon pastry").empty()) << "the deleted recipe is gone";
  EXPECT_EQ(search(after, "cinnamon"), (std::vector<std::string>{"Caf\x82 Brulot"}));
  // The index may keep the old words of the changed recipe, never lack a word.
  const std::set<std::string> held = index_entries(after), wanted = derived_entries(after);
  EXPECT_TRUE(std::includes(held.begin(), held.end(), wanted.begin(), wanted.end()));
  EXPECT_TRUE(indexed(after, "cherries")) << "redone from the journal alone, not rebuilt";
  ASSERT_EQ(after.file().close_file(), 0);

  // Killed again at once: the same recovery; then a clean close and a rebuild of the word
  // index (build_keys keeps one that opens as it is) agree.
  std::unique_ptr<MemFileServices> again = killed(*image);
  RecipeFile third(kDir, *again);
  ASSERT_EQ(third.file().open_file(), 0);
  EXPECT_EQ(search(third, "plum*"), plums);
  ASSERT_EQ(third.file().close_file(), 0);
  again->erase(kDir + "/TAVORIN.K02");
  ASSERT_EQ(third.file().build_keys(), 0);
  EXPECT_EQ(index_entries(third), derived_entries(third));
}

// After a kill the start redoes the killed save's words in the word index only once something
// needs that index (a search, a save, the close); the journal keeps them until the close's
// checkpoint has written them. Whatever comes first after the start, and another end at any
// point before the words are down, no word is lost.
TEST_F(WordIndex, TheKilledSavesWordsSurviveWhateverComesFirstAfterTheStart) {
  std::unique_ptr<MemFileServices> kill;
  {
    RecipeFile rf(kDir, fs_);
    seed(rf);
    ASSERT_EQ(rf.file().close_file(), 0);
    ASSERT_EQ(rf.file().open_file(), 0);
    fill(rf, "Quince Paste", {"1 kg japonica", "sugar"}, "Simmer for hours.");
    ASSERT_EQ(rf.file().add_record(), 0);
    kill = killed(fs_);
  }
  const std::vector<std::string> paste = {"Quince Paste"};
  {  // a search first
    std::unique_ptr<MemFileServices> fs = killed(*kill);
    RecipeFile rf(kDir, *fs);
    ASSERT_EQ(rf.file().open_file(), 0);
    EXPECT_EQ(search(rf, "quince"), paste);
    EXPECT_EQ(index_entries(rf), derived_entries(rf));
  }
  {  // killed again before anything needed the word index
    std::unique_ptr<MemFileServices> fs = killed(*kill), again;
    {
      RecipeFile rf(kDir, *fs);
      ASSERT_EQ(rf.file().open_file(), 0);
      again = killed(*fs);
    }
    RecipeFile rf(kDir, *again);
    ASSERT_EQ(rf.file().open_file(), 0);
    EXPECT_EQ(search(rf, "quince"), paste);
    EXPECT_EQ(index_entries(rf), derived_entries(rf));
  }
  {  // saves first: the killed save's words go in before a change takes them out
    std::unique_ptr<MemFileServices> fs = killed(*kill), again;
    {
      RecipeFile rf(kDir, *fs);
      ASSERT_EQ(rf.file().open_file(), 0);
      load(rf, "Quince Paste");
      set(rf.ingredient(1), "1 kg pears");
      ASSERT_EQ(rf.file().put_record(), 0);
      fill(rf, "Medlar Jelly", {"medlars"});
      ASSERT_EQ(rf.file().add_record(), 0);
      EXPECT_EQ(index_entries(rf), derived_entries(rf));
      again = killed(*fs);
    }
    RecipeFile rf(kDir, *again);
    ASSERT_EQ(rf.file().open_file(), 0);
    EXPECT_EQ(search(rf, "pears"), paste);
    EXPECT_EQ(search(rf, "medlars"), (std::vector<std::string>{"Medlar Jelly"}));
    EXPECT_EQ(search(rf, "quince"), paste);
    EXPECT_TRUE(search(rf, "japonica").empty());
  }
  uint64_t calls = 0;
  {  // the close first: its checkpoint writes the words, and the journal starts again
    std::unique_ptr<MemFileServices> fs = killed(*kill);
    {
      RecipeFile rf(kDir, *fs);
      ASSERT_EQ(rf.file().open_file(), 0);
      const uint64_t before = fs->mutating_calls();
      ASSERT_EQ(rf.file().close_file(), 0);
      calls = fs->mutating_calls() - before;
    }
    RecipeFile rf(kDir, *fs);
    ASSERT_EQ(rf.file().open_file(), 0);
    EXPECT_EQ(search(rf, "quince"), paste);
    EXPECT_EQ(index_entries(rf), derived_entries(rf));
  }
  // The close cut by a power loss at each of its steps.
  ASSERT_GT(calls, 0u);
  for (uint64_t step = 1; step <= calls; ++step) {
    SCOPED_TRACE(step);
    std::unique_ptr<MemFileServices> fs = killed(*kill);
    {
      RecipeFile rf(kDir, *fs);
      ASSERT_EQ(rf.file().open_file(), 0);
      fs->crash_at(step, step);
      EXPECT_NE(rf.file().close_file(), 0);
    }
    ASSERT_TRUE(fs->crashed());
    std::unique_ptr<MemFileServices> image = fs->take_crash_image();
    RecipeFile rf(kDir, *image);
    const int code = rf.file().open_file();
    ASSERT_TRUE(code == 0 || code == keyed::kKeyFileMustBeRebuilt) << code;
    if (code) {
      ASSERT_EQ(rf.file().build_keys(), 0);
    }
    EXPECT_EQ(search(rf, "quince"), paste);
    const std::set<std::string> held = index_entries(rf), wanted = derived_entries(rf);
    EXPECT_TRUE(std::includes(held.begin(), held.end(), wanted.begin(), wanted.end()));
  }
}

// A bulk batch beyond the inserts the indexes take one by one: its entries are merged with each
// index's own (the seed's, not yet checkpointed, among them) into a new file; no index is rebuilt
// from the data file, and the files are left checkpointed, so a kill then loses nothing. A kill
// at any step of the commit and merges leaves the batch whole or absent, and the indexes (after
// the rebuild the open asks for) holding every name and word of what is there, whatever the
// merges left behind (a sort's runs, a new file half written).
TEST_F(WordIndex, ALargeBulkBatchIsMergedIntoTheIndex) {
  const int adds = int(keyed::format::kCompanionBulkInserts) + 1;
  // A small sort budget, so that both merges sort in several runs on disk.
  struct SmallSorts {
    SmallSorts() { KeyedFile::set_sort_budget(64 << 10); }
    ~SmallSorts() { KeyedFile::set_sort_budget(0); }
  } small_sorts;
  auto batch = [&](MemFileServices& fs, uint64_t crash_at) {
    RecipeFile rf(kDir, fs);
    seed(rf);
    ASSERT_EQ(rf.file().begin_batch(), 0);
    for (int i = 0; i < adds; ++i) {
      fill(rf, "Bread " + std::to_string(i), {i == adds - 1 ? "rye" : "spelt"});
      ASSERT_EQ(rf.file().add_record(), 0);
    }
    if (crash_at) fs.crash_at(crash_at, crash_at);
    const int code = rf.file().commit_batch();
    EXPECT_EQ(code != 0, crash_at != 0);
  };
  std::set<std::string> written;
  fs_.on_write = [&](const std::string& path, uint64_t, std::string_view) { written.insert(path); };
  uint64_t calls = 0;
  size_t seeded = 0;
  {
    RecipeFile rf(kDir, fs_);
    seed(rf);
    seeded = rf.file().record_count();
    int rebuilds = 0;
    rf.file().set_damage_handler([&](const KeyedFile::DamageNotice& notice) {
      rebuilds += notice.kind == KeyedFile::DamageNotice::kRebuildingIndexes;
    });
    ASSERT_EQ(rf.file().begin_batch(), 0);
    for (int i = 0; i < adds; ++i) {
      fill(rf, "Bread " + std::to_string(i), {i == adds - 1 ? "rye" : "spelt"});
      ASSERT_EQ(rf.file().add_record(), 0);
    }
    written.clear();
    const uint64_t before = fs_.mutating_calls();
    ASSERT_EQ(rf.file().commit_batch(), 0);
    calls = fs_.mutating_calls() - before;
    EXPECT_EQ(rebuilds, 0);
    EXPECT_TRUE(written.count(kDir + "/TAVORIN.K01.new"));
    EXPECT_TRUE(written.count(kDir + "/TAVORIN.K02.new"));
    EXPECT_EQ(rf.file().index_entries(kByName).size(), rf.file().record_count());
    EXPECT_EQ(index_entries(rf), derived_entries(rf));
    EXPECT_EQ(search(rf, "rye"), (std::vector<std::string>{"Bread " + std::to_string(adds - 1)}));
    EXPECT_EQ(search(rf, "cinnamon").size(), 2u);
    std::unique_ptr<MemFileServices> image = killed(fs_);
    RecipeFile after(kDir, *image);
    ASSERT_EQ(after.file().open_file(), 0);
    EXPECT_EQ(search(after, "spelt").size(), size_t(adds - 1));
    EXPECT_EQ(index_entries(after), derived_entries(after));
  }
  // A kill at every step of the commit: the slots, the commit point, each sort's runs, each
  // merge's new file and its rename, the checkpoint.
  for (uint64_t back = 1; back <= calls; ++back) {
    SCOPED_TRACE(back);
    MemFileServices fs;
    batch(fs, calls + 1 - back);
    ASSERT_TRUE(fs.crashed());
    std::unique_ptr<MemFileServices> image = fs.take_crash_image();
    RecipeFile rf(kDir, *image);
    const int code = rf.file().open_file();
    ASSERT_TRUE(code == 0 || code == keyed::kKeyFileMustBeRebuilt) << code;
    if (code) {
      ASSERT_EQ(rf.file().build_keys(), 0);
    }
    const size_t spelt = search(rf, "spelt").size();
    EXPECT_TRUE(spelt == 0 || spelt == size_t(adds - 1)) << spelt;
    EXPECT_EQ(search(rf, "rye").size(), spelt ? 1u : 0u);
    EXPECT_EQ(rf.file().index_entries(kByName).size(), rf.file().record_count());
    EXPECT_EQ(rf.file().record_count(), seeded + (spelt ? size_t(adds) : 0));
    const std::set<std::string> held = index_entries(rf), wanted = derived_entries(rf);
    EXPECT_TRUE(std::includes(held.begin(), held.end(), wanted.begin(), wanted.end()));
  }
}

// build_keys rebuilds the name index, and the word index only when it does not open as it is.
TEST_F(WordIndex, BuildKeysKeepsASoundWordIndex) {
  {
    RecipeFile rf(kDir, fs_);
    seed(rf);
    ASSERT_EQ(rf.file().close_file(), 0);
  }
  std::set<std::string> written;
  fs_.on_write = [&](const std::string& path, uint64_t, std::string_view) { written.insert(path); };
  fs_.erase(kDir + "/TAVORIN.K01");
  RecipeFile rf(kDir, fs_);
  EXPECT_EQ(rf.file().open_file(), keyed::kKeyFileMustBeRebuilt);
  ASSERT_EQ(rf.file().build_keys(), 0);
  EXPECT_TRUE(written.count(kDir + "/TAVORIN.K01.new"));
  EXPECT_FALSE(written.count(kDir + "/TAVORIN.K02.new"));
  EXPECT_EQ(search(rf, "cinnamon").size(), 2u);
  EXPECT_EQ(index_entries(rf), derived_entries(rf));
}

TEST_F(WordIndex, MissingIndexIsBuiltAndADamagedOneHealed) {
  {  // enough words for a tree of several pages
    RecipeFile rf(kDir, fs_);
    seed(rf);
    for (int i = 0; i < 60; ++i) {
      fill(rf, "Stew " + std::to_string(i),
           {"beef" + std::to_string(i), "onion" + std::to_string(i), "thyme bay laurel"});
      ASSERT_EQ(rf.file().add_record(), 0);
    }
    ASSERT_EQ(rf.file().build_keys(), 0);
    ASSERT_GT(rf.file().index_stats(kWordIndex).height, 1u);
    ASSERT_EQ(rf.file().close_file(), 0);
  }
  const std::string k02 = kDir + "/TAVORIN.K02";
  const std::string good = fs_.contents(k02);
  {  // a collection made before the word index, or one that lost it
    fs_.erase(k02);
    RecipeFile rf(kDir, fs_);
    EXPECT_EQ(rf.file().open_file(), keyed::kKeyFileMustBeRebuilt);
    std::vector<uint64_t> progress;
    rf.file().set_rebuild_progress([&](uint64_t done, uint64_t total) {
      EXPECT_LE(done, total);
      progress.push_back(done * 100 / total);
    });
    ASSERT_EQ(rf.file().build_keys(), 0);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(search(rf, "cinnamon").size(), 2u);
    EXPECT_EQ(index_entries(rf), derived_entries(rf));
    ASSERT_EQ(rf.file().close_file(), 0);
  }
  {  // a tree page fails its check when the search reads it: rebuilt, and the search answers
    std::string bad = fs_.contents(k02);
    bad[keyed::format::kPageSize + 100] ^= 0x20;
    fs_.set_contents(k02, bad);
    RecipeFile rf(kDir, fs_);
    int rebuilds = 0;
    rf.file().set_damage_handler([&](const KeyedFile::DamageNotice& notice) {
      rebuilds += notice.kind == KeyedFile::DamageNotice::kRebuildingIndexes;
    });
    ASSERT_EQ(rf.file().open_file(), 0);
    EXPECT_EQ(search(rf, "cinnamon").size(), 2u);
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(index_entries(rf), derived_entries(rf));
  }
  {  // a header that fails its check: set aside as the name index's is, and rebuilt
    std::string bad = good;
    bad[20] ^= 1;
    fs_.set_contents(k02, bad);
    RecipeFile rf(kDir, fs_);
    EXPECT_EQ(rf.file().open_file(), keyed::kKeyFileMustBeRebuilt);
    EXPECT_EQ(fs_.contents(k02 + ".bad"), bad);
    ASSERT_EQ(rf.file().build_keys(), 0);
    EXPECT_EQ(search(rf, "cinnamon").size(), 2u);
  }
}

}  // namespace
}  // namespace tav::data
