#include "cli/recipe_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cooking/scaling.hpp"
#include "cooking/shopping.hpp"
#include "data/recipe_file.hpp"
#include "data/recipe_search.hpp"
#include "print/chosen_printout.hpp"
#include "print/printer_port.hpp"
#include "print/printer_status.hpp"
#include "print/recipe_pages.hpp"
#include "print/report_writer.hpp"
#include "runtime/keyed/entry_walk.hpp"
#include "runtime/platform/cp437.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::cli {
namespace {

constexpr int kDone = 0, kNotFound = 1, kUsage = 2, kStoreError = 3, kPrinterError = 4;
constexpr int kHelpShown = -2;  // read_options printed the usage: nothing more to do

const char kShowSynopsis[] = "tavorin show NAME [--serves N]\n";
const char kPrintSynopsis[] = "tavorin print NAME... [--serves N]\n";
const char kShoppingSynopsis[] =
    "tavorin shopping NAME... [--serves N] [--print]\n"
    "  tavorin shopping --search WORDS [--serves N] [--print]\n";
const char kDetails[] =
    "\n"
    "Show, print and shopping read the collection in the current directory and\n"
    "find each NAME whatever its case.\n"
    "  show      writes the recipe to standard output as its printed page, as\n"
    "            plain UTF-8 text.\n"
    "  print     prints the recipes on the printer TAVORIN_PRINTER names, one page\n"
    "            each, as one printout.\n"
    "  shopping  lists every ingredient of the recipes, the same ingredient in the\n"
    "            same unit summed, sorted by ingredient; --print prints the list.\n"
    "            With --search the recipes are those holding every WORD, as the\n"
    "            search subcommand finds them.\n"
    "  --serves N  scales the amounts of every recipe to N servings: a number above\n"
    "            0 in at most 3 characters, as SERVINGS holds it (8, 1.5, 1/2).\n"
    "Exit status: 0 done, 1 a NAME not found or no recipe holds the WORDS\n"
    "(nothing is shown or printed), 2 usage error, 3 collection or output error,\n"
    "4 printer not ready or failed.\n";

// The UTF-8 character at text[i]: its length, with the character in cp; 0 when the bytes there
// are not one.
size_t utf8_char(std::string_view text, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  const int extra = b < 0x80           ? 0
                    : (b >> 5) == 0x6  ? 1
                    : (b >> 4) == 0xE  ? 2
                    : (b >> 3) == 0x1E ? 3
                                       : -1;
  if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) return 0;
  cp = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return static_cast<size_t>(extra) + 1;
}

// A message line as it may reach a terminal: control characters, a backslash and bytes that
// are not UTF-8 written as \xHH (\\), so that a name typed with an escape sequence in it is
// shown, not obeyed.
std::string printable(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    char32_t cp = 0;
    const size_t n = utf8_char(line, i, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(line[i + k]));
        out += hex;
      }
      i += std::max<size_t>(n, 1);
    } else {
      out += cp == '\\' ? "\\\\" : std::string(line.substr(i, n));
      i += n;
    }
  }
  return out;
}

void say(const std::string& line) {
  std::fprintf(stderr, "tavorin: %s\n", printable(line).c_str());
}

int usage_error(const std::string& what) {
  say(what);
  std::fputs("Try 'tavorin --help'.\n", stderr);
  return kUsage;
}

// Code page 437 text to UTF-8 for the terminal.
std::string utf8(std::string_view cp437) {
  std::string out;
  for (char c : cp437) out += platform::cp437_utf8(static_cast<uint8_t>(c));
  return out;
}

// A name typed on the command line (UTF-8) in code page 437; a character the code page lacks
// makes a name no recipe can have.
std::optional<std::string> cp437(std::string_view utf8_text) {
  std::string out;
  for (size_t i = 0; i < utf8_text.size();) {
    char32_t cp = 0;
    const size_t n = utf8_char(utf8_text, i, cp);
    const int byte = n == 0 ? -1 : platform::unicode_to_cp437(cp);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += n;
  }
  return out;
}

