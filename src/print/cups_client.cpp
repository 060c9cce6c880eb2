#include "print/cups_client.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "print/printer_status.hpp"

namespace tav::print {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often libcups hands control back while it waits for the spooler (its timeout callback).
constexpr double kPollSeconds = 0.1;
// How long the program's thread waits for the helper after a deadline or a cancel before it goes
// on without it.
constexpr milliseconds kGrace{400};
// How long cancelling a half-made job may take.
constexpr int kCleanupMs = 500;

// What the helper thread and the program's thread share about one spooler conversation. libcups
// looks at it in every wait: httpConnect2 polls the cancel flag, and the timeout callback
// (given_up) answers after each kPollSeconds without an answer.
struct Control {
  int cancel = 0;  // read by libcups as a plain int; written through std::atomic_ref
  std::atomic<bool> timed_out{false};
  std::atomic<int64_t> deadline{0};  // the current step's end, steady-clock nanoseconds

  void step(int ms) { deadline = (Clock::now() + milliseconds(ms)).time_since_epoch().count(); }
  Clock::time_point end() const { return Clock::time_point(Clock::duration(deadline.load())); }
  int ms_left() const {
    auto left = std::chrono::duration_cast<milliseconds>(end() - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 1));
  }
  bool cancelled() { return std::atomic_ref<int>(cancel).load() != 0; }
  void set_cancelled() { std::atomic_ref<int>(cancel).store(1); }
  // Whether the conversation is to end now: cancelled, or the step's time is up.
  bool stop() {
    if (cancelled()) return true;
    if (Clock::now() < end()) return false;
    timed_out = true;
    return true;
  }
};

int keep_asking(http_t*, void* data) {
  return static_cast<Control*>(data)->stop() ? 0 : 1;
}

// A connection to the configured spooler bounded by control, or no connection (http nullptr).
struct Connection {
  http_t* http = nullptr;
  explicit Connection(Control& c) {
    if (c.stop()) return;
    http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                        c.ms_left(), &c.cancel);
    if (http != nullptr) httpSetTimeout(http, kPollSeconds, keep_asking, &c);
  }
  ~Connection() {
    if (http != nullptr) httpClose(http);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// Runs work on a helper thread, so that the program's thread goes on answering the keyboard:
// every PrinterWait::kTickMs it asks wait whether to keep waiting. When wait says no, the
// control's cancel flag is set, which libcups sees within kPollSeconds, and the answer is
// `cancelled`. A helper that libcups holds past its deadline (or past a cancel) by more than
// kGrace is left to finish alone, and the answer is `stuck`: it shares only the state held here.
// When no thread can be started, work runs on this thread: still bounded, but deaf to the keys.
template <typename Result>
Result on_helper(PrinterWait* wait, Result cancelled, Result stuck,
                 std::function<Result(Control&)> work) {
  struct Shared {
    Control control;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    Result result;
  };
  auto shared = std::make_shared<Shared>();
  shared->control.step(CupsClient::kJobStepMs);
  try {
    std::thread([shared, work] {
      Result r = work(shared->control);
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->result = std::move(r);
      shared->done = true;
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return work(shared->control);  // no thread to be had: still bounded, without the keyboard
  }

  bool gave_up = false;
  Clock::time_point give_up_at{};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      if (shared->done_cv.wait_for(lock, milliseconds(PrinterWait::kTickMs),
                                   [&] { return shared->done; }))
        return gave_up ? cancelled : shared->result;
    }
    auto now = Clock::now();
    if (!gave_up && wait != nullptr && !wait->keep_waiting()) {
      shared->control.set_cancelled();
      gave_up = true;
      give_up_at = now;
    }
    if (gave_up && now - give_up_at > kGrace) return cancelled;
    if (now > shared->control.end() + kGrace) return stuck;
  }
}

// The queue's own name: the default queue's when name is empty (LPDEST, PRINTER, lpoptions, then
// the server's default, as cupsGetDefault2 finds it), without an lpoptions instance.
std::string resolve(http_t* http, std::string_view name) {
  if (!name.empty()) return std::string(name);
  const char* d = cupsGetDefault2(http);
  if (d == nullptr) return {};
  std::string found(d);
  return found.substr(0, found.find('/'));
}

// The printer-uri and the resource of the queue called name on the connected spooler.
std::string queue_uri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", name.c_str());
  return uri;
}

std::string queue_resource(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[HTTP_MAX_URI];
  int port = 0;
  httpSeparateURI(HTTP_URI_CODING_NONE, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                  sizeof host, &port, resource, sizeof resource);
  return resource;
}

// A request that failed: no answer (or cancelled) means no spooler; else the spooler's verdict.
bool answered(Control& c) {
  return !c.timed_out && !c.cancelled() &&
         cupsLastError() != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE &&
         cupsLastError() != IPP_STATUS_ERROR_INTERNAL;
}

