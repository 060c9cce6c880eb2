#include "runtime/keyed/store_status.hpp"

namespace tav::keyed::detail {

Status status_for(const std::string& name, int code, std::string detail) {
  if (code == 0) return {};
  const char* extension = code == kInvalidJournalFile                                ? "JNL"
                          : code == kInvalidMemoFile || code == kMemoFileNotFound    ? "MEM"
                          : code == kInvalidKeyFile || code == kKeyFileMustBeRebuilt ? "K01"
                                                                                     : "DAT";
  return {code, name + "." + extension, std::move(detail)};
}

}  // namespace tav::keyed::detail
