// Zip archives. Every entry is read as a file of its own, told apart by its content: a Paprika
// export is a zip of gzip-compressed recipes, a Nextcloud Cookbook folder zipped holds a
// recipe.json (schema.org JSON-LD) and photos per recipe, and any other archive of recipe files
// is read the same way. The images in it are the recipes' photos, which are not kept. Office
// documents are zip archives too, and are named as such.
#include "interchange/archive.hpp"
#include "interchange/codec.hpp"
#include "interchange/detect.hpp"

namespace tav::interchange {
namespace {

// A document of an office suite, known by an entry of its own.
const char* office_document(const std::string& entry) {
  if (entry.rfind("word/", 0) == 0) return "a Word document";
  if (entry.rfind("xl/", 0) == 0) return "an Excel workbook";
  if (entry.rfind("ppt/", 0) == 0) return "a PowerPoint presentation";
  if (entry == "content.xml" || entry == "META-INF/manifest.xml") return "an OpenDocument file";
  if (entry.rfind("OEBPS/", 0) == 0) return "an EPUB book";
  return nullptr;
}

}  // namespace

ParseResult read_zip(std::string_view bytes) {
  ParseResult r;
  r.numbered = true;
  const char* office = nullptr;
  size_t photos = 0;
  std::string error;
  bool whole = each_zip_entry(
      bytes,
      [&](const std::string& name, Unpacked outcome, std::string& content) {
        if (!office) office = office_document(name);
        if (name.rfind("__MACOSX/", 0) == 0) return;  // the finder's shadow entries
        if (outcome != Unpacked::kOk) {
          r.notes.push_back(
              {0,
               name + ": " +
                   (outcome == Unpacked::kTooLarge ? "larger than 64 MB unpacked" : "damaged") +
                   ", not read",
               true});
          return;
        }
        Detected d = detect_content(content, name);
        if (d.content == Content::kZip) {
          r.notes.push_back({0, name + ": an archive inside the archive, not read", true});
          return;
        }
        if (d.content == Content::kOther && is_image(d.what)) {
          ++photos;
          return;
        }
        ParseResult part = read_any(content, name);
        content = std::string();
        if (!part.ok) {
          std::string why = part.file_is.empty() ? "line " + std::to_string(part.error.line) +
                                                       ": " + part.error.what()
                                                 : part.file_is;
          r.notes.push_back({0, name + ": " + why + "; nothing imported from it", true});
          return;
        }
        for (ReadNote& n : part.notes) r.notes.push_back({0, name + ": " + n.text, n.loss});
        r.not_kept.merge(part.not_kept);
        for (SourceRecipe& s : part.recipes) r.recipes.push_back(std::move(s));
      },
      error);
  if (office) {
    r = ParseResult();
    r.ok = false;
    r.file_is = office;
    return r;
  }
  if (!whole)
    r.notes.push_back({0, "the archive is damaged (" + error + "); the rest was not read", true});
  if (photos) r.not_kept.insert("photos");
  for (size_t i = 0; i < r.recipes.size(); ++i) r.recipes[i].line = i + 1;
  if (r.recipes.empty()) {
    r.notes.clear();
    r.ok = false;
    r.file_is = whole
                    ? "a zip archive holding no recipes"
                    : "a damaged zip archive holding no recipes that could be read (" + error + ")";
  }
  return r;
}

}  // namespace tav::interchange