struct Options {
  std::vector<std::string> names;  // or the words of a search
  bool by_search = false;
  std::optional<cooking::Servings> serves;
  bool to_printer = false;
};

// Whether the options before any "--" hold --search.
bool asks_for_search(int argc, char** argv) {
  for (int i = 2; i < argc && std::string_view(argv[i]) != "--"; ++i)
    if (std::string_view(argv[i]) == "--search") return true;
  return false;
}

// Reads the arguments after the subcommand; the shopping list's also takes --print and
// --search. With --search an argument with one leading dash ("-nuts") is a word that leaves
// recipes out, as the search subcommand reads it. Returns kDone, or the status of a usage error
// (or kHelpShown, for --help, which prints the usage).
int read_options(int argc, char** argv, const char* synopsis, bool shopping, Options& o) {
  bool options = true;
  o.by_search = shopping && asks_for_search(argc, argv);
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--help" || a == "-h")) {
      errno = 0;
      std::printf("Usage: %s%s", synopsis, kDetails);
      return kHelpShown;
    } else if (options && (a == "--serves" || a.substr(0, 9) == "--serves=")) {
      std::string n = a == "--serves" ? (i + 1 < argc ? argv[++i] : "") : std::string(a.substr(9));
      // Typed in UTF-8, read as the SERVINGS field holds it: in code page 437 ("½" too).
      const std::optional<std::string> in_cp437 = cp437(n);
      o.serves = in_cp437 ? cooking::read_servings(*in_cp437) : std::nullopt;
      if (!o.serves)
        return usage_error("--serves: '" + n +
                           "' is not a number of servings: a whole number, decimal or fraction "
                           "above 0 in at most 3 characters (8, 1.5, 1/2)");
    } else if (options && shopping && a == "--print") {
      o.to_printer = true;
    } else if (options && o.by_search && a == "--search") {
      continue;
    } else if (options && a.size() > 1 && a[0] == '-' && !(o.by_search && a[1] != '-')) {
      return usage_error(std::string(argv[1]) + ": unknown option '" + std::string(a) + "'");
    } else {
      o.names.emplace_back(a);
    }
  }
  if (o.names.empty())
    return usage_error(std::string(argv[1]) +
                       (o.by_search ? ": no WORD given" : ": no NAME given"));
  return kDone;
}

// The recipe called name, whatever its case, read into the buffers: the name key's first entry
// at or after the name, when it holds the name's key value.
bool find_recipe(data::RecipeFile& rf, std::string_view name) {
  auto wanted = cp437(text::trim(name));
  if (!wanted || wanted->empty() || wanted->size() > rf.name().size()) return false;
  keyed::KeyedFile& file = rf.file();
  text::assign(rf.name(), *wanted);
  const std::string key = keyed::key_value(file.description(), data::kByName, file.record());
  bool found = false;
  const int code = keyed::walk_entries(file, data::kByName, key, [&](const auto& entry) {
    found = entry.value == key;
    return false;
  });
  return code == 0 && found;
}

// The recipe in the buffers as text, scaled when asked; scaling notes go to standard error.
cooking::RecipeText loaded_recipe(data::RecipeFile& rf, const Options& o) {
  cooking::RecipeText r = print::recipe_text(rf);
  if (o.serves) {
    for (const std::string& note : cooking::scale_recipe(r, *o.serves).notes)
      say(utf8(text::clip(r.name)) + ": " + utf8(note));
  }
  return r;
}

// The named recipes as texts; kNotFound when a name is not found (each one missing is named).
int load_named(data::RecipeFile& rf, const Options& o, std::vector<cooking::RecipeText>& out) {
  int status = kDone;
  for (const std::string& name : o.names) {
    if (!find_recipe(rf, name)) {
      say("no recipe called \"" + name + "\"");
      status = kNotFound;
      continue;
    }
    out.push_back(loaded_recipe(rf, o));
  }
  return status;
}

