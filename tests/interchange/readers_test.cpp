// The readers of the formats told apart by content: saved web pages, MasterCook XML and text,
// RecipeML, Paprika, zip archives (Nextcloud Cookbook among them) and Cooklang, and the naming
// of the files that are in none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interchange/archive_maker.hpp"
#include "interchange/charset.hpp"
#include "interchange/codec.hpp"
#include "interchange/collection.hpp"
#include "interchange/detect.hpp"
#include "interchange/recipe.hpp"
#include "runtime/keyed/mem_file_services.hpp"

namespace tav::interchange {
namespace {

using testing::gzip_of;
using testing::zip_of;

// Feeds small inputs, built in the source itself, to the readers and compares what comes back as
// plain UTF-8 strings. A test passes bytes to read_any, which judges the format itself, or
// straight to one format's reader, and gets a ParseResult. In it, recipes, notes and not_kept tell
// what came in and what was left behind, while error.expected or file_is explains a refusal. The
// helpers turn the UTF-32 text of a recipe into a Seen and flatten the notes for failure messages.
// Tests share only constant inputs and helpers, and they assert ok or the recipe count before
// indexing, since an index into an empty vector would be undefined.
std::vector<std::string> u8(const std::vector<std::u32string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(to_utf8(s));
  return out;
}
using Lines = std::vector<std::string>;

// The recipe as the collection would store it, field by field.
struct Seen {
  // seen() fills this struct by position, so the order of the members is part of its contract.
  // Four of them have the same type, and swapping two here would compile and quietly compare the
  // wrong fields.
  std::string name, time, temp, servings;
  Lines ingredients, instructions;
};
// The time here is the recipe's bake_time, whatever source field the reader chose for it, so tests
// on this member also fix which of several times wins.
Seen seen(const SourceRecipe& r) {
  return {to_utf8(r.name),     to_utf8(r.bake_time), to_utf8(r.bake_temp),
          to_utf8(r.servings), u8(r.ingredients),    u8(r.instructions)};
}
// Uses EXPECT rather than ASSERT so that one run reports all differing fields. A failure points to
// a line in here, not to the caller.
void expect_same(const Seen& a, const Seen& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(a.temp, b.temp);
  EXPECT_EQ(a.servings, b.servings);
  EXPECT_EQ(a.ingredients, b.ingredients);
  EXPECT_EQ(a.instructions, b.instructions);
}

// Gives one "line: text" row for each note and an empty string when there are none. Tests both
// print it on failure and search it for a phrase.
std::string notes_of(const ParseResult& r) {
  std::string out;
  for (const ReadNote& n : r.notes) out += std::to_string(n.line) + ": " + n.text + "\n";
  return out;
}

TEST(Detection, TellsFormatsApartByContentAndNamesTheRest) {
  // The name decides only when the content does not: "Boil the water." is Cooklang because the
  // file is called tea.cook, while a similar sentence in tea.txt is no recipe, although it holds
  // an @ in a mail address. Where the content speaks, the name loses, as with Meal-Master text
  // called x.json or a PDF called recipes.mmf.
  struct Case {
    // The bytes are a std::string because a case may hold a zero byte. The binary case passes its
    // length of 7, since without it the string would end after "abc" and be tested as plain text.
    std::string bytes, name;
    Content content;
    const char* what;
  } cases[] = {
      {"MMMMM----- Recipe via Meal-Master\n", "x.json", Content::kMealMaster, ""},
      {"\xEF\xBB\xBF  [{\"@type\": \"Recipe\"}]", "x.txt", Content::kJson, ""},
      {"{\\rtf1\\ansi Soup}", "soup.json", Content::kOther, "an RTF document"},
      {"<!-- saved from url=(0014)about:internet -->\n<!DOCTYPE html><html>", "a.txt",
       Content::kHtml, ""},
      {"<div itemscope>", "", Content::kHtml, ""},
      {"<?xml version=\"1.0\" standalone=\"yes\" encoding=\"ISO-8859-1\"?>\n"
       "<!DOCTYPE mx2 SYSTEM \"mx2.dtd\">\n<mx2 source=\"x\">",
       "", Content::kMx2, ""},
      {"<?xml version=\"1.0\"?><!-- c --><recipeml version=\"0.5\">", "", Content::kRecipeMl, ""},
      {"<?xml version=\"1.0\"?><rss>", "", Content::kOther, "an XML document <rss>"},
      {"\n  *  Exported from  MasterCook  *\n\n  Pie\n", "pie.mmf", Content::kMxp, ""},
      {"Add @salt{1%tsp} and stir.\n", "notes.txt", Content::kCooklang, ""},
      {">> servings: 2\nStir.\n", "", Content::kCooklang, ""},
      {"Boil the water.\n", "tea.cook", Content::kCooklang, ""},
      {"Boil the water; mail me@example.org.\n", "tea.txt", Content::kOther,
       "a text file holding no recipe of a format that is read"},
      {"%PDF-1.7\n", "recipes.mmf", Content::kOther, "a PDF"},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), "", Content::kOther,
       "a Word, Excel or other Office document of the old kind"},
      {"\x89PNG\r\n", "", Content::kOther, "a PNG image"},
      {"\xFF\xD8\xFF\xE0", "", Content::kOther, "a JPEG image"},
      {std::string("PK\x03\x04", 4), "x.txt", Content::kZip, ""},
      {"\x1F\x8B\x08", "", Content::kGzip, ""},
      {" \n\t\n", "", Content::kOther, "an empty file"},
      {std::string("abc\0def", 7), "", Content::kOther, "a binary file of no known kind"},
  };
  for (const Case& c : cases) {
    Detected d = detect_content(c.bytes, c.name);
    // The enum values are compared as int so that a failure prints numbers, and the input bytes
    // are streamed to show which row failed.
    EXPECT_EQ(int(d.content), int(c.content)) << c.bytes;
    EXPECT_EQ(d.what, c.what) << c.bytes;
  }
  // The description that detection gives must also reach the caller of read_any, as file_is with
  // ok false, so that a refused file can be named to the user.
  ParseResult pdf = read_any("%PDF-1.7\n", "x.mmf");
  EXPECT_FALSE(pdf.ok);
  EXPECT_EQ(pdf.file_is, "a PDF");
}

