#include "print/cups_client.hpp"

#include <cups/cups.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "print/printer_status.hpp"

namespace tav::print {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every libcups function the client calls. The library is loaded when a queue is first asked
// about, not at the program's start: loading it starts its own dependencies (TLS, Kerberos),
// which costs every run several milliseconds, and most runs never print.
// clang-format off
#define TAV_CUPS_FUNCTIONS(X)                                                              \
  X(cupsCancelJob2) X(cupsDoRequest) X(cupsEncryption) X(cupsFinishDocument)               \
  X(cupsGetDefault2) X(cupsLastError) X(cupsLastErrorString) X(cupsServer)                 \
  X(cupsStartDocument) X(cupsUser) X(cupsWriteRequestData)                                 \
  X(httpAssembleURI) X(httpClose) X(httpConnect2) X(httpSeparateURI) X(httpSetTimeout)     \
  X(ippAddString) X(ippAddStrings) X(ippDelete) X(ippFindAttribute) X(ippGetBoolean)       \
  X(ippGetCount) X(ippGetInteger) X(ippGetString) X(ippNewRequest) X(ippPort)
// clang-format on

// The functions of one loaded libcups, under their own names and with the headers' types.
struct CupsApi {
#define TAV_CUPS_POINTER(f) decltype(&::f) f = nullptr;
  TAV_CUPS_FUNCTIONS(TAV_CUPS_POINTER)
#undef TAV_CUPS_POINTER
};

// Loads the library called soname and finds every function in it; on failure, nullptr and
// error says why. The library stays loaded for the rest of the process: a helper thread left to
// finish alone may still be inside it.
std::shared_ptr<const CupsApi> load_cups(const std::string& soname, std::string* error) {
  void* library = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : soname + ": cannot be loaded";
    return nullptr;
  }
  auto api = std::make_shared<CupsApi>();
  bool complete = true;
  auto find = [&](auto& pointer, const char* name) {
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(::dlsym(library, name));
    if (pointer == nullptr && complete) {
      complete = false;
      *error = soname + ": no function " + name;
    }
  };
#define TAV_CUPS_FIND(f) find(api->f, #f);
  TAV_CUPS_FUNCTIONS(TAV_CUPS_FIND)
#undef TAV_CUPS_FIND
  if (!complete) {
    ::dlclose(library);
    return nullptr;
  }
  return api;
}

#undef TAV_CUPS_FUNCTIONS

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
  const CupsApi& cups;
  http_t* http = nullptr;
  Connection(const CupsApi& api, Control& c) : cups(api) {
    if (c.stop()) return;
    http = cups.httpConnect2(cups.cupsServer(), cups.ippPort(), nullptr, AF_UNSPEC,
                             cups.cupsEncryption(), 1, c.ms_left(), &c.cancel);
    if (http != nullptr) cups.httpSetTimeout(http, kPollSeconds, keep_asking, &c);
  }
  ~Connection() {
    if (http != nullptr) cups.httpClose(http);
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
std::string resolve(const CupsApi& cups, http_t* http, std::string_view name) {
  if (!name.empty()) return std::string(name);
  const char* d = cups.cupsGetDefault2(http);
  if (d == nullptr) return {};
  std::string found(d);
  return found.substr(0, found.find('/'));
}

// The printer-uri and the resource of the queue called name on the connected spooler.
std::string queue_uri(const CupsApi& cups, const std::string& name) {
  char uri[HTTP_MAX_URI];
  cups.httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                       cups.ippPort(), ("/printers/" + name).c_str());
  return uri;
}

std::string queue_resource(const CupsApi& cups, const std::string& uri) {
  char scheme[32], user[256], host[256], resource[HTTP_MAX_URI];
  int port = 0;
  cups.httpSeparateURI(HTTP_URI_CODING_NONE, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                       host, sizeof host, &port, resource, sizeof resource);
  return resource;
}

// A request that failed: no answer (or cancelled) means no spooler; else the spooler's verdict.
bool answered(const CupsApi& cups, Control& c) {
  return !c.timed_out && !c.cancelled() &&
         cups.cupsLastError() != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE &&
         cups.cupsLastError() != IPP_STATUS_ERROR_INTERNAL;
}

QueueInfo lookup_with(const CupsApi& cups, Control& c, const std::string& wanted) {
  QueueInfo info;  // kNoSpooler
  c.step(CupsClient::kLookupMs);
  Connection conn(cups, c);
  if (conn.http == nullptr) return info;
  std::string name = resolve(cups, conn.http, wanted);
  if (name.empty()) {
    if (answered(cups, c)) info.reach = QueueReach::kNoQueue;
    return info;
  }
  ipp_t* request = cups.ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                    queue_uri(cups, name).c_str());
  static const char* const kAttributes[] = {"printer-name", "printer-state",
                                            "printer-state-reasons", "printer-is-accepting-jobs"};
  cups.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4,
                     nullptr, kAttributes);
  ipp_t* response = cups.cupsDoRequest(conn.http, request, "/");
  if (response == nullptr || cups.cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (answered(cups, c)) info.reach = QueueReach::kNoQueue;
    cups.ippDelete(response);
    return info;
  }
  info.reach = QueueReach::kFound;
  ipp_attribute_t* a = cups.ippFindAttribute(response, "printer-name", IPP_TAG_NAME);
  info.name = a != nullptr ? cups.ippGetString(a, 0, nullptr) : name;
  if ((a = cups.ippFindAttribute(response, "printer-state", IPP_TAG_ENUM)) != nullptr)
    info.state = cups.ippGetInteger(a, 0);
  if ((a = cups.ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) !=
      nullptr)
    info.accepting = cups.ippGetBoolean(a, 0) != 0;
  if ((a = cups.ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)) != nullptr) {
    for (int i = 0; i < cups.ippGetCount(a); ++i) {
      const char* reason = cups.ippGetString(a, i, nullptr);
      if (reason != nullptr && std::strcmp(reason, "none") != 0) info.reasons.emplace_back(reason);
    }
  }
  cups.ippDelete(response);
  return info;
}