// The recipes holding the words (the word search's rules: word*, -word), in name order;
// kNotFound when none does, kStoreError when the search fails. A word that is not UTF-8, or
// holds a character the code page lacks, is taken as its bytes: no recipe holds it.
int load_found(data::RecipeFile& rf, const Options& o, std::vector<cooking::RecipeText>& out) {
  std::string typed;
  for (const std::string& word : o.names) typed += cp437(word).value_or(word) + ' ';
  const data::Query query = data::parse_query(typed);
  if (query.empty()) return usage_error("shopping: no WORD given");
  std::vector<data::FoundRecipe> found;
  if (int code = data::find_recipes(rf, query, found)) {
    say(data::store_failure(code));
    return kStoreError;
  }
  for (const data::FoundRecipe& recipe : found)
    if (rf.file().get_record(recipe.record) == 0) out.push_back(loaded_recipe(rf, o));
  if (!out.empty()) return kDone;
  say("no recipe holds: " + utf8(typed.substr(0, typed.size() - 1)));
  return kNotFound;
}

// A port that keeps the bytes, for the plain-text page.
class StringPort : public print::PrinterPort {
 public:
  print::IoResult open() override {
    open_ = true;
    return {};
  }
  print::IoResult write(std::string_view bytes) override {
    bytes_.append(bytes);
    return print::IoResult::success(bytes.size());
  }
  print::IoResult close() override {
    open_ = false;
    return {};
  }
  bool is_open() const override { return open_; }
  int16_t status() override { return print::kReady; }
  const std::string& bytes() const { return bytes_; }

 private:
  bool open_ = false;
  std::string bytes_;
};

// The printed bytes as plain text: no CR or form feed, no blanks at the ends of lines, UTF-8.
std::string plain_text(std::string_view printed) {
  std::string out, line;
  for (char c : printed) {
    if (c == '\r' || c == '\f') continue;
    if (c == '\n') {
      out += utf8(text::clip(line)) + "\n";
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!text::is_blank(line)) out += utf8(text::clip(line)) + "\n";
  return out;
}

// The printer TAVORIN_PRINTER names, in words: "./kitchen.prn", "the print queue kitchen".
std::string printer_words() {
  const print::PrinterChoice choice = print::choose_printer(std::getenv("TAVORIN_PRINTER"));
  switch (choice.kind) {
    case print::PrinterKind::kDefaultQueue:
      return "the default print queue";
    case print::PrinterKind::kQueue:
      return "the print queue " + choice.name;
    case print::PrinterKind::kPath:
      break;
  }
  return choice.name;
}

// What a status byte other than kReady says, in words: "cannot be reached", "is off line, is
// out of paper". A printer that cannot be reached has no other bits to tell.
std::string status_words(int16_t status) {
  if (status & print::kTimeOut) return "cannot be reached";
  std::string words;
  auto add = [&words](const char* why) { words += (words.empty() ? "" : ", ") + std::string(why); };
  if (status & print::kIoError) add("reports an error");
  if (!(status & print::kSelected)) add("is off line");
  if (status & print::kPaperOut) add("is out of paper");
  if (!(status & print::kNotBusy)) add("is busy");
  return words.empty() ? "is not ready" : words;
}

// The printer TAVORIN_PRINTER names, when it is ready; else a message and null.
std::unique_ptr<print::PrinterPort> ready_printer() {
  std::unique_ptr<print::PrinterPort> port = print::configured_printer();
  int16_t status = port->status();
  if (status == print::kReady) return port;
  char code[16];
  std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(status) & 0xFF);
  say("the printer is not ready: " + printer_words() + " " + status_words(status) + " (status " +
      code + "); check it, or the TAVORIN_PRINTER setting");
  return nullptr;
}

int printed(const print::PagesOutcome& out) {
  if (out.complete) return kDone;
  say("printing failed: " + out.text);
  return kPrinterError;
}