// A page as saved from a recipe site: several script blocks (one not JSON-LD, one about the
// site, one broken), markup around them, and microdata that must give way to the JSON-LD.
const char kRecipeJson[] = R"({"@context": "https://schema.org", "@type": "Recipe",
  "name": "Lemon &amp; Thyme Chicken", "recipeYield": ["4", "4 servings"],
  "recipeIngredient": ["1 chicken", "2 lemons", "4 sprigs thyme"],
  "recipeInstructions": [{"@type": "HowToSection", "name": "Roast",
     "itemListElement": [{"@type": "HowToStep", "text": "Stuff the <b>chicken</b>."},
                         {"@type": "HowToStep", "text": "Roast until golden."}]}],
  "cookTime": "PT1H20M"})";

// The first script is ordinary JavaScript with a JSON-LD tag inside a string, so a reader that
// merely searches for the tag would start in the wrong place. The three real JSON-LD blocks
// follow: the site, the broken one and the recipe, whose type attribute differs in case and has a
// parameter. The body leaves tags unclosed and holds a microdata recipe called "Other", which
// would show up as a second recipe or a wrong name if it were not passed over.
std::string saved_page(const std::string& json_ld) {
  return "<!DOCTYPE html>\n<html lang=en><head><meta charset=utf-8>\n"
         "<script>var x = '<script type=\"application/ld+json\">';</script>\n"
         "<script type=\"application/ld+json\">{\"@type\": \"WebSite\", \"name\": \"Site\"}"
         "</script>\n<script type='application/ld+json'>{\"@type\": \"Recipe\",</script>\n"
         "<script type=\"Application/LD+JSON; charset=utf-8\">\n" +
         json_ld +
         "\n</script></head>\n<body><div class=a><p>Unclosed <b>markup <i>here</div>\n"
         "<div itemscope itemtype=\"https://schema.org/Recipe\"><span itemprop=name>Other</span>"
         "</div><table><tr><td>cell</table></body></html>\n";
}

TEST(HtmlRead, ASavedPageGivesExactlyTheRecipeOfItsJsonLd) {
  // Reading the same JSON without a page gives the yardstick, so the test shows that the HTML
  // around it changes nothing, whatever the JSON reader makes of the recipe.
  ParseResult alone = read_json(kRecipeJson);
  ParseResult page = read_html(saved_page(kRecipeJson));
  ASSERT_TRUE(alone.ok);
  ASSERT_TRUE(page.ok) << page.file_is;
  ASSERT_EQ(page.recipes.size(), 1u);
  expect_same(seen(page.recipes[0]), seen(alone.recipes[0]));
  // Comparing the fitted records as well covers the form that goes into storage, beyond the fields
  // that Seen picks out.
  FittedRecipe a = fit_recipe(alone.recipes[0]), b = fit_recipe(page.recipes[0]);
  EXPECT_EQ(a.stored.record, b.stored.record);
  EXPECT_EQ(a.stored.instructions, b.stored.instructions);
  // The JSON text holds "&amp;", so the entity has to be decoded inside the string values and not
  // only in the page's markup.
  EXPECT_EQ(seen(page.recipes[0]).name, "Lemon & Thyme Chicken");
  EXPECT_EQ(seen(page.recipes[0]).time, "1 hr 20 min");
  // The broken block is reported; the others say nothing.
  EXPECT_EQ(page.notes.size(), 1u) << notes_of(page);
  // Blocks are counted among the JSON-LD scripts alone and from 1. The site's block is 1 and the
  // broken one 2, and the JavaScript before them does not count.
  EXPECT_NE(notes_of(page).find("JSON-LD script block 2 is not well-formed"), std::string::npos)
      << notes_of(page);
}

