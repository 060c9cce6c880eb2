// The store's program-wide error code, its texts, and the fatal error report.
//
// Every store operation sets the code: 0 on success, otherwise one of the numbers below, and each
// one that can fail also returns it. The code stays until the next operation that sets it
// (at_end, at_start, record_pointer and record_count never do), so the text of the last failure
// can still be had from error_text().
#pragma once

#include <string>
#include <string_view>

namespace tav::keyed {

inline constexpr int kFileNotFound = 2, kPathNotFound = 3, kTooManyOpenFiles = 4, kAccessDenied = 5,
                     kInsufficientMemory = 8, kSubscriptOutOfRange = 21, kRecordNotAvailable = 33,
                     kRecordNotFound = 35, kInvalidKeyFile = 38, kDuplicateKey = 40,
                     kKeyFileMustBeRebuilt = 46, kInvalidRecordDeclaration = 47,
                     kFileAlreadyOpen = 51, kNoCreateAttribute = 54, kInvalidMemoFile = 60,
                     kMemoFileNotFound = 73;
// Codes of this store beyond the fixed list (all below 74, so they have texts of their own).
inline constexpr int kWriteFault = 29;          // "WRITE FAULT": a write or sync failed (EIO, ...)
inline constexpr int kReadFault = 30;           // "READ FAULT": a read failed
inline constexpr int kInvalidDataFile = 36;     // "INVALID DATA FILE": not a store data file, or a
                                                // damaged record slot
inline constexpr int kInvalidJournalFile = 37;  // "INVALID JOURNAL FILE": a journal that exists
                                                // but cannot be trusted to replay
inline constexpr int kDiskFull = 39;            // "DISK FULL": ENOSPC, EDQUOT or EFBIG
inline constexpr int kFileNotOpen = 52;         // "FILE NOT OPEN": fatal use of a closed file

int error_code();
// "" for 0, the text of each code above, "UNKNOWN ERROR" for 74 and above and for unlisted codes.
std::string_view error_text();
std::string_view text_for(int code);
void set_error(int code);  // with no file and no detail

// The last failure in full: its code, the file of the collection it concerns (as "TAVORIN.JNL";
// the data file unless the store knows another) and, where the store knows it, a short detail of
// what was wrong there ("header: checksum", "entry 3: sealed past the end of the run"). Empty
// after success.
struct Status {
  int code = 0;
  std::string file;
  std::string detail;
};
const Status& error_status();
void set_error(Status status);
// "FILE: TEXT" of a failure, as the commands report it (the text alone when it names no file);
// "" for success. error_message() is that of the last failure.
std::string message(const Status& status);
std::string error_message();

// The fatal error report. The handler receives the file's name (as in its description), the
// code and its text. The default handler writes one line on stderr,
//   "<program>: <file>: error <code>: <text>"
// and exits with status 3. A program installs its own handler to restore the terminal first. If
// an installed handler returns, the store writes nothing more and the process exits with status
// 3: a fatal report never lets the caller continue. A handler may throw instead (tests do); the
// store keeps no half-done state when it does.
using FatalHandler = void (*)(std::string_view file, int code, std::string_view text);
void set_fatal_handler(FatalHandler h);  // nullptr restores the default handler
[[noreturn]] void fatal(std::string_view file, int code);

// Maps an errno value of a failed file call to a store code; `missing` is the code for ENOENT.
// An error none of the codes names (EIO and the like) is a read fault when `missing` is
// kReadFault (as the reads pass it), else a write fault.
int code_for_errno(int err, int missing);

}  // namespace tav::keyed
