/*
 * Sorts a file's bytes into one Content kind and runs the reader for that kind. detect_content
 * goes from the surest tests to the loosest: signatures at fixed offsets, then the first character
 * that is not blank, then scans over the lines of the text, and last the file's name. read_any
 * switches on the answer; JSON and MealMaster pass through decode_text first, while the other
 * readers get the bytes as they came. A kind with no reader becomes a result that is not ok and
 * carries the description found here. The line scans report their progress through LetGoBehind, so
 * the caller's let_go follows them through the text.
 */
#include "interchange/detect.hpp"

#include <algorithm>
#include <cstring>

#include "interchange/codec.hpp"
#include "interchange/encoding.hpp"
#include "interchange/input_text.hpp"

namespace tav::interchange {
namespace {

bool starts(std::string_view s, std::string_view p) {
  // substr clamps to what is there, so a text shorter than the prefix compares unequal instead of
  // being read past its end.
  return s.substr(0, p.size()) == p;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool contains_ci(std::string_view s, std::string_view p) {
  // Only ASCII letters are folded; bytes from 0x80 up must match exactly.
  return std::search(s.begin(), s.end(), p.begin(), p.end(),
                     [](char a, char b) { return lower(a) == lower(b); }) != s.end();
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

struct Magic {
  std::string_view bytes;
  // Offset from the start of the file, for formats whose mark follows other fields.
  size_t at;
  // Becomes Detected::what. An image's text must end in " image", since is_image goes by that
  // suffix.
  const char* what;
};
// The first match wins. A hex escape swallows every hex digit after it, so "\x7F" "ELF" and "\xFD"
// "7zXZ" are split to keep the E and the 7 out of the escape.
constexpr Magic kMagic[] = {
    {"%PDF-", 0, "a PDF"},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 0,
     "a Word, Excel or other Office document of the old kind"},
    {"{\\rtf", 0, "an RTF document"},
    {"\x89PNG", 0, "a PNG image"},
    {"\xFF\xD8\xFF", 0, "a JPEG image"},
    {"GIF8", 0, "a GIF image"},
    {"WEBP", 8, "a WebP image"},
    {"SQLite format 3", 0, "an SQLite database"},
    {"\x7F"
     "ELF",
     0, "a program"},
    {"7z\xBC\xAF\x27\x1C", 0, "a 7-Zip archive"},
    {"Rar!", 0, "a RAR archive"},
    {"BZh", 0, "a bzip2-compressed file"},
    {"\xFD"
     "7zXZ",
     0, "an xz-compressed file"},
    {"ustar", 257, "a tar archive"},
    {"ID3", 0, "an MP3 audio file"},
    {"ftyp", 4, "a video or audio file"},
};

// A text with a line that starts a MealMaster recipe.
bool has_mealmaster_header(std::string_view s, const LetGo& let_go) {
  LetGoBehind behind(s, let_go);
  for (size_t b = 0; b < s.size(); behind.at(b)) {
    // Without a final newline find gives npos, which min turns into the text's end: the last line
    // is still tested, and b = e + 1 then ends the loop.
    size_t e = std::min(s.find('\n', b), s.size());
    std::string_view line = s.substr(b, e - b);
    size_t i = line.find_first_not_of(' ');
    if (i != std::string_view::npos) {
      line.remove_prefix(i);
      // Five M's suffice alone, but a row of dashes is common in plain text, so it must also name
      // meal-master on the same line.
      if (starts(line, "MMMMM") || (starts(line, "-----") && contains_ci(line, "meal-master")))
        return true;
    }
    b = e + 1;
  }
  return false;
}

// A text with a line of the form "* Exported from MasterCook ... *" (blanks vary).
bool has_mastercook_banner(std::string_view s, const LetGo& let_go) {
  LetGoBehind behind(s, let_go);
  for (size_t b = 0; b < s.size(); behind.at(b)) {
    size_t e = std::min(s.find('\n', b), s.size());
    std::string_view line = s.substr(b, e - b);
    size_t i = line.find_first_not_of(" \t");
    if (i != std::string_view::npos && line[i] == '*' && contains_ci(line, "exported from") &&
        contains_ci(line, "mastercook"))
      return true;
    b = e + 1;
  }
  return false;
}

// Cooklang's own markup: an ingredient "@name{...}" or a metadata line ">> key: value".
bool has_cooklang_markup(std::string_view s, const LetGo& let_go) {
  LetGoBehind behind(s, let_go);
  for (size_t i = 0; i < s.size(); behind.at(++i)) {
    // The mark must begin a word, so the '@' inside "a@b{c}" does not count.
    if (s[i] == '@' && (i == 0 || is_blank(s[i - 1]) || s[i - 1] == '(')) {
      // The first of these three after the mark must be the brace. In "@salt and @pepper{}" the
      // first '@' runs into the second and is passed over; the second then matches. A closing
      // brace that is not found gives npos, which is less than nothing, so the test fails; a
      // missing newline gives npos too and lets the last line pass.
      size_t brace = s.find_first_of("{\n@", i + 1);
      if (brace != std::string_view::npos && s[brace] == '{' && brace > i + 1 &&
          s.find('}', brace) < s.find('\n', brace))
        return true;
    }
    if (s[i] == '>' && (i == 0 || s[i - 1] == '\n') && starts(s.substr(i), ">>") &&
        s.substr(i, s.find('\n', i) - i).find(':') != std::string_view::npos)
      return true;
  }
  return false;
}

// The name of the first element of a markup document, past its declaration, comments,
// processing instructions and document type (whose name is returned when it is "html").
std::string root_name(std::string_view s, bool& declared_xml) {
  // Set before any return, because markup() reads it whatever the name turns out to be.
  declared_xml = starts(s, "<?xml");
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i >= s.size() || s[i] != '<') return {};
    std::string_view rest = s.substr(i);
    size_t end;
    if (starts(rest, "<!--")) {
      end = s.find("-->", i);
      // npos is kept as it is: adding 3 would wrap round to 2 and send the loop back to the start
      // instead of ending it below.
      end = end == std::string_view::npos ? end : end + 3;
    } else if (starts(rest, "<?")) {
      end = s.find("?>", i);
      end = end == std::string_view::npos ? end : end + 2;
    } else if (rest.size() > 9 && contains_ci(rest.substr(0, 9), "<!doctype")) {
      size_t b = rest.find_first_not_of(" \t\r\n", 9);
      if (b != std::string_view::npos && contains_ci(rest.substr(b, 4), "html")) return "html";
      end = s.find('>', i);
      end = end == std::string_view::npos ? end : end + 1;
    } else {
      std::string name;
      // Starts past the '<' and stops at 40 characters, so a long run without a delimiter is not
      // copied.
      for (size_t k = 1; k < rest.size() && name.size() < 40; ++k) {
        char c = rest[k];
        if (is_blank(c) || c == '>' || c == '/') break;
        name.push_back(lower(c));
      }
      // Drops a namespace prefix: "<x:RecipeML>" gives "recipeml".
      if (size_t colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
      return name;
    }
    if (end == std::string_view::npos) return {};
    i = end;
  }
  return {};
}

Detected markup(std::string_view s) {
  bool xml;
  std::string root = root_name(s, xml);
  if (root == "mx2") return {Content::kMx2};
  if (root == "recipeml") return {Content::kRecipeMl};
  if (root == "svg") return {Content::kOther, "an SVG image"};
  // An unknown root without an XML declaration, such as "<div>", is taken as HTML; with one it is
  // reported by its name.
  if (root == "html" || !xml) return {Content::kHtml};
  return {Content::kOther, "an XML document" + (root.empty() ? std::string() : " <" + root + ">")};
}

}  // namespace

Detected detect_content(std::string_view bytes, std::string_view name, const LetGo& let_go) {
  std::string_view s = bytes;
  if (starts(s, "\xEF\xBB\xBF")) s.remove_prefix(3);
  if (starts(bytes, "PK\x03\x04") || starts(bytes, "PK\x05\x06")) return {Content::kZip};
  if (starts(bytes, "\x1F\x8B")) return {Content::kGzip};
  // The size is checked first because substr throws when the offset lies past the end, as 257 does
  // in a short file.
  for (const Magic& m : kMagic)
    if (bytes.size() >= m.at && starts(bytes.substr(m.at), m.bytes))
      return {Content::kOther, m.what};
  // Must come before the search for zero bytes: ASCII characters in UTF-16 contain them, and the
  // text would be reported as binary.
  if (starts(bytes, "\xFF\xFE") || starts(bytes, "\xFE\xFF"))
    return {Content::kOther, "a UTF-16 text file (save it as UTF-8)"};
  size_t first = 0;
  while (first < s.size() && is_blank(s[first])) ++first;
  if (first == s.size()) return {Content::kOther, "an empty file"};
  // Looks at no more than the first 64 KiB.
  if (std::memchr(s.data(), 0, std::min<size_t>(s.size(), 1 << 16)))
    return {Content::kOther, "a binary file of no known kind"};
  char c = s[first];
  if (c == '{' || c == '[') return {Content::kJson};
  if (c == '<') return markup(s.substr(first));
  if (has_mastercook_banner(s, let_go)) return {Content::kMxp};
  if (has_mealmaster_header(s, let_go)) return {Content::kMealMaster};
  bool cook_name = name.size() > 5 && name.substr(name.size() - 5) == ".cook";
  if (cook_name || has_cooklang_markup(s, let_go)) return {Content::kCooklang};
  return {Content::kOther, "a text file holding no recipe of a format that is read"};
}

bool is_image(const std::string& what) {
  return what.size() > 6 && what.compare(what.size() - 6, 6, " image") == 0;
}

namespace {

// A Cooklang recipe is titled by its file's name, without the folders and the extension.
std::string title_of(std::string_view name) {
  // "soups/leek.v2.cook" gives "leek.v2". A dot in first place is kept, so ".cook" stays whole,
  // and "-" gives an empty title.
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
    name = name.substr(0, dot);
  return std::string(name == "-" ? std::string_view() : name);
}

}  // namespace

namespace {

// A MealMaster or JSON file in whatever encoding its bytes show (or `options` gives), read.
ParseResult read_text_format(Content content, std::string_view bytes, const ReadOptions& options) {
  DecodedText decoded = decode_text(bytes, options.encoding, options.let_go);
  // May point into `decoded`, which therefore has to live until the reader has returned.
  const std::string_view text = decoded.converted ? decoded.utf8.bytes() : bytes;
  ReadOptions reading = options;
  // The caller's let_go belongs to the original bytes; a reader walking the converted text needs
  // that text's own releaser.
  if (decoded.converted) reading.let_go = decoded.utf8.releaser();
  ParseResult res =
      content == Content::kJson ? read_json(text, reading) : read_mealmaster(text, reading);
  // Filled in after the read, since the reader returns a fresh result and only the decoding step
  // knows these.
  res.encoding = decoded.encoding;
  res.stray_lines = std::move(decoded.stray_lines);
  return res;
}

}  // namespace

ParseResult read_any(std::string_view bytes, std::string_view name, const ReadOptions& options) {
  Detected d = detect_content(bytes, name, options.let_go);
  switch (d.content) {
    case Content::kMealMaster:
    case Content::kJson:
      return read_text_format(d.content, bytes, options);
    case Content::kHtml:
      return read_html(bytes);
    case Content::kMx2:
      return read_mx2(bytes);
    case Content::kMxp:
      return read_mxp(bytes);
    case Content::kRecipeMl:
      return read_recipeml(bytes);
    case Content::kCooklang:
      // The title is a fallback: a title in the recipe's metadata replaces it.
      return read_cooklang(bytes, title_of(name));
    case Content::kGzip:
      return read_paprika_recipe(bytes);
    case Content::kZip:
      return read_zip(bytes);
    case Content::kOther:
      break;
  }
  ParseResult r;
  r.ok = false;
  r.file_is = d.what;
  return r;
}

}  // namespace tav::interchange