// Three shapes are covered: a top-level array, an @graph list with an entry of another type to
// pass over, and an @type that is itself a list containing "Recipe". The recipes must keep their
// order across blocks.
TEST(HtmlRead, EveryRecipeOfAPageComesInFromArraysGraphsAndSeveralBlocks) {
  std::string html =
      "<html><head><script type=\"application/ld+json\">[{\"@type\": \"Recipe\", \"name\": "
      "\"One\"}, {\"@type\": \"Recipe\", \"name\": \"Two\"}]</script><script "
      "type=\"application/ld+json\">{\"@graph\": [{\"@type\": \"Person\"}, {\"@type\": "
      "[\"Recipe\", \"Thing\"], \"name\": \"Three\"}]}</script></head></html>";
  ParseResult r = read_html(html);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.recipes.size(), 3u);
  EXPECT_EQ(seen(r.recipes[2]).name, "Three");
  EXPECT_TRUE(r.numbered);
  EXPECT_EQ(r.recipes[2].line, 3u);
}

TEST(HtmlRead, MicrodataWhenThePageHasNoJsonLd) {
  // Declared Windows-1252: 0xE9 is e acute, 0x92 a typographic apostrophe.
  std::string html =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
      "</head><body><article itemscope itemtype=\"http://schema.org/Recipe\">\n"
      "<h1 itemprop=\"name\">Mom\x92s   Caf\xE9\n Bread</h1>\n"
      "<time itemprop=\"prepTime\" datetime=\"PT10M\">10 min</time>"
      "<meta itemprop=\"cookTime\" content=\"PT45M\">\n"
      "<span itemprop=\"recipeYield\">2 loaves</span>\n"
      "<div itemprop=\"author\" itemscope itemtype=\"http://schema.org/Person\">"
      "<span itemprop=\"name\">Ann</span></div>\n"
      "<ul><li itemprop=\"recipeIngredient\">500 g <b>flour</b></li>"
      "<li itemprop=\"ingredients\">1 tsp salt</li>"
      "<li itemprop=\"recipeIngredient\">300 ml water</li></ul>\n"
      "<ol><li itemprop=\"recipeInstructions\" itemscope itemtype=\"http://schema.org/HowToStep\">"
      "<span itemprop=\"text\">Knead well.</span></li>"
      "<li itemprop=\"recipeInstructions\" itemscope itemtype=\"http://schema.org/HowToStep\">"
      "Rise an hour.</li></ol>"
      "<div itemprop=\"recipeInstructions\"><p>Shape.</p><p>Bake.</p></div>"
      "</article>\n<div itemscope itemtype=\"https://schema.org/Recipe\"><b itemprop=\"name\">"
      "Second</b></div></body></html>";
  // The second itemscope lies outside the article, so it must open a recipe of its own and not
  // rename the first.
  ParseResult r = read_html(html);
  ASSERT_TRUE(r.ok) << r.file_is;
  ASSERT_EQ(r.recipes.size(), 2u);
  Seen s = seen(r.recipes[0]);
  // Three spaces and a line break inside the heading each shrink to one space. The nested Person
  // also has a "name" property, but it belongs to the inner itemscope, so "Ann" must not replace
  // the recipe's name.
  EXPECT_EQ(s.name, "Mom\u2019s Caf\u00e9 Bread");
  // The cooking time of 45 minutes wins over the 10 minutes of preparation. The value comes from
  // the content attribute of a meta element, which has no text to fall back on.
  EXPECT_EQ(s.time, "45 min");
  EXPECT_EQ(s.servings, "2 loaves");
  // The older property name "ingredients" counts the same as "recipeIngredient", and the two are
  // merged in page order. Markup within an item, such as the bold "flour", leaves only its text.
  EXPECT_EQ(s.ingredients, (Lines{"500 g flour", "1 tsp salt", "300 ml water"}));
  // Three ways of writing a step are mixed: a HowToStep with a text property, one with bare text,
  // and a single element whose two paragraphs must become two steps rather than run together.
  EXPECT_EQ(s.instructions, (Lines{"Knead well.", "Rise an hour.", "Shape.", "Bake."}));
  EXPECT_EQ(seen(r.recipes[1]).name, "Second");
}

TEST(HtmlRead, TheEncodingIsTheDeclaredOneElseUtf8ElseWindows1252) {
  struct Case {
    // An empty head leaves the page without a declaration. The lone byte 0xE9 is not valid UTF-8,
    // so that page falls back to Windows-1252, as does the one that declares utf-8 wrongly. A page
    // declaring ISO-8859-1 is read as Windows-1252 too, since 0x93 would be a control character in
    // the strict reading and not a quotation mark. The koi8-r row shows that other declared
    // encodings are honoured.
    const char* head;
    std::string name, expected;
  } cases[] = {
      {"", "Caf\xE9 \x93Soup\x94", "Caf\u00e9 \u201cSoup\u201d"},
      {"", "Caf\u00e9", "Caf\u00e9"},
      {"<meta charset=\"ISO-8859-1\">", "\x93Soup\x94", "\u201cSoup\u201d"},
      {"<meta charset=\"utf-8\">", "Caf\xE9", "Caf\u00e9"},  // not UTF-8 after all
      {"<meta http-equiv=Content-Type content=\"text/html; charset=koi8-r\">", "\xC1\xC2",
       "\u0430\u0431"},
  };
  for (const Case& c : cases) {
    ParseResult r = read_html(std::string("<html><head>") + c.head +
                              "</head><body><div itemscope itemtype=\"https://schema.org/Recipe\">"
                              "<h1 itemprop=\"name\">" +
                              c.name + "</h1></div></body></html>");
    ASSERT_TRUE(r.ok) << c.head;
    EXPECT_EQ(seen(r.recipes[0]).name, c.expected) << c.head;
  }
}

