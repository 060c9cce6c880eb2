// The recipe file's declaration: layout, key, memo lines and the checks at open.
#include "data/recipe_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/keyed/format.hpp"
#include "runtime/keyed/mem_file_services.hpp"

namespace tav::data {
namespace {

using keyed::error_code;

struct Fatal {
  int code;
};
void throw_fatal(std::string_view, int code, std::string_view) {
  throw Fatal{code};
}

class Recipe : public ::testing::Test {
 protected:
  void SetUp() override { keyed::set_fatal_handler(throw_fatal); }
  void TearDown() override { keyed::set_fatal_handler(nullptr); }
  void set(std::span<char> field, const std::string& v) {
    for (size_t i = 0; i < field.size(); ++i) field[i] = i < v.size() ? v[i] : ' ';
  }
  keyed::MemFileServices fs_;
};

// The description the store keeps in the file header and builds the key from, and the views the
// program reads and writes the fields through, are written separately: each field of the one
// must be exactly the bytes of the other, and the key the name's bytes.
TEST_F(Recipe, DescriptionAgreesWithTheFieldViews) {
  const keyed::FileDescription d = recipe_description();
  RecipeFile r("/r", fs_);
  const char* record = r.file().record().data();
  std::vector<std::span<char>> views = {r.name(), r.bake_time(), r.bake_temp(), r.servings()};
  for (int k = 1; k <= 14; ++k) views.push_back(r.ingredient(k));
  ASSERT_EQ(d.fields.size(), views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(d.fields[i].offset, static_cast<uint32_t>(views[i].data() - record))
        << d.fields[i].name;
    EXPECT_EQ(d.fields[i].width, views[i].size()) << d.fields[i].name;
  }
  EXPECT_EQ(d.record_length, r.file().record().size());
  EXPECT_EQ(views.back().data() + views.back().size(), record + d.record_length)
      << "no gap at the end";
  EXPECT_EQ(d.memo_length, r.instructions().size());
  ASSERT_EQ(d.keys.size(), 1u);
  ASSERT_EQ(d.keys[0].components.size(), 1u);
  EXPECT_EQ(d.keys[0].components[0].field, 0u) << "the key is the name";
  EXPECT_EQ(d.keys[0].length, r.name().size());
}

TEST_F(Recipe, FieldViewsAndLines) {
  RecipeFile r("/r", fs_);
  EXPECT_EQ(r.name().data(), r.file().record().data());
  EXPECT_EQ(r.name().size(), 34u);
  EXPECT_EQ(r.bake_time().data() - r.file().record().data(), 34);
  EXPECT_EQ(r.bake_temp().data() - r.file().record().data(), 45);
  EXPECT_EQ(r.servings().data() - r.file().record().data(), 48);
  EXPECT_EQ(r.ingredient(1).data() - r.file().record().data(), 51);
  EXPECT_EQ(r.ingredient(14).data() - r.file().record().data(), 532);
  EXPECT_EQ(r.ingredient(14).size(), 37u);
  EXPECT_EQ(r.line(1).data(), r.file().memo().data());
  EXPECT_EQ(r.line(10).data() - r.file().memo().data(), 684);
  EXPECT_EQ(r.line(10).size(), 76u);
  for (int bad : {0, 11, -1}) {
    try {
      r.line(bad);
      ADD_FAILURE() << bad;
    } catch (const Fatal& f) {
      EXPECT_EQ(f.code, keyed::kSubscriptOutOfRange);
      EXPECT_EQ(keyed::error_text(), "SUBSCRIPT OUT OF RANGE");
    }
  }
  EXPECT_THROW(r.ingredient(15), Fatal);
}

TEST_F(Recipe, StoreAndReadRecipes) {
  RecipeFile r("/r", fs_);
  EXPECT_EQ(r.file().open_file(), keyed::kFileNotFound);
  ASSERT_EQ(r.file().create_file(), 0);
  for (const char* ext : {"DAT", "K01", "MEM"})
    EXPECT_TRUE(fs_.exists(std::string("/r/TAVORIN.") + ext)) << ext;
  // A name of exactly 34 characters is stored whole; the ten full lines survive.
  std::string name34 = "Grandmother's Plum Cake With Crumb";
  ASSERT_EQ(name34.size(), 34u);
  set(r.name(), name34);
  std::string text;
  for (int i = 0; i < 760; ++i) text += char('A' + i % 26);
  std::copy(text.begin(), text.end(), r.instructions().begin());
  ASSERT_EQ(r.file().add_record(), 0);
  r.file().clear_record();
  set(r.name(), "Bread");
  set(r.line(1), "Knead.");
  ASSERT_EQ(r.file().add_record(), 0);
  // The same name in other letter case is a duplicate (of a record that is not current; the
  // current record's own name never is).
  r.file().clear_record();
  set(r.name(), "BREAD");
  EXPECT_FALSE(r.file().duplicate_test(kByName));
  ASSERT_EQ(r.file().get_record(0), keyed::kRecordNotFound);  // none current
  EXPECT_TRUE(r.file().duplicate_test(kByName));
  EXPECT_EQ(r.file().add_record(), keyed::kDuplicateKey);
  EXPECT_EQ(keyed::error_text(), "CREATES DUPLICATE KEY");
  // A blank name is stored and counted but not listed.
  r.file().clear_record();
  ASSERT_EQ(r.file().get_record(0), keyed::kRecordNotFound);  // none current
  EXPECT_EQ(r.file().add_record(), 0);
  EXPECT_EQ(r.file().record_count(), 3u);
  ASSERT_EQ(r.file().close_file(), 0);
  ASSERT_EQ(r.file().open_file(), 0);
  ASSERT_EQ(r.file().set_position(kByName), 0);
  std::vector<std::string> names;
  while (r.file().next_record() == 0) names.emplace_back(r.name().data(), 34);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(0, 5), "Bread");
  EXPECT_EQ(names[1], name34);
  EXPECT_EQ(std::string(r.instructions().data(), 760), text);
  // Delete one and add another: the deleted recipe stays recoverable, so the new one goes to the
  // end; the deleted one comes back as it was.
  ASSERT_EQ(r.file().get_record(2), 0);
  ASSERT_EQ(r.file().delete_record(), 0);
  ASSERT_EQ(r.file().close_file(), 0);
  size_t size = fs_.contents("/r/TAVORIN.DAT").size();
  ASSERT_EQ(r.file().open_file(), 0);
  r.file().clear_record();
  set(r.name(), "Scones");
  ASSERT_EQ(r.file().add_record(), 0);
  EXPECT_EQ(r.file().record_pointer(), 4u);
  ASSERT_EQ(r.file().read_deletion(2), 0);
  EXPECT_EQ(std::string(r.name().data(), 5), "Bread");
  EXPECT_EQ(std::string(r.line(1).data(), 6), "Knead.");
  ASSERT_EQ(r.file().close_file(), 0);
  EXPECT_GE(fs_.contents("/r/TAVORIN.DAT").size(), size);
}

TEST_F(Recipe, AFileOfAnotherRecordLengthStopsWith47) {
  keyed::FileDescription other = recipe_description();
  other.record_length = 600;
  keyed::KeyedFile f(other, "/r", fs_);
  ASSERT_EQ(f.create_file(), 0);
  ASSERT_EQ(f.close_file(), 0);
  RecipeFile r("/r", fs_);
  try {
    ASSERT_EQ(r.file().open_file(), 0);
    FAIL() << "opened";
  } catch (const Fatal& e) {
    EXPECT_EQ(e.code, keyed::kInvalidRecordDeclaration);
  }
}

// A failure is named for the file it was met in, whether at the open or by a read after it; a
// code the last operation did not give is named for the data file.
TEST_F(Recipe, AStoreFailureNamesTheFileItWasMetIn) {
  {
    RecipeFile r("/r", fs_);
    ASSERT_EQ(r.file().create_file(), 0);
    for (const char* name : {"Apple Pie", "Bread"}) {
      r.file().clear_record();
      set(r.name(), name);
      ASSERT_EQ(r.file().add_record(), 0);
    }
    ASSERT_EQ(r.file().close_file(), 0);
  }
  auto damage = [this](const std::string& path, size_t at) {
    std::string bytes = fs_.contents(path);
    bytes[at] ^= 0x20;
    fs_.set_contents(path, bytes);
  };
  // Record 1's instructions.
  damage("/r/TAVORIN.MEM", keyed::format::kMemoSlotsOffset + keyed::format::kSlotHeader + 3);
  RecipeFile r("/r", fs_);
  std::vector<std::string> said;
  auto say = [&said](const std::string& line) { said.push_back(line); };
  ASSERT_TRUE(open_for_command(r, false, say));
  ASSERT_EQ(r.file().get_record(1), keyed::kInvalidMemoFile);
  EXPECT_EQ(store_failure(keyed::kInvalidMemoFile), "TAVORIN.MEM: INVALID MEMO FILE");
  ASSERT_EQ(r.file().get_record(2), 0);
  EXPECT_EQ(store_failure(keyed::kInvalidMemoFile), "TAVORIN.DAT: INVALID MEMO FILE");
  ASSERT_EQ(r.file().close_file(), 0);
  EXPECT_TRUE(said.empty());
  damage("/r/TAVORIN.JNL", 1);  // its magic
  EXPECT_FALSE(open_for_command(r, false, say));
  EXPECT_EQ(said, std::vector<std::string>{"TAVORIN.JNL: INVALID JOURNAL FILE"});
  // A read that fails in the word index: named for it, not the data file or the name index.
  said.clear();
  fs_.erase("/r/TAVORIN.JNL");
  ASSERT_TRUE(open_for_command(r, false, say));  // the journal made afresh
  ASSERT_EQ(r.file().close_file(), 0);
  fs_.fail_calls("/r/TAVORIN.K02", keyed::MemFileServices::Call::kRead, EIO);
  EXPECT_FALSE(open_for_command(r, false, say));
  EXPECT_EQ(said, std::vector<std::string>{"TAVORIN.K02: READ FAULT"});
}

}  // namespace
}  // namespace tav::data
