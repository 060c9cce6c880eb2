/*
 * Turns a failure code into a Status, preferring a recorded I/O fault with that code, which knows
 * the exact file and action, over an extension picked from the code.
 */
#include "runtime/keyed/store_status.hpp"

namespace tav::keyed::detail {

Status status_for(const std::string& name, int code, std::string detail,
                  const FaultRecorder* faults) {
  if (code == 0) return {};
  // The fault's own path and action replace `name` and `detail`, so both go unused on this path.
  if (const IoFault* fault = faults ? faults->fault_for(code) : nullptr) return status_of(*fault);
  const char* extension = code == kInvalidJournalFile                                ? "JNL"
                          : code == kInvalidMemoFile || code == kMemoFileNotFound    ? "MEM"
                          : code == kInvalidKeyFile || code == kKeyFileMustBeRebuilt ? "K01"
                                                                                     : "DAT";
  return {code, name + "." + extension, std::move(detail)};
}

Status status_of(const IoFault& fault) {
  return {fault.code, fault.directory ? fault.path : file_name(fault.path), fault.action};
}

}  // namespace tav::keyed::detail