TEST(HtmlRead, APageWithoutRecipesAndADeepOneAreNamedNotCrashedOn) {
  ParseResult none = read_html("<html><body><p>Nothing to cook</p></body></html>");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.file_is, "a web page holding no schema.org recipe (JSON-LD or microdata)");
  // This opening is 12 characters long, which is why substr(12) below can cut it off and reuse the
  // rest inside another body. The loop adds 400,000 elements that never close, so a reader or a
  // cleanup that recursed once for each level could exhaust the stack.
  std::string deep = "<html><body>";
  for (int i = 0; i < 200000; ++i) deep += "<div><span>";
  ParseResult d = read_html(deep);
  EXPECT_FALSE(d.ok);
  // JSON-LD before the depth runs out still comes in, and the cut is reported as a loss.
  std::string before = "<html><head><script type=\"application/ld+json\">" +
                       std::string(kRecipeJson) + "</script></head><body>" + deep.substr(12);
  // The recipe lies in the head, before the nesting starts, so hitting the depth limit must not
  // throw away what was already found. Here ok stays true and the loss shows only as a note.
  ParseResult b = read_html(before);
  ASSERT_TRUE(b.ok);
  ASSERT_EQ(b.notes.size(), 1u);
  EXPECT_TRUE(b.notes[0].loss);
  EXPECT_NE(b.notes[0].text.find("nested deeper than"), std::string::npos) << b.notes[0].text;
}

// The number k appears in the name, the amount and a direction, so a recipe that is mixed up with
// its neighbour is noticed. Servings cycle from 1 to 12: k = 100 gives 100 % 12 + 1 = 5. The CRLF
// inside the second direction tests that one DirT can yield two steps.
std::string mx2_recipe(int k) {
  std::string n = std::to_string(k);
  return "<RcpE name=\"Recipe " + n +
         "\" author=\"Cook\">\n<RTxt><![CDATA[raw]]></RTxt>\n"
         "<Serv qty=\"" +
         std::to_string(k % 12 + 1) +
         "\"/>\n<PrpT elapsed=\"0:15\"/>\n"
         "<CatS><CatT>Soups</CatT></CatS>\n"
         "<IngR name=\"BROTH\" code=\"S\"/>\n"
         "<IngR name=\"water\" unit=\"cups\" qty=\"" +
         n +
         "\"><IPrp>boiling</IPrp></IngR>\n"
         "<IngR name=\"salt\"/>\n"
         "<DirS><DirT>Boil " +
         n +
         " cups.</DirT>\n<DirT>Season.\r\nServe.</DirT></DirS>\n"
         "<TTim elapsed=\"1:05\"/>\n</RcpE>\n";
}

TEST(Mx2Read, AHundredRecipesComeInWhole) {
  std::string file =
      "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"ISO-8859-1\"?>\n"
      "<!DOCTYPE mx2 SYSTEM \"mx2.dtd\">\n<mx2 source=\"2000\" "
      "date=\"x\">\n<Summ><Nam>x</Nam></Summ>\n";
  for (int k = 1; k <= 100; ++k) file += mx2_recipe(k);
  file += "</mx2>\n";
  ParseResult r = read_any(file, "all.mx2");
  ASSERT_TRUE(r.ok) << r.error.expected;
  // The raw CDATA text in the records is passed over without a note. Only the kinds of content
  // listed in not_kept are reported as left out.
  EXPECT_TRUE(r.notes.empty()) << notes_of(r);
  ASSERT_EQ(r.recipes.size(), 100u);
  for (int k = 1; k <= 100; ++k) {
    Seen s = seen(r.recipes[size_t(k - 1)]);
    EXPECT_EQ(s.name, "Recipe " + std::to_string(k));
    EXPECT_EQ(s.servings, std::to_string(k % 12 + 1));
    // An IngR with code "S" is a heading and gains a colon, the IPrp text follows the ingredient
    // after a comma, and an ingredient with only a name has no stray spaces from its missing
    // amount and unit.
    EXPECT_EQ(s.ingredients, (Lines{"BROTH:", std::to_string(k) + " cups water, boiling", "salt"}));
    EXPECT_EQ(s.instructions, (Lines{"Boil " + std::to_string(k) + " cups.", "Season.", "Serve."}));
    EXPECT_EQ(s.time, "1 hr 5 min");  // the total time before the preparation time
  }
  EXPECT_EQ(r.recipes[1].line, 18u);  // 13 lines each, one more for the line break in a step
  // As a set, not_kept names each kind once, however many of the hundred recipes had it.
  EXPECT_EQ(r.not_kept, (std::set<std::string>{"authors", "categories"}));
}

