// The bytes of one file an import reads, held so that memory does not grow with the file: a
// regular file is mapped read-only, its pages coming in from the page cache as the readers reach
// them and let go behind them; a pipe (standard input) is first copied into an unnamed temporary
// file in $TMPDIR (or /tmp) and mapped the same way, or read into memory when no such file can be
// made. The readers see the whole file as one piece of bytes all the
// same, so a recipe, a line or a character is never cut at the edge of what is held.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace tav::interchange {

// Called with each piece of the bytes a pass is done with, for the memory of a mapped file to be
// let go behind it (see ReadOptions::let_go).
using LetGo = std::function<void(std::string_view)>;

class InputText {
 public:
  InputText() = default;
  ~InputText();
  InputText(InputText&& other) noexcept;
  InputText& operator=(InputText&& other) noexcept;
  InputText(const InputText&) = delete;
  InputText& operator=(const InputText&) = delete;

  // The content of `f` from where it stands: false, with errno set, when it cannot be read. A
  // regular file named `name` that another program makes shorter while it is read ends the
  // process with that said (exit status 3, nothing imported) rather than a crash.
  bool open(std::FILE* f, const std::string& name = "standard input");
  // The content of the file at `path`: false, with errno set, when it cannot be read.
  bool open(const std::string& path);

  std::string_view bytes() const { return {data_, size_}; }
  // Lets the memory of `part` (a piece of bytes()) go: the mapped pages from the one it starts in
  // up to the one it ends in are dropped from the process, and read again from the file if they
  // are touched again. Any thread may call it at any time; a reader elsewhere in those pages
  // reads the same bytes, only more slowly.
  void let_go(std::string_view part) const;
  // let_go as a reader's ReadOptions take it.
  LetGo releaser() const {
    return [this](std::string_view part) { let_go(part); };
  }

 private:
  friend class SpooledText;
  bool map(int fd, const std::string& name);  // an empty name: not watched for shortening
  bool hold(std::FILE* f);                    // the rest of `f` read into held_
  void close();

  const char* data_ = nullptr;
  size_t size_ = 0;
  void* mapping_ = nullptr;  // of size_ bytes, when the file is mapped
  std::string held_;         // the bytes, when they are held in memory instead
  size_t watch_ = SIZE_MAX;  // its watch for a file made shorter (input_text.cpp), if any
};

// Text made a piece at a time by a pass over another, such as a file converted to UTF-8 as it is
// read: each piece, once full, is written to an unnamed temporary file in $TMPDIR (or /tmp) that
// is mapped at the end as a file read is, so that the text is held no more than a file's own
// bytes are. A text of one piece, one for which no such file can be made, or a spool made to
// hold its text, is held in memory. When a piece cannot be written or the file mapped, the text
// is lost (lost()): the pass is to be made again into a spool that holds its text.
class SpooledText {
 public:
  // A piece is written out once it holds this many bytes.
  static constexpr size_t kPiece = size_t(1) << 20;
  enum class Keep { kSpool, kInMemory };
  explicit SpooledText(Keep keep = Keep::kSpool);
  ~SpooledText();
  SpooledText(const SpooledText&) = delete;
  SpooledText& operator=(const SpooledText&) = delete;

  // The piece being filled: append to it, then call filled().
  std::string& piece() { return piece_; }
  void filled() {
    if (piece_.size() >= kPiece) write_piece();
  }
  // All the text appended, as an input's text; empty when lost(). The spool is empty afterwards.
  InputText finish();
  // A piece could not be written to the temporary file, or the file could not be mapped.
  bool lost() const { return lost_; }

 private:
  void write_piece();
  void lose();              // the temporary file closed; what is appended from now is dropped
  int fd_ = -1;             // the temporary file, once a piece is written to it
  bool in_memory_ = false;  // no temporary file: the pieces go to held_
  bool lost_ = false;
  std::string piece_;
  std::string held_;  // the text before piece_, when it is held in memory
};

// Lets the input of a pass that goes through it from start to end go behind it, a megabyte at a
// time, through a reader's let_go (ReadOptions).
class LetGoBehind {
 public:
  LetGoBehind(std::string_view bytes, const LetGo& let_go) : bytes_(bytes), let_go_(let_go) {}
  // The pass is done with everything before `offset`.
  void at(size_t offset) {
    if (let_go_ && offset >= done_ + kStep) {
      let_go_(bytes_.substr(done_, offset - done_));
      done_ = offset;
    }
  }
  // The pass is done with all of it.
  void end() {
    if (let_go_ && done_ < bytes_.size()) let_go_(bytes_.substr(done_));
    done_ = bytes_.size();
  }

 private:
  static constexpr size_t kStep = size_t(1) << 20;
  std::string_view bytes_;
  const LetGo& let_go_;
  size_t done_ = 0;
};

}  // namespace tav::interchange
