#include "kestrix/pipeline/release/http_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "kestrix/support/interrupt.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "minimum_rate.hpp"
#include "url_policy.hpp"

namespace kestrix {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, done once before the first handle is made.
void ensure_curl_initialised() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The longest wait for the network between two looks at the interrupt check.
constexpr int kLongestWaitMs = 200;

// One easy handle in a multi handle, removed again when the transfer is over.
class TransferRun {
 public:
  TransferRun(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
  ~TransferRun() { curl_multi_remove_handle(multi_, easy_); }
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// A failure of the multi handle itself (only memory or misuse), as a transfer's code.
CURLcode multi_failure(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

// What curl_easy_perform does, but waking at least every kLongestWaitMs (while resolving,
// connecting, waiting for the answer and reading it) to ask whether the command was
// interrupted; an interrupt ends the transfer with CURLE_ABORTED_BY_CALLBACK and `interrupted`
// set. The check runs here, outside libcurl's own frames. The whole transfer is a blocking wait.
CURLcode perform_interruptibly(CURL* easy, bool& interrupted) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  TransferRun run(multi.get(), easy);
  BlockingWait waiting;
  for (;;) {
    int running = 0;
    if (CURLMcode failed = curl_multi_perform(multi.get(), &running); failed != CURLM_OK)
      return multi_failure(failed);
    if (running == 0) break;
    if (interrupt_requested()) {
      interrupted = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // A signal cuts the wait short.
    if (CURLMcode failed = curl_multi_poll(multi.get(), nullptr, 0, kLongestWaitMs, nullptr);
        failed != CURLM_OK)
      return multi_failure(failed);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

// What one request has seen so far; the callbacks write into it.
struct Transfer {
  Transfer(const HttpLimits& bounds, CURL* easy, DownloadObserver* body_observer)
      : limits(bounds),
        rate(bounds.min_bytes_per_window, bounds.rate_window, Clock::now()),
        handle(easy),
        observer(body_observer) {}
  ~Transfer() {
    if (observing) observer->ended();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when memory ran out for the rate's record (the callbacks then end the transfer).
  bool received(std::size_t bytes) {
    last_byte = Clock::now();
    try {
      rate.received(bytes, last_byte);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      return false;
    }
    return true;
  }

  // Tells the observer how far the body has come by `now`, a time the transfer has read for its own
  // bounds already, so watching adds no call of the system's per block. Only the body of a
  // successful answer is told, not that of a redirect or an error. A report that cannot be made
  // (memory ran out) is left out: the download does not depend on it.
  void observe_body(Clock::time_point now) {
    if (observer == nullptr) return;
    try {
      if (!observing) {
        if (body_judged) return;
        body_judged = true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status >= 300) return;
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        observing = true;
        observer->started(
            length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt,
            now);
      }
      observer->progressed(body.size(), now);
    } catch (const std::bad_alloc&) {
    }
  }

  const HttpLimits& limits;
  Bytes body;
  Clock::time_point last_byte = Clock::now();
  MinimumRate rate;
  CURL* handle;
  DownloadObserver* observer;  // null: nobody watches
  bool body_judged = false;    // whether the answer's status was looked at for the observer
  bool observing = false;      // the observer was told that the body started, and is told its end
  bool informational = false;  // the answer being read is a 1xx one such as "100 Continue"
  bool head_done = false;      // the blank line after the final answer's headers has arrived
  bool too_large = false;
  bool out_of_memory = false;  // the body could not grow: no exception may pass through libcurl
  bool stalled = false;
  bool too_slow = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.received(size * count)) return 0;
  const std::string_view line(data, size * count);
  // A status line "HTTP/1.1 100 Continue" opens an answer that another one follows.
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    transfer.informational = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
  }
  if ((line == "\r\n" || line == "\n") && !transfer.informational) transfer.head_done = true;
  return size * count;
}

// Makes room for `extra` more bytes of a body that may grow to `cap`. Growth doubles until
// doubling would pass half the cap, then goes to the cap at once: copying a buffer into a larger
// one holds both, and this way a copy never holds more than the cap (a body of unknown length
// growing by doubling would copy nearly the cap into twice the cap).
void make_room(Bytes& body, std::size_t extra, std::uint64_t cap) {
  const std::size_t needed = body.size() + extra;
  if (needed <= body.capacity()) return;
  std::uint64_t grown = std::max<std::uint64_t>(needed, 2 * std::uint64_t{body.capacity()});
  if (grown > cap / 2) grown = std::max<std::uint64_t>(needed, cap);
  body.reserve(static_cast<std::size_t>(grown));
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.received(length)) return CURL_WRITEFUNC_ERROR;
  const std::uint64_t cap = transfer.limits.max_body_bytes;
  if (transfer.body.size() + length > cap) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    make_room(transfer.body, length, cap);
    transfer.body.insert(transfer.body.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    transfer.out_of_memory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.observe_body(transfer.last_byte);
  return length;
}

// Called by libcurl while the transfer waits, and after every arrival.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  if (now - transfer.last_byte >= transfer.limits.stall_timeout) {
    transfer.stalled = true;
    return 1;
  }
  if (transfer.rate.too_slow(now)) {
    transfer.too_slow = true;
    return 1;
  }
  // While nothing arrives the figures still move on (the rate falls, the time left grows).
  if (transfer.observing) transfer.observe_body(now);
  return 0;
}

std::string transport_failure(std::string_view url, std::string_view kind, std::string_view detail) {
  if (detail.empty()) return fmt::format("{}: {}", url, kind);
  return fmt::format("{}: {}: {}", url, kind, detail);
}

// The kind of a failed request. Schemes are refused before libcurl by the URL policy; a protocol
// that libcurl does not take once a server was reached is the answer's fault (an HTTP/0.9
// answer, say), not the scheme's.
std::string_view failure_kind(CURLcode code, bool reached_server) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return "Bad URL";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return reached_server ? "Network Error" : "Unknown Scheme";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Dns Failed";
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect time-out is set
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "Connection Failed";
    default:
      return "Network Error";
  }
}