TEST(Mx2Read, Windows1252InAFileDeclaredUtf8AndMalformedFilesReadAsFarAsTheyGo) {
  std::string cp1252 =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><mx2><RcpE name=\"Mom\x92s Cr\xE8me\">"
      "<DirT>\x93Stir\x94 \x96 gently</DirT></RcpE></mx2>";
  // The bytes 0x92, 0xE8, 0x93, 0x94 and 0x96 here do not form valid UTF-8, so the declaration is
  // overruled. In Windows-1252 they are the apostrophe, e grave, the two quotation marks and the
  // en dash expected below.
  ParseResult a = read_mx2(cp1252);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.recipes.size(), 1u);
  EXPECT_EQ(seen(a.recipes[0]).name, "Mom\u2019s Cr\u00e8me");
  EXPECT_EQ(seen(a.recipes[0]).instructions, (Lines{"\u201cStir\u201d \u2013 gently"}));

  std::string broken =
      "<mx2><RcpE name=\"One\"><DirT>Mix & stir</DirT></RcpE>\n"
      "<RcpE name=\"Two\"><IngR name=\"egg\" qty=\"1\"></RcpE>\n"
      "<RcpE name=\"Three\"></RcpE></mx2>";
  ParseResult b = read_mx2(broken);
  ASSERT_TRUE(b.ok);
  // Only the first recipe is required. How many of the later ones are recovered is deliberately
  // left open by the lower bound.
  ASSERT_GE(b.recipes.size(), 1u);
  EXPECT_EQ(seen(b.recipes[0]).name, "One");
  ASSERT_EQ(b.notes.size(), 1u);
  EXPECT_TRUE(b.notes[0].loss);
  EXPECT_EQ(b.notes[0].line, 1u);
  EXPECT_NE(b.notes[0].text.find("malformed XML"), std::string::npos);

  // Well-formed XML without a recipe is still a failure, and the error names the element that was
  // looked for.
  ParseResult none = read_mx2("<mx2><Summ/></mx2>");
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.error.expected.find("<RcpE>"), std::string::npos);
  std::string deep = "<mx2><RcpE name=\"Deep\">";
  for (int i = 0; i < 100000; ++i) deep += "<x>";
  ParseResult d = read_mx2(deep);  // no crash; the recipe never closes
  EXPECT_FALSE(d.ok);
}

TEST(MxpRead, BannerTitleServingsTableAndDirections) {
  // The two banners differ in their spacing and both must be recognised. A banner also ends the
  // recipe before it, so "Toast" must not become a direction of the crumble.
  std::string file =
      "Some mail text before.\r\n\r\n"
      "                     *  Exported from  MasterCook  *\r\n\r\n"
      "                              Apple Crumble\r\n\r\n"
      "Recipe By     : Aunt May\r\n"
      "Serving Size  : 6     Preparation Time :1:15\r\n"
      "Categories    : Desserts                         Fruit\r\n\r\n"
      "  Amount  Measure       Ingredient -- Preparation Method\r\n"
      "--------  ------------  --------------------------------\r\n"
      "   6      medium        apples -- peeled and sliced\r\n"
      "   1 1/2  cups          flour\r\n"
      "                        TOPPING\r\n\r\n"
      "Heat the oven.\r\n\r\nBake until brown.\r\n\r\n"
      "                   - - - - - - - - - - - - - - - - - - -\r\n\r\n"
      "NOTES : Good cold.\r\n"
      "\r\n* Exported from MasterCook *\r\n\r\nToast\r\n\r\n"
      "Serving Size  : 1     Preparation Time :0:00\r\n"
      "  Amount  Measure       Ingredient -- Preparation Method\r\n"
      "--------  ------------  --------------------------------\r\n"
      "   1      slice         bread\r\n\r\nToast it.\r\n";
  ParseResult r = read_any(file, "a.mxp");
  ASSERT_TRUE(r.ok) << r.error.expected;
  ASSERT_EQ(r.recipes.size(), 2u);
  Seen a = seen(r.recipes[0]);
  EXPECT_EQ(a.name, "Apple Crumble");
  EXPECT_EQ(a.servings, "6");
  EXPECT_EQ(a.time, "1 hr 15 min");
  // The " -- " before a preparation method turns into a comma. "TOPPING" has no amount and stays
  // as written, without the colon that a marked heading gets in the MX2 format.
  EXPECT_EQ(a.ingredients,
            (Lines{"6 medium apples, peeled and sliced", "1 1/2 cups flour", "TOPPING"}));
  // A blank line between two directions is kept as an empty entry, while those before the row of
  // dashes are dropped. The notes after that row stay out of the directions and appear in not_kept
  // instead.
  EXPECT_EQ(a.instructions, (Lines{"Heat the oven.", "", "Bake until brown."}));
  // The mail text and the blank line after it are skipped, so the recipe's line is that of its
  // banner.
  EXPECT_EQ(r.recipes[0].line, 3u);
  Seen b = seen(r.recipes[1]);
  EXPECT_EQ(b.name, "Toast");
  // A preparation time of 0:00 counts as no time given and leaves the field empty.
  EXPECT_EQ(b.time, "");
  EXPECT_EQ(b.ingredients, (Lines{"1 slice bread"}));
  EXPECT_EQ(b.instructions, (Lines{"Toast it."}));
  EXPECT_EQ(r.not_kept, (std::set<std::string>{"authors", "categories", "notes and nutrition"}));
}

