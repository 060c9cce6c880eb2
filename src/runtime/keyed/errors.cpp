/*
 * Keeps one status for the whole process and turns errno values and store codes into what callers
 * and users see. A failure comes in through code_for_errno or as a store code, set_error replaces
 * the whole status with it, and the texts are looked up from the number on demand rather than
 * stored. fatal records its code before it reports, and control never returns from it to the
 * caller.
 */
#include "runtime/keyed/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tav::keyed {
namespace {

Status g_status;
FatalHandler g_handler = nullptr;

// A string_view need not end in a zero byte, so each is printed with its length as the precision,
// which printf takes as an int.
void default_handler(std::string_view file, int code, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s: error %d: %.*s\n", program_invocation_short_name,
               static_cast<int>(file.size()), file.data(), code, static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
  std::exit(3);
}

}  // namespace

int error_code() {
  return g_status.code;
}
std::string_view error_text() {
  return text_for(g_status.code);
}
// Clears file and detail too, so that those of an earlier failure never stand beside a new code.
void set_error(int code) {
  g_status = {code, {}, {}};
}
const Status& error_status() {
  return g_status;
}
void set_error(Status status) {
  g_status = std::move(status);
}
// The detail is left out: code 36 with file "A.DAT" gives "A.DAT: INVALID DATA FILE".
std::string message(const Status& status) {
  if (status.code == 0) return {};
  if (status.file.empty()) return std::string(text_for(status.code));
  return status.file + ": " + std::string(text_for(status.code));
}
std::string error_message() {
  return message(g_status);
}

// Each view is of a string literal, so it stays valid however often the status changes.
std::string_view text_for(int code) {
  switch (code) {
    case 0:
      return "";
    case kFileNotFound:
      return "FILE NOT FOUND";
    case kPathNotFound:
      return "PATH NOT FOUND";
    case kTooManyOpenFiles:
      return "TOO MANY OPEN FILES";
    case kAccessDenied:
      return "ACCESS DENIED";
    case kInsufficientMemory:
      return "INSUFFICIENT MEMORY";
    case kSubscriptOutOfRange:
      return "SUBSCRIPT OUT OF RANGE";
    case kWriteFault:
      return "WRITE FAULT";
    case kReadFault:
      return "READ FAULT";
    case kRecordNotAvailable:
      return "RECORD NOT AVAILABLE";
    case kRecordNotFound:
      return "RECORD NOT FOUND";
    case kInvalidDataFile:
      return "INVALID DATA FILE";
    case kInvalidJournalFile:
      return "INVALID JOURNAL FILE";
    case kInvalidKeyFile:
      return "INVALID KEY FILE";
    case kDiskFull:
      return "DISK FULL";
    case kDuplicateKey:
      return "CREATES DUPLICATE KEY";
    case kKeyFileMustBeRebuilt:
      return "KEY FILE MUST BE REBUILT";
    case kInvalidRecordDeclaration:
      return "INVALID RECORD DECLARATION";
    case kFileAlreadyOpen:
      return "FILE ALREADY OPEN";
    case kFileNotOpen:
      return "FILE NOT OPEN";
    case kNoCreateAttribute:
      return "NO CREATE ATTRIBUTE";
    case kInvalidMemoFile:
      return "INVALID MEMO FILE";
    case kMemoFileNotFound:
      return "MEMO FILE NOT FOUND";
    default:
      return "UNKNOWN ERROR";
  }
}

void set_fatal_handler(FatalHandler h) {
  g_handler = h;
}

void fatal(std::string_view file, int code) {
  set_error(code);
  std::string name(file);  // the handler may outlive the caller's view if it throws
  (g_handler ? g_handler : default_handler)(name, code, text_for(code));
  // Reached only when the handler returns; it keeps the [[noreturn]] promise.
  std::exit(3);
}

int code_for_errno(int err, int missing) {
  switch (err) {
    // Lets a caller pass on a call's result without testing it for success first.
    case 0:
      return 0;
    case ENOENT:
      return missing;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return kAccessDenied;
    case ENOMEM:
      return kInsufficientMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDiskFull;
    case EWOULDBLOCK:
      return kFileAlreadyOpen;
    default:
      // Here `missing` tells the direction of the call: EIO gives 30 with kReadFault, but 29 with
      // kFileNotFound.
      return missing == kReadFault ? kReadFault : kWriteFault;
  }
}

}  // namespace tav::keyed
