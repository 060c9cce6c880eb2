/*
 * Lists the files under a directory for an import without reading their contents. files_under
 * resolves the real paths of that directory and of the current one, then Walk goes down
 * recursively: directory() lists and sorts the names and sets some aside, and entry() examines the
 * rest and calls directory() again for subdirectories. One Walk carries the results, the hidden
 * count and the set of visited directories through the recursion. What is not read ends up as a
 * message in left_out or passed_over, except directories already visited, which are skipped
 * silently.
 */
#include "interchange/sources.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

namespace tav::interchange {

namespace {

// Directories nested deeper than this are not descended into.
constexpr int kMaxDirectoryDepth = 64;

// An empty result means the path could not be resolved, and callers test for that.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Both paths must be real paths, as this compares text. The character after the root must be a
// slash: with root "/home/r", "/home/recipes" is not inside. The root "/" already ends in one, so
// it is tested apart.
bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

struct Walk {
  std::string root;  // the real path of the directory given
  std::string here;  // the real path of the current directory, the collection's
  // Device and inode identify a directory whatever path led to it, which stops a link to a parent
  // from looping.
  std::set<std::pair<dev_t, ino_t>> seen;
  DirectoryFiles out;
  size_t hidden = 0;  // entries whose names start with a dot

  void directory(const std::string& dir, int depth) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
      out.left_out.push_back(dir + ": cannot be read: " + std::strerror(errno));
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    // Closed before any descent, so a deep tree does not hold one open directory per level.
    closedir(d);
    // Gives a repeatable order, and page_files relies on it for its binary search.
    std::sort(names.begin(), names.end());
    bool collection_here = real_path(dir) == here;
    for (const std::string& n : names) {
      std::string path = dir + (dir.back() == '/' ? "" : "/") + n;
      if (n[0] == '.')
        ++hidden;
      else if (collection_here && n.rfind("TAVORIN.", 0) == 0)
        out.passed_over.push_back(path + ": a file of the collection itself, not read");
      else if (page_files(names, n))
        out.passed_over.push_back(path + ": the files of a saved web page, not read");
      else
        entry(path, depth);
    }
  }

  // Whether `name`, among `names`, is the folder a browser saves beside a page: "Soup_files"
  // next to "Soup.html" or "Soup.htm".
  static bool page_files(const std::vector<std::string>& names, const std::string& name) {
    const std::string suffix = "_files";
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      return false;
    std::string stem = name.substr(0, name.size() - suffix.size());
    return std::binary_search(names.begin(), names.end(), stem + ".html") ||
           std::binary_search(names.begin(), names.end(), stem + ".htm");
  }

  void entry(const std::string& path, int depth) {
    struct stat st;
    // lstat reports a link itself rather than its target, so that links can be held to the root
    // first. The later stat overwrites st, and the type tests below then judge the target.
    if (lstat(path.c_str(), &st) != 0) {
      out.left_out.push_back(path + ": cannot be read: " + std::strerror(errno));
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target = real_path(path);
      if (target.empty() || !inside(target, root) || stat(path.c_str(), &st) != 0) {
        out.left_out.push_back(
            path + ": a symbolic link " +
            (target.empty() ? std::string("that leads nowhere") : "out of the directory") +
            ", not followed");
        return;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      if (!seen.insert({st.st_dev, st.st_ino}).second) return;
      // depth is that of the containing directory, 0 for the one given. Directories down to level
      // 64 are therefore listed, and a subdirectory found at level 64 is not.
      if (depth >= kMaxDirectoryDepth) {
        out.left_out.push_back(path + ": directories nested too deep, not read");
        return;
      }
      directory(path, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      out.files.push_back({path, {}, path});
    } else {
      out.left_out.push_back(path + ": not a regular file, not read");
    }
  }
};

}  // namespace

DirectoryFiles files_under(const std::string& dir) {
  Walk w;
  w.root = real_path(dir);
  w.here = real_path(".");
  struct stat st;
  if (w.root.empty() || stat(dir.c_str(), &st) != 0) {
    w.out.left_out.push_back(dir + ": cannot be read: " + std::strerror(errno));
    return std::move(w.out);
  }
  // The starting directory counts as visited, so a link back to it from below is not followed
  // round again.
  w.seen.insert({st.st_dev, st.st_ino});
  w.directory(dir, 0);
  if (w.hidden)
    w.out.passed_over.push_back(dir + ": " + std::to_string(w.hidden) + " hidden " +
                                (w.hidden == 1 ? "entry" : "entries") + " (.NAME) not read");
  // w.out is a member, not a local variable, so without the move it would be copied.
  return std::move(w.out);
}

}  // namespace tav::interchange