TEST(RecipeMlRead, HeadIngredientsWithDivisionsAndDirections) {
  // The XML declaration follows the opening of the raw string directly, because XML allows nothing
  // before it, not even a line break.
  std::string file = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE recipeml PUBLIC "-//FormatData//DTD RecipeML 0.5//EN" "recipeml.dtd">
<recipeml version="0.5">
  <recipe>
    <head>
      <title>Pancakes</title>
      <categories><cat>Breakfast</cat></categories>
      <yield><range><q1>6</q1><q2>8</q2></range><unit>pancakes</unit></yield>
      <preptime type="preparation"><time><qty>10</qty><timeunit>minutes</timeunit></time></preptime>
      <preptime type="cooking"><time><qty>20</qty><timeunit>minutes</timeunit></time></preptime>
    </head>
    <ingredients>
      <ing><amt><qty>1 <frac><n>1</n><d>2</d></frac></qty><unit>cups</unit></amt><item>flour</item><prep>sifted</prep></ing>
      <ing-div><title>Topping</title>
        <ing><amt><qty>2</qty><unit>tbsp</unit></amt><item>syrup</item><ing-note>any kind</ing-note></ing>
      </ing-div>
    </ingredients>
    <directions>
      <step>Mix the batter.</step>
      <dir-div><title>Cooking</title><step>Fry each side.</step></dir-div>
    </directions>
  </recipe>
</recipeml>
)";
  ParseResult r = read_any(file, "p.xml");
  ASSERT_TRUE(r.ok) << r.error.expected;
  ASSERT_EQ(r.recipes.size(), 1u);
  Seen s = seen(r.recipes[0]);
  EXPECT_EQ(s.name, "Pancakes");
  // The q1 and q2 of the range are joined by a hyphen, and the unit follows.
  EXPECT_EQ(s.servings, "6-8 pancakes");
  // Both times have the same element name and differ only in the type attribute. The one for
  // cooking wins, although the one for preparation comes first.
  EXPECT_EQ(s.time, "20 minutes");
  // The whole number and the nested frac combine to "1 1/2". The title of a division becomes a
  // line of its own with a colon, ahead of the ingredients inside it, and dir-div does the same
  // among the steps.
  EXPECT_EQ(s.ingredients, (Lines{"1 1/2 cups flour, sifted", "Topping:", "2 tbsp syrup"}));
  EXPECT_EQ(s.instructions, (Lines{"Mix the batter.", "Cooking:", "Fry each side."}));
  EXPECT_EQ(r.not_kept, (std::set<std::string>{"categories"}));

  // The unclosed title makes the whole file fail with a line number. This differs from the MX2
  // reader, which keeps the recipes it found before the fault.
  ParseResult bad = read_recipeml("<recipeml><recipe><head><title>X</head></recipe></recipeml>");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.line, 1u);
  EXPECT_NE(bad.error.expected.find("well-formed XML"), std::string::npos);
}

// The import's line for what a file's readers left out agrees in number with what it names.
TEST(RecipeMlRead, TheNotKeptLineAgreesWithWhatItNames) {
  // The rows cover a plural noun, two that take "is", one label that is already a pair, and two
  // kinds together. In the last row equipment comes first in the file but second in the message,
  // since not_kept is a sorted set.
  const struct {
    const char* head;  // inside <head>, after the title
    const char* line;
  } cases[] = {
      {"<categories><cat>Breakfast</cat></categories>", "r.xml: categories are not kept"},
      {"<equipment>pan</equipment>", "r.xml: equipment is not kept"},
      {"<nutrition>high</nutrition>", "r.xml: nutrition is not kept"},
      {"<note>Good.</note>", "r.xml: notes and descriptions are not kept"},
      {"<equipment>pan</equipment><categories><cat>Breakfast</cat></categories>",
       "r.xml: categories and equipment are not kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string file = std::string("<recipeml><recipe><head><title>Toast</title>") + c.head +
                             "</head><ingredients><ing><item>bread</item></ing></ingredients>"
                             "<directions><step>Toast it.</step></directions></recipe></recipeml>";
    keyed::MemFileServices fs;
    data::RecipeFile rf("/c", fs);
    // The collection's file has to exist before the import can write to it. It lives in the
    // in-memory file services, and each row starts with a new one, so Toast is never a duplicate
    // of an earlier row's recipe.
    ASSERT_EQ(rf.file().create_file(), 0);
    Report rep = import_recipes(rf, {{"r.xml", file}}, Duplicates::kSkip);
    EXPECT_EQ(rep.done, 1u);
    // Looks for the line among the messages instead of comparing the whole list, so further
    // messages do not break the test.
    EXPECT_NE(std::find(rep.messages.begin(), rep.messages.end(), c.line), rep.messages.end())
        << ::testing::PrintToString(rep.messages);
  }
}

// In a raw string "\n" stays a backslash and an n, which is the escape JSON needs. A real line
// break inside a JSON string would be malformed.
const char kPaprikaJson[] =
    R"({"name": "Flapjacks", "ingredients": "200 g oats\n100 g butter\n\n3 tbsp syrup",
  "directions": "Melt the butter.\nStir in the oats.", "servings": "12", "cook_time": "25 min",
  "prep_time": "10 min", "notes": "Keeps a week.", "photo_data": "iVBORw0KGgo=", "categories": ["Baking"],
  "rating": 5, "uid": "A1"})";