// One hop: the body, the URL of the next hop, or a failure.
struct Hop {
  std::optional<Bytes> body;
  std::optional<std::string> redirect;
  std::string failure;           // the client's description of the failed request
  bool body_unreadable = false;  // the failure is the I/O error of reading the body
  bool interrupted = false;      // the command was interrupted: no request failed

  static Hop answered(Bytes body) {
    Hop hop;
    hop.body = std::move(body);
    return hop;
  }
  static Hop redirected_to(std::string url) {
    Hop hop;
    hop.redirect = std::move(url);
    return hop;
  }
  static Hop stopped() {
    Hop hop;
    hop.interrupted = true;
    return hop;
  }
  static Hop failed(std::string failure, bool body_unreadable = false) {
    Hop hop;
    hop.failure = std::move(failure);
    hop.body_unreadable = body_unreadable;
    return hop;
  }
};

Hop fetch_one(const std::string& url, const std::string& first_url, bool redirected, const HttpLimits& limits,
              DownloadObserver* observer) {
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return Hop::failed(transport_failure(url, "Network Error", "cannot create a transfer"));
  // Only the User-Agent header is the program's own; curl's default Accept header is dropped.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept:"));
  CURL* h = handle.get();
  Transfer transfer(limits, h, observer);
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Kestrix-CLI");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(limits.connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  bool interrupted = false;
  const CURLcode code = perform_interruptibly(h, interrupted);
  if (interrupted) return Hop::stopped();
  if (code != CURLE_OK) {
    if (transfer.stalled)
      return Hop::failed(transport_failure(
          url, "Network Error", fmt::format("no data received for {} s", limits.stall_timeout.count())));
    if (transfer.too_slow)
      return Hop::failed(
          transport_failure(url, "Network Error",
                            fmt::format("transfer slower than {} bytes per second for {} s",
                                        limits.min_bytes_per_window, limits.rate_window.count())));
    if (transfer.out_of_memory)
      return Hop::failed(transport_failure(url, "Network Error", "not enough memory for the response body"));
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return Hop::failed(transport_failure(
          url, "Network Error", fmt::format("response body larger than {} bytes", limits.max_body_bytes)));
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    char* server_address = nullptr;
    const bool reached_server = curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &server_address) == CURLE_OK &&
                                server_address != nullptr && *server_address != '\0';
    const std::string_view kind = failure_kind(code, reached_server);
    // The answer had begun: what failed is the reading of its body.
    if (transfer.head_done && kind == "Network Error") return Hop::failed(detail, true);
    return Hop::failed(transport_failure(url, kind, detail));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return Hop::answered(std::move(transfer.body));
  char* location = nullptr;
  if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
    return Hop::redirected_to(location);
  std::string failure = fmt::format("{}: status code {}", url, status);
  if (redirected) failure += fmt::format(" (redirected from {})", first_url);
  return Hop::failed(std::move(failure));
}

}  // namespace

std::expected<Bytes, std::string> http_get(std::string_view url_text, const HttpLimits& limits,
                                           DownloadObserver* observer) {
  ensure_curl_initialised();
  // A failure quotes URLs, a redirect's target among them, and the client's detail, all of which a
  // server can choose: their control characters are escaped.
  const auto failed = [](std::string message) { return std::unexpected(text::escape_controls(message)); };
  const std::string first_url(url_text);
  std::string url = first_url;
  for (int redirects = 0;; ++redirects) {
    if (auto go_on = stop_if_interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
    if (auto allowed = check_url_policy(url); !allowed)
      return failed(fmt::format("{}: {}", first_url,
                                transport_failure(url, allowed.error().kind, allowed.error().detail)));
    Hop hop = fetch_one(url, first_url, redirects > 0, limits, observer);
    if (hop.body) return std::move(*hop.body);
    if (hop.interrupted) return std::unexpected(std::string(kInterruptedMessage));
    if (hop.body_unreadable) return failed(std::move(hop.failure));
    if (!hop.redirect) return failed(fmt::format("{}: {}", first_url, hop.failure));
    if (redirects == limits.max_redirects)
      return failed(fmt::format("{}: {}", first_url, transport_failure(url, "Too Many Redirects", "")));
    url = std::move(*hop.redirect);
  }
}

}  // namespace kestrix