QueueInfo lookup_with(Control& c, const std::string& wanted) {
  QueueInfo info;  // kNoSpooler
  c.step(CupsClient::kLookupMs);
  Connection conn(c);
  if (conn.http == nullptr) return info;
  std::string name = resolve(conn.http, wanted);
  if (name.empty()) {
    if (answered(c)) info.reach = QueueReach::kNoQueue;
    return info;
  }
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               queue_uri(name).c_str());
  static const char* const kAttributes[] = {"printer-name", "printer-state",
                                            "printer-state-reasons", "printer-is-accepting-jobs"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                kAttributes);
  ipp_t* response = cupsDoRequest(conn.http, request, "/");
  if (response == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (answered(c)) info.reach = QueueReach::kNoQueue;
    ippDelete(response);
    return info;
  }
  info.reach = QueueReach::kFound;
  ipp_attribute_t* a = ippFindAttribute(response, "printer-name", IPP_TAG_NAME);
  info.name = a != nullptr ? ippGetString(a, 0, nullptr) : name;
  if ((a = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM)) != nullptr)
    info.state = ippGetInteger(a, 0);
  if ((a = ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) != nullptr)
    info.accepting = ippGetBoolean(a, 0) != 0;
  if ((a = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)) != nullptr) {
    for (int i = 0; i < ippGetCount(a); ++i) {
      const char* reason = ippGetString(a, i, nullptr);
      if (reason != nullptr && std::strcmp(reason, "none") != 0) info.reasons.emplace_back(reason);
    }
  }
  ippDelete(response);
  return info;
}

// The failure of a job step: a cancel, a spooler that stopped answering, or its refusal.
IoResult step_failure(Control& c, int refused_code, const std::string& what) {
  if (c.cancelled()) return IoResult::failure(ECANCELED, "print job cancelled");
  if (c.timed_out)
    return IoResult::failure(ETIMEDOUT, what + ": the print spooler does not answer");
  return IoResult::failure(refused_code, what + ": " + cupsLastErrorString());
}

// Cancels a half-made job on a connection of its own, briefly: the spooler may be the problem.
void cancel_job(const std::string& name, int job) {
  Control c;
  c.step(kCleanupMs);
  Connection conn(c);
  if (conn.http != nullptr) cupsCancelJob2(conn.http, name.c_str(), job, 0);
}

IoResult submit_with(Control& c, const std::string& wanted, const std::string& title,
                     const std::string& data) {
  c.step(CupsClient::kJobStepMs);
  Connection conn(c);
  if (conn.http == nullptr) return step_failure(c, EIO, "print spooler not reachable");
  std::string name = resolve(conn.http, wanted);
  if (name.empty())
    return c.stop() ? step_failure(c, EIO, "no default print queue")
                    : IoResult::failure(ENOENT, "no default print queue");

  const std::string uri = queue_uri(name);
  c.step(CupsClient::kJobStepMs);
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  ipp_t* response = cupsDoRequest(conn.http, request, queue_resource(uri).c_str());
  ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
  int job =
      id != nullptr && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE ? ippGetInteger(id, 0) : 0;
  ippDelete(response);
  if (job == 0)
    return step_failure(c, cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? ENOENT : EIO,
                        "print job refused");

  auto failed = [&](const std::string& what) {
    IoResult r = step_failure(c, EIO, what);
    cancel_job(name, job);
    return r;
  };
  c.step(CupsClient::kJobStepMs);
  if (cupsStartDocument(conn.http, name.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE)
    return failed("print job could not start");
  // Sent in pieces so that a large printout never needs one huge socket write, and each piece
  // has its own time limit.
  constexpr size_t kChunk = 64 * 1024;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    c.step(CupsClient::kJobStepMs);
    if (c.stop() ||
        cupsWriteRequestData(conn.http, data.data() + at, std::min(kChunk, data.size() - at)) !=
            HTTP_STATUS_CONTINUE)
      return failed("print job data not accepted");
  }
  c.step(CupsClient::kJobStepMs);
  if (cupsFinishDocument(conn.http, name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE || c.stop())
    return failed("print job not completed");
  return IoResult::success();
}

class SystemCups : public CupsClient {
 public:
  QueueInfo lookup(std::string_view name, PrinterWait* wait) override {
    std::string wanted(name);
    return on_helper<QueueInfo>(wait, QueueInfo{}, QueueInfo{},
                                [wanted](Control& c) { return lookup_with(c, wanted); });
  }

  IoResult submit_raw(std::string_view name, std::string_view title,
                      std::shared_ptr<const std::string> data, PrinterWait* wait) override {
    std::string wanted(name), job_title(title);
    return on_helper<IoResult>(
        wait, IoResult::failure(ECANCELED, "print job cancelled"),
        IoResult::failure(ETIMEDOUT, "the print spooler does not answer"),
        [wanted, job_title, data](Control& c) { return submit_with(c, wanted, job_title, *data); });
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
  return IoResult::success(bytes.size());
}

IoResult CupsQueuePort::close() {
  if (!open_) return IoResult::success();
  open_ = false;
  auto job = std::make_shared<const std::string>(std::move(pending_));
  pending_ = std::string();
  for (;;) {
    IoResult r = cups_.submit_raw(queue_, kJobTitle, job, wait());
    if (r.ok() || r.code == ECANCELED || !retry(r)) return r;
  }
}

int16_t CupsQueuePort::status() {
  return queue_status(cups_.lookup(queue_, wait()));
}

}  // namespace tav::print
