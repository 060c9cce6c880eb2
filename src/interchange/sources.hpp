// The files under a directory that an import reads.
#pragma once

#include <string>
#include <vector>

#include "interchange/collection.hpp"

namespace tav::interchange {

// What a directory gave: its files to read, in order, and the entries left out, one message
// each (a symbolic link out of the directory, a device, a directory that cannot be listed).
struct DirectoryFiles {
  std::vector<InputFile> files;  // each named DIR/SUB/FILE and read when its turn comes
  std::vector<std::string> left_out;
  // Directories passed over on purpose, one message each: the folder of a saved web page's own
  // files (SOUP_files beside SOUP.html), which holds its scripts, styles and pictures.
  std::vector<std::string> passed_over;
};

// Every file under `dir`, its subdirectories descended into where they come: the entries of
// each directory in the byte order of their names. A symbolic link is followed only when it
// leads to a place inside `dir`; a directory met a second time (through a link) is not read
// again; hidden entries (.NAME), a saved page's folder of its own files, and the collection's
// own files (TAVORIN.* in the current directory) are not read.
DirectoryFiles files_under(const std::string& dir);

}  // namespace tav::interchange