// The failure of a job step: a cancel, a spooler that stopped answering, or its refusal.
IoResult step_failure(const CupsApi& cups, Control& c, int refused_code, const std::string& what) {
  if (c.cancelled()) return IoResult::failure(ECANCELED, "print job cancelled");
  if (c.timed_out)
    return IoResult::failure(ETIMEDOUT, what + ": the print spooler does not answer");
  return IoResult::failure(refused_code, what + ": " + cups.cupsLastErrorString());
}

// Cancels a half-made job on a connection of its own, briefly: the spooler may be the problem.
void cancel_job(const CupsApi& cups, const std::string& name, int job) {
  Control c;
  c.step(kCleanupMs);
  Connection conn(cups, c);
  if (conn.http != nullptr) cups.cupsCancelJob2(conn.http, name.c_str(), job, 0);
}

IoResult submit_with(const CupsApi& cups, Control& c, const std::string& wanted,
                     const std::string& title, const std::string& data) {
  c.step(CupsClient::kJobStepMs);
  Connection conn(cups, c);
  if (conn.http == nullptr) return step_failure(cups, c, EIO, "print spooler not reachable");
  std::string name = resolve(cups, conn.http, wanted);
  if (name.empty())
    return c.stop() ? step_failure(cups, c, EIO, "no default print queue")
                    : IoResult::failure(ENOENT, "no default print queue");

  const std::string uri = queue_uri(cups, name);
  c.step(CupsClient::kJobStepMs);
  ipp_t* request = cups.ippNewRequest(IPP_OP_CREATE_JOB);
  cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                    cups.cupsUser());
  cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  ipp_t* response = cups.cupsDoRequest(conn.http, request, queue_resource(cups, uri).c_str());
  ipp_attribute_t* id = cups.ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
  int job = id != nullptr && cups.cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE
                ? cups.ippGetInteger(id, 0)
                : 0;
  cups.ippDelete(response);
  if (job == 0)
    return step_failure(cups, c, cups.cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? ENOENT : EIO,
                        "print job refused");

  auto failed = [&](const std::string& what) {
    IoResult r = step_failure(cups, c, EIO, what);
    cancel_job(cups, name, job);
    return r;
  };
  c.step(CupsClient::kJobStepMs);
  if (cups.cupsStartDocument(conn.http, name.c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE)
    return failed("print job could not start");
  // Sent in pieces so that a large printout never needs one huge socket write, and each piece
  // has its own time limit.
  constexpr size_t kChunk = 64 * 1024;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    c.step(CupsClient::kJobStepMs);
    if (c.stop() ||
        cups.cupsWriteRequestData(conn.http, data.data() + at,
                                  std::min(kChunk, data.size() - at)) != HTTP_STATUS_CONTINUE)
      return failed("print job data not accepted");
  }
  c.step(CupsClient::kJobStepMs);
  if (cups.cupsFinishDocument(conn.http, name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE || c.stop())
    return failed("print job not completed");
  return IoResult::success();
}

// The spooler client over the libcups called soname, loaded on the program's thread by the first
// question that needs it. A library that cannot be loaded is asked for again by the next
// question (the user may install it and retry); until then every lookup finds no spooler and
// every job fails with EIO, as for a spooler that cannot be reached.
class LibraryCups : public CupsClient {
 public:
  explicit LibraryCups(std::string soname) : soname_(std::move(soname)) {}

  QueueInfo lookup(std::string_view name, PrinterWait* wait) override {
    std::shared_ptr<const CupsApi> cups = loaded();
    if (cups == nullptr) return QueueInfo{};  // kNoSpooler
    std::string wanted(name);
    return on_helper<QueueInfo>(wait, QueueInfo{}, QueueInfo{}, [cups, wanted](Control& c) {
      return lookup_with(*cups, c, wanted);
    });
  }

  IoResult submit_raw(std::string_view name, std::string_view title,
                      std::shared_ptr<const std::string> data, PrinterWait* wait) override {
    std::string load_error;
    std::shared_ptr<const CupsApi> cups = loaded(&load_error);
    if (cups == nullptr)
      return IoResult::failure(EIO, "print spooler not reachable: " + load_error);
    std::string wanted(name), job_title(title);
    return on_helper<IoResult>(wait, IoResult::failure(ECANCELED, "print job cancelled"),
                               IoResult::failure(ETIMEDOUT, "the print spooler does not answer"),
                               [cups, wanted, job_title, data](Control& c) {
                                 return submit_with(*cups, c, wanted, job_title, *data);
                               });
  }

 private:
  // The loaded library's functions, loading it when it is not yet; nullptr (and why in error,
  // when given) when it cannot be loaded.
  std::shared_ptr<const CupsApi> loaded(std::string* error = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    if (api_ == nullptr) api_ = load_cups(soname_, &why);
    if (error != nullptr) *error = why;
    return api_;
  }

  const std::string soname_;
  std::mutex mutex_;
  std::shared_ptr<const CupsApi> api_;
};

}  // namespace

std::unique_ptr<CupsClient> library_cups(std::string soname) {
  return std::make_unique<LibraryCups>(std::move(soname));
}

CupsClient& system_cups() {
  static LibraryCups cups{std::string(kCupsLibrary)};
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