TEST(PaprikaRead, ASingleRecipeAndAnExportOfMany) {
  // The bytes are unpacked first and the JSON within is then recognised by its content, so this
  // goes through detection, gzip and the Paprika reader in one call.
  ParseResult one = read_any(gzip_of(kPaprikaJson), "Flapjacks.paprikarecipe");
  ASSERT_TRUE(one.ok) << one.error.expected << one.file_is;
  ASSERT_EQ(one.recipes.size(), 1u);
  Seen s = seen(one.recipes[0]);
  EXPECT_EQ(s.name, "Flapjacks");
  EXPECT_EQ(s.servings, "12");
  EXPECT_EQ(s.time, "25 min");
  // The text is split at its line breaks, and the empty line between butter and syrup is dropped.
  EXPECT_EQ(s.ingredients, (Lines{"200 g oats", "100 g butter", "3 tbsp syrup"}));
  EXPECT_EQ(s.instructions, (Lines{"Melt the butter.", "Stir in the oats."}));
  // The photo, the notes and the categories are reported as left out, while the rating and the uid
  // are passed over in silence.
  EXPECT_EQ(one.not_kept, (std::set<std::string>{"categories", "notes", "photos"}));

  std::string second = R"({"name": "Tea", "ingredients": "1 bag", "directions": "Steep."})";
  // An export of many is a zip whose entries are each gzip-compressed, so unpacking happens twice.
  // As in a page with several recipes, line is then the position within the export.
  ParseResult many = read_any(zip_of({{"Flapjacks.paprikarecipe", gzip_of(kPaprikaJson)},
                                      {"Tea.paprikarecipe", gzip_of(second)}}),
                              "My Recipes.paprikarecipes");
  ASSERT_TRUE(many.ok) << many.file_is;
  ASSERT_EQ(many.recipes.size(), 2u);
  EXPECT_EQ(seen(many.recipes[1]).name, "Tea");
  EXPECT_EQ(many.recipes[1].line, 2u);
  EXPECT_TRUE(many.notes.empty()) << notes_of(many);

  // Forty bytes keep the gzip header, so the file is still recognised as gzip and it is the
  // unpacking that fails. That is told through error.expected. The intact gzip below, with JSON
  // that is no recipe, is described by file_is instead.
  ParseResult torn = read_any(gzip_of(kPaprikaJson).substr(0, 40), "x.paprikarecipe");
  EXPECT_FALSE(torn.ok);
  EXPECT_NE(torn.error.expected.find("gzip"), std::string::npos) << torn.error.expected;
  ParseResult other = read_any(gzip_of("[1, 2]"), "x.gz");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.file_is, "a gzip-compressed file holding no Paprika recipe");
}