// The shopping list as a printout: a title, the items one to a line, pages of 56 lines, each
// sheet ejected.
print::PagesOutcome print_list(print::PrinterPort& port, const std::vector<std::string>& items) {
  using namespace print;
  const Piece title[] = {lf(), cr(), sp(2), stored("SHOPPING LIST"), cr(), lf(2), cr()};
  const Piece item[] = {sp(2), field(76, 1), cr(), lf(), cr()};
  const Piece footer[] = {cr(), ff(), cr()};
  Block header_block("LIST_HEADER", title), item_block("LIST_ITEM", item),
      footer_block("LIST_FOOTER", footer);
  PrintoutPort printout(port);
  Report report(printout, 56, &header_block, &footer_block);
  report.open();
  for (const std::string& it : items) {
    item_block.assign(1, it);
    report.print(item_block);
  }
  report.close();
  IoResult finished = printout.finish();
  if (report.error_code() != 0) return {false, report.error_code(), report.error_text()};
  if (!finished.ok()) return {false, finished.code, finished.text};
  return {true, 0, {}};
}

// Whether standard output took everything written to it; the system's reason said when it did
// not. The reason is errno as the failed write or this flush left it (0 before the writing).
bool written() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  say(std::string("standard output: ") + std::strerror(errno ? errno : EIO));
  return false;
}

using Command = int (*)(const Options&, std::vector<cooking::RecipeText>&);

int show(const Options&, std::vector<cooking::RecipeText>& recipes) {
  StringPort page;
  print::PagesOutcome out = print::print_recipe_pages(page, recipes, [] { return true; });
  std::string text = plain_text(page.bytes());
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  return out.complete && written() ? kDone : kStoreError;
}

int print_recipes(const Options&, std::vector<cooking::RecipeText>& recipes) {
  auto port = ready_printer();
  if (!port) return kPrinterError;
  return printed(print::print_recipe_pages(*port, recipes, [] { return true; }));
}

int shopping(const Options& o, std::vector<cooking::RecipeText>& recipes) {
  std::vector<std::string> lines;
  for (const cooking::RecipeText& r : recipes)
    for (const std::string& i : r.ingredients) lines.push_back(i);
  std::vector<std::string> items = cooking::shopping_list(lines);
  if (o.to_printer) {
    auto port = ready_printer();
    if (!port) return kPrinterError;
    return printed(print_list(*port, items));
  }
  errno = 0;
  for (const std::string& it : items) std::printf("%s\n", utf8(it).c_str());
  return written() ? kDone : kStoreError;
}

int run(int argc, char** argv, const char* synopsis, bool shopping, bool one_name, Command c) {
  Options o;
  if (int rc = read_options(argc, argv, synopsis, shopping, o); rc != kDone)
    return rc == kHelpShown ? (written() ? kDone : kStoreError) : rc;
  if (one_name && o.names.size() > 1) return usage_error(std::string(argv[1]) + ": one NAME only");
  data::RecipeFile rf(".");
  if (!data::open_for_command(rf, false, say)) return kStoreError;
  std::vector<cooking::RecipeText> recipes;
  const int loaded = o.by_search ? load_found(rf, o, recipes) : load_named(rf, o, recipes);
  // Nothing was written to the store: its close has nothing to lose.
  keyed::ignore_code(rf.file().close_file());
  if (loaded != kDone) return loaded;
  return c(o, recipes);
}

}  // namespace

int run_recipe_command(int argc, char** argv) {
  if (argc < 2) return kNotARecipeCommand;
  std::string_view cmd = argv[1];
  if (cmd == "show") return run(argc, argv, kShowSynopsis, false, true, &show);
  if (cmd == "print") return run(argc, argv, kPrintSynopsis, false, false, &print_recipes);
  if (cmd == "shopping") return run(argc, argv, kShoppingSynopsis, true, false, &shopping);
  return kNotARecipeCommand;
}

const std::string& recipe_command_usage() {
  static const std::string text = std::string("\n  ") + kShowSynopsis + "  " + kPrintSynopsis +
                                  "  " + kShoppingSynopsis + kDetails;
  return text;
}

}  // namespace tav::cli
