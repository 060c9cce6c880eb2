// What a file holds, told from its content: the recipe formats that are read, and a name for
// the common formats that are not ("a PDF"), so that an unread file is reported for what it is.
#pragma once

#include <string>
#include <string_view>

#include "interchange/encoding.hpp"

namespace tav::interchange {

enum class Content {
  kMealMaster,
  kJson,  // schema.org JSON-LD (and a Nextcloud Cookbook recipe.json)
  kHtml,
  kMx2,
  kMxp,
  kRecipeMl,
  kCooklang,
  kGzip,  // a single Paprika recipe
  kZip,   // an archive whose entries are read in turn
  kOther,
};

struct Detected {
  Content content;
  std::string what = {};  // for kOther: what the file is, in the user's words ("a PDF")
};

// Told from the bytes. The name only decides between Cooklang and plain text for a text file
// that has neither markup of its own nor a header of another format: a ".cook" file is read as
// Cooklang, whose plain text is a valid recipe. `let_go` is given the bytes as the scans for a
// banner or a header line are done with them.
Detected detect_content(std::string_view bytes, std::string_view name,
                        const LetGo& let_go = nullptr);

// Whether `what` (from detect_content) names an image: beside recipes, those are their photos.
bool is_image(const std::string& what);

}  // namespace tav::interchange