TEST(ZipRead, NextcloudFoldersOfficeDocumentsAndArchivesWithoutRecipes) {
  std::string recipe_json = R"({"@context": "http://schema.org", "@type": "Recipe", "name": "Pesto",
    "recipeYield": 4, "prepTime": "PT0H15M0S", "recipeIngredient": ["basil", "pine nuts"],
    "recipeInstructions": ["Blend.", "Season."], "image": "full.jpg"})";
  // The pictures cause no loss notes and are covered by "photos" in not_kept. The PDF does get a
  // note, with its path in the archive so that the user can find it.
  ParseResult nc = read_any(zip_of({{"Recipes/Pesto/recipe.json", recipe_json},
                                    {"Recipes/Pesto/full.jpg", "\xFF\xD8\xFF\xE0 jpeg"},
                                    {"Recipes/Pesto/thumb.jpg", "\xFF\xD8\xFF\xE0 jpeg"},
                                    {"Recipes/Soup/recipe.json",
                                     "{\"@type\": \"Recipe\", "
                                     "\"name\": \"Soup\"}"},
                                    {"Recipes/readme.pdf", "%PDF-1.4"}}),
                            "cookbook.zip");
  ASSERT_TRUE(nc.ok) << nc.file_is;
  ASSERT_EQ(nc.recipes.size(), 2u);
  Seen p = seen(nc.recipes[0]);
  EXPECT_EQ(p.name, "Pesto");
  EXPECT_EQ(p.servings, "4");
  // With no cooking time given, the preparation time is used. The zero hours and seconds of
  // PT0H15M0S are left out of the text.
  EXPECT_EQ(p.time, "15 min");
  EXPECT_EQ(p.instructions, (Lines{"Blend.", "Season."}));
  EXPECT_EQ(nc.not_kept, (std::set<std::string>{"photos"}));
  ASSERT_EQ(nc.notes.size(), 1u) << notes_of(nc);
  EXPECT_EQ(nc.notes[0].text, "Recipes/readme.pdf: a PDF; nothing imported from it");
  EXPECT_TRUE(nc.notes[0].loss);

  ParseResult word = read_any(zip_of({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
                                      {"word/document.xml", "<?xml version=\"1.0\"?><w/>"}}),
                              "recipes.zip");
  EXPECT_FALSE(word.ok);
  // An Office document is itself a zip, so it has to be told from its entries. Otherwise it would
  // get the vague answer given to the next archive.
  EXPECT_EQ(word.file_is, "a Word document");
  ParseResult empty = read_any(zip_of({{"a.txt", "hello"}}), "x.zip");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.file_is, "a zip archive holding no recipes");
  // Thirty bytes are the fixed part of the first entry's header. The signature is still there, but
  // the central directory at the end of a zip is gone, so the answer must still speak of a zip
  // archive.
  ParseResult torn = read_any(zip_of({{"a.json", recipe_json}}).substr(0, 30), "x.zip");
  EXPECT_FALSE(torn.ok);
  EXPECT_NE(torn.file_is.find("zip archive"), std::string::npos) << torn.file_is;
  // An entry refused for a fault rather than a syntax error says the fault.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The 600 open brackets exceed the limit of 512 levels. Only that entry is refused, and the
  // recipe beside it still comes in, so the archive as a whole is ok.
  ParseResult nested = read_any(zip_of({{"Recipes/Soup/recipe.json", recipe_json},
                                        {"Recipes/Deep/recipe.json", deep}}),
                                "cookbook.zip");
  ASSERT_TRUE(nested.ok) << nested.file_is;
  ASSERT_EQ(nested.notes.size(), 1u) << notes_of(nested);
  EXPECT_EQ(nested.notes[0].text,
            "Recipes/Deep/recipe.json: line 1: nesting deeper than 512; nothing imported from it");
}

TEST(CooklangRead, MarkupMetadataAndComments) {
  // Front matter and a ">>" line both carry metadata here. The title contains a second colon to
  // show that a key ends at the first one and that the rest belongs to the value.
  std::string file =
      "---\ntitle: Ignored? no: used\nservings: 4\ncook time: 25 min\n---\n"
      ">> source: somewhere\n"
      "Crack the @eggs{3} into a #mixing bowl{}, add @plain flour{125%g}(sifted) and\n"
      "whisk with @salt. -- a line comment\n\n"
      "[- a block comment\nover two lines -]\n"
      "= Frying\n"
      "Fry in @butter{10%g} for ~{2%minutes}, then add more @Butter{5%g} and @eggs.\n\n"
      "Serve with @maple syrup{=2%tbsp}.";
  ParseResult r = read_any(file, "dir/Pancakes.cook");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.recipes.size(), 1u);
  Seen s = seen(r.recipes[0]);
  // The title from the metadata wins over "Pancakes", the name of the file.
  EXPECT_EQ(s.name, "Ignored? no: used");
  EXPECT_EQ(s.servings, "4");
  EXPECT_EQ(s.time, "25 min");
  // Mentions of one ingredient merge without regard to case and under the first spelling, so
  // "Butter" joins "butter". Their amounts are listed with a plus sign and not added up. The later
  // "@eggs" has no amount and adds nothing to the 3, and the "=" in front of the syrup's amount
  // does not reach the text.
  EXPECT_EQ(s.ingredients, (Lines{"3 eggs", "125 g plain flour, sifted", "salt",
                                  "10 g + 5 g butter", "2 tbsp maple syrup"}));
  // Steps are separated by blank lines, and a single line break within one becomes a space.
  // Amounts and the "(sifted)" remark move to the ingredient list, a timer leaves its duration in
  // the sentence, and both kinds of comment vanish without leaving an empty step.
  EXPECT_EQ(s.instructions,
            (Lines{"Crack the eggs into a mixing bowl, add plain flour and whisk with salt.",
                   "Frying:", "Fry in butter for 2 minutes, then add more Butter and eggs.",
                   "Serve with maple syrup."}));
  // Without a title in the metadata the file's name is the title.
  ParseResult plain = read_any(">> servings: 2\nBoil @water{1%l}.\n", "/x/Tea Time.cook");
  ASSERT_TRUE(plain.ok);
  // Both the folder and the .cook extension are removed, and the space within the name is kept.
  EXPECT_EQ(seen(plain.recipes[0]).name, "Tea Time");
  EXPECT_EQ(seen(plain.recipes[0]).servings, "2");
  EXPECT_EQ(seen(plain.recipes[0]).ingredients, (Lines{"1 l water"}));
}

}  // namespace
}  // namespace tav::interchange
