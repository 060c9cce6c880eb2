#include "print/cups_client.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "print/printer_status.hpp"

namespace tav::print {

namespace {

// How long the spooler may take to accept a connection, and to answer once connected. Status
// questions are asked before a printout starts and must not hang the program on a spooler that
// is not there; a local spooler answers in milliseconds.
constexpr int kConnectMs = 1500;
constexpr double kAnswerSeconds = 3.0;

int give_up(http_t*, void*) {
  return 0;
}  // a timed-out request is abandoned, not retried

// A connection to the configured spooler, or nullptr when none can be made in time.
struct Connection {
  http_t* http = nullptr;
  Connection() {
    http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                        kConnectMs, nullptr);
    if (http != nullptr) httpSetTimeout(http, kAnswerSeconds, give_up, nullptr);
  }
  ~Connection() {
    if (http != nullptr) httpClose(http);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// The queue named name (the default when empty) with its options, or nullptr. The caller frees it
// with cupsFreeDests(1, dest).
cups_dest_t* named_dest(http_t* http, std::string_view name) {
  std::string owned(name);
  return cupsGetNamedDest(http, owned.empty() ? nullptr : owned.c_str(), nullptr);
}

std::vector<std::string> split_reasons(const char* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    if (!word.empty() && word != "none") out.emplace_back(word);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

class SystemCups : public CupsClient {
 public:
  QueueInfo lookup(std::string_view name) override {
    QueueInfo info;
    Connection c;
    if (c.http == nullptr) return info;  // no_spooler
    cups_dest_t* dest = named_dest(c.http, name);
    if (dest == nullptr) {
      ipp_status_t last = cupsLastError();
      // A request that never got an answer means the spooler is not really there.
      info.reach =
          (last == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || last == IPP_STATUS_ERROR_INTERNAL)
              ? QueueReach::kNoSpooler
              : QueueReach::kNoQueue;
      return info;
    }
    info.reach = QueueReach::kFound;
    info.name = dest->name;
    const char* state = cupsGetOption("printer-state", dest->num_options, dest->options);
    if (state != nullptr) info.state = std::atoi(state);
    const char* accepting =
        cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
    info.accepting = accepting == nullptr || std::strcmp(accepting, "false") != 0;
    info.reasons =
        split_reasons(cupsGetOption("printer-state-reasons", dest->num_options, dest->options));
    cupsFreeDests(1, dest);
    return info;
  }

  IoResult submit_raw(std::string_view name, std::string_view title,
                      std::string_view data) override {
    Connection c;
    if (c.http == nullptr)
      return IoResult::failure(
          EIO, std::string("print spooler not reachable: ") + cupsLastErrorString());
    std::string queue(name);
    if (queue.empty()) {
      cups_dest_t* dest = named_dest(c.http, "");
      if (dest == nullptr) return IoResult::failure(ENOENT, "no default print queue");
      queue = dest->name;
      cupsFreeDests(1, dest);
    }
    std::string job_title(title);
    int job = cupsCreateJob(c.http, queue.c_str(), job_title.c_str(), 0, nullptr);
    if (job == 0)
      return IoResult::failure(cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? ENOENT : EIO,
                               std::string("print job refused: ") + cupsLastErrorString());
    if (cupsStartDocument(c.http, queue.c_str(), job, job_title.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
      std::string why = cupsLastErrorString();
      cupsCancelJob2(c.http, queue.c_str(), job, 0);
      return IoResult::failure(EIO, "print job could not start: " + why);
    }
    // Sent in pieces so that a large printout never needs one huge socket write.
    constexpr size_t kChunk = 64 * 1024;
    for (size_t at = 0; at < data.size(); at += kChunk) {
      size_t n = std::min(kChunk, data.size() - at);
      if (cupsWriteRequestData(c.http, data.data() + at, n) != HTTP_STATUS_CONTINUE) {
        std::string why = cupsLastErrorString();
        cupsFinishDocument(c.http, queue.c_str());
        cupsCancelJob2(c.http, queue.c_str(), job, 0);
        return IoResult::failure(EIO, "print job data not accepted: " + why);
      }
    }
    if (cupsFinishDocument(c.http, queue.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
      std::string why = cupsLastErrorString();
      cupsCancelJob2(c.http, queue.c_str(), job, 0);
      return IoResult::failure(EIO, "print job not completed: " + why);
    }
    return IoResult::success();
  }
};

}  // namespace

CupsClient& system_cups() {
  static SystemCups cups;
  return cups;
}

IoResult CupsQueuePort::open() {
  if (!open_) {
    pending_.clear();
    open_ = true;
  }
  return IoResult::success();
}

IoResult CupsQueuePort::write(std::string_view bytes) {
  if (!open_) return IoResult::failure(EBADF, "printer is not open");
  pending_.append(bytes);
  return IoResult::success();
}

IoResult CupsQueuePort::close() {
  if (!open_) return IoResult::success();
  open_ = false;
  IoResult r = cups_.submit_raw(queue_, kJobTitle, pending_);
  pending_.clear();
  pending_.shrink_to_fit();
  return r;
}

int16_t CupsQueuePort::status() {
  return queue_status(cups_.lookup(queue_));
}

}  // namespace tav::print
