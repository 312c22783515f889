// The release client's GET against the fake release repository, and the URLs it refuses.

#include "kestrix/pipeline/release/http_get.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "kestrix/support/interrupt.hpp"
#include "release_server.hpp"

namespace kestrix {
namespace {

using testing::ReleaseSandbox;
using testing::ReleaseServer;

std::string text_of(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::string get_error(std::string_view url, const HttpLimits& limits = {}) {
  auto body = http_get(url, limits);
  EXPECT_FALSE(body.has_value()) << url;
  return body ? std::string() : body.error();
}

// A loopback port that nothing listens on: bound once, then released.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A route that sends `head`, then `unit` every `interval` seconds, `count` times.
nlohmann::json drip(std::string_view head, std::string_view unit, double interval, int count) {
  return {{"drip", {{"head", head}, {"unit", unit}, {"interval", interval}, {"count", count}}}};
}

nlohmann::json served_repository() {
  return {{"repository", "o/n"},
          {"releases", {{{"tag_name", "t"}, {"assets", {{{"name", "a.txt"}, {"text", "hello"}}}}}}},
          {"routes",
           {{"/to-asset", {{"redirect", "{base}/assets/0/a.txt"}}},
            {"/to-missing", {{"redirect", "/missing"}}},
            {"/loop", {{"redirect", "{base}/loop"}}},
            {"/to-file", {{"redirect", "file:///etc/passwd"}}},
            {"/to-plain-http", {{"redirect", "http://kestrix-test.invalid/next"}}},
            // Far longer than any test: only a limit or an interrupt ends these.
            {"/stall", {{"stall", 3600}}},
            {"/stall-body", {{"stall_body", 3600}}},
            {"/cut-body", {{"stall_body", 0}}},
            {"/server-error", {{"status", 500}, {"body", "boom"}}},
            {"/continue-flood", {{"raw", kContinue}, {"repeat", 20000}}},
            {"/http09", {{"raw", "an answer without a status line\n"}}},
            // Trickles for an hour: only the minimum rate ends them.
            {"/drip-head", drip("HTTP/1.1 200 OK\r\nX-Slow: ", "a", 0.2, 18000)},
            {"/drip-continue", drip("", kContinue, 0.3, 12000)},
            {"/drip-body", drip("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x", 0.2, 18000)},
            // Each unit alone is more than a 2 s window needs, ten of them a second.
            {"/trickle-enough",
             drip("HTTP/1.1 200 OK\r\nContent-Length: 327680\r\n\r\n", std::string(8192, 'x'), 0.1, 40)},
            {"/endless", {{"endless", 1 << 20}}}}}};
}

TEST(HttpGet, ReturnsTheBodyAndSendsTheUserAgent) {
  ReleaseServer server(served_repository());
  ReleaseSandbox sandbox(server);
  auto body = http_get(server.base() + "/assets/0/a.txt");
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(text_of(*body), "hello");
  auto redirected = http_get(server.base() + "/to-asset");
  ASSERT_TRUE(redirected.has_value()) << redirected.error();
  EXPECT_EQ(text_of(*redirected), "hello");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/to-asset");
  EXPECT_EQ(requests[2].path, "/assets/0/a.txt");
  for (const auto& request : requests) EXPECT_EQ(request.user_agent, "Kestrix-CLI");
}

TEST(HttpGet, FailuresNameTheUrlAndTheKindOfFailure) {
  ReleaseServer server(served_repository());
  ReleaseSandbox sandbox(server);
  const std::string base = server.base();
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {base + "/missing", base + "/missing: " + base + "/missing: status code 404"},
      {base + "/server-error", base + "/server-error: " + base + "/server-error: status code 500"},
      {base + "/to-missing",
       base + "/to-missing: " + base + "/missing: status code 404 (redirected from " + base + "/to-missing)"},
      {base + "/loop", base + "/loop: " + base + "/loop: Too Many Redirects"},
      {"https://kestrix-test.invalid/x",
       "https://kestrix-test.invalid/x: https://kestrix-test.invalid/x: Dns Failed: Could not resolve host: "
       "kestrix-test.invalid"},
      // The connection broke while the body was read: the I/O error alone.
      {base + "/cut-body", "transfer closed with 993 bytes remaining to read"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_error(c.url), c.error);
  // Answers that are no HTTP answer fail as the answer's fault, not the scheme's.
  EXPECT_EQ(get_error(base + "/http09"),
            base + "/http09: " + base + "/http09: Network Error: Received HTTP/0.9 when not allowed");
  // "100 Continue" answers are no body: a flood of them fails with the URL like any transport fault.
  const std::string flood = base + "/continue-flood";
  EXPECT_TRUE(
      get_error(flood).starts_with(flood + ": " + flood + ": Network Error: Too large response headers"))
      << get_error(flood);
  // Eleven requests of the loop: the first and ten redirects.
  std::size_t loops = 0;
  for (const std::string& path : server.paths()) loops += path == "/loop";
  EXPECT_EQ(loops, 11u);

  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  EXPECT_TRUE(get_error(closed).starts_with(closed + ": " + closed + ": Connection Failed: "))
      << get_error(closed);
}

// A server chooses the redirect's target and the detail of a refusal: their control characters are
// written as escapes, so that no escape sequence of a hostile server reaches a terminal.
TEST(HttpGet, ControlCharactersOfARedirectTargetAreEscaped) {
  constexpr std::string_view kHostile = "\x1b]0;owned\x07\x1b[2J";
  nlohmann::json config = served_repository();
  config["routes"]["/to-hostile-path"] = {{"redirect", "{base}/" + std::string(kHostile)}};
  config["routes"]["/to-hostile-host"] = {{"redirect", "http://x" + std::string(kHostile) + ".invalid/"}};
  ReleaseServer server(config);
  ReleaseSandbox sandbox(server);
  for (const std::string_view path : {"/to-hostile-path", "/to-hostile-host"}) {
    const std::string error = get_error(server.base() + std::string(path));
    EXPECT_EQ(error.find_first_of("\x1b\x07"), std::string::npos) << error;
    EXPECT_NE(error.find(R"(\u{1b}]0;owned\u{7}\u{1b}[2J)"), std::string::npos) << error;
  }
}

// Hosts under .invalid never resolve: a policy that let such a URL through would fail with
// "Dns Failed" instead, so these texts show that nothing was looked up or connected.
TEST(HttpGet, RefusesEverythingButHttpsAndLoopbackHttpBeforeConnecting) {
  ReleaseServer server(served_repository());
  ReleaseSandbox sandbox(server);
  const std::string base = server.base();
  const std::string only = "only https, or http to a loopback host, may be fetched, not ";
  const std::string plain = "plain http may go only to a loopback host, not ";
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "file:///etc/passwd: file:///etc/passwd: Unknown Scheme: " + only + "file"},
      {"ftp://kestrix-test.invalid/x",
       "ftp://kestrix-test.invalid/x: ftp://kestrix-test.invalid/x: Unknown Scheme: " + only + "ftp"},
      {"http://kestrix-test.invalid/x",
       "http://kestrix-test.invalid/x: http://kestrix-test.invalid/x: Unknown Scheme: " + plain +
           "kestrix-test.invalid"},
      {"http://127.0.0.1.kestrix-test.invalid/x",
       "http://127.0.0.1.kestrix-test.invalid/x: http://127.0.0.1.kestrix-test.invalid/x: Unknown Scheme: " +
           plain + "127.0.0.1.kestrix-test.invalid"},
      {base + "/to-plain-http", base + "/to-plain-http: http://kestrix-test.invalid/next: Unknown Scheme: " +
                                    plain + "kestrix-test.invalid"},
      {base + "/to-file", base + "/to-file: file:///etc/passwd: Unknown Scheme: " + only + "file"},
      {"no scheme at all", "no scheme at all: no scheme at all: Bad URL: Bad scheme"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_error(c.url), c.error);
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/to-plain-http", "/to-file"}));

  // Loopback in its other spellings is allowed (the answer comes from the server).
  for (const std::string host : {"localhost", "LOCALHOST", "127.1"}) {
    std::string url = base;
    url.replace(url.find("127.0.0.1"), 9, host);
    auto body = http_get(url + "/assets/0/a.txt");
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(text_of(*body), "hello");
  }
}

TEST(HttpGet, LimitsEndStalledAndOversizedTransfers) {
  ReleaseServer server(served_repository());
  ReleaseSandbox sandbox(server);
  const std::string base = server.base();
  HttpLimits limits;
  limits.stall_timeout = std::chrono::seconds(1);
  for (const std::string path : {"/stall", "/stall-body"}) {
    EXPECT_EQ(get_error(base + path, limits),
              base + path + ": " + base + path + ": Network Error: no data received for 1 s");
  }
  limits.max_body_bytes = 4;
  EXPECT_EQ(get_error(base + "/assets/0/a.txt", limits),
            base + "/assets/0/a.txt: " + base +
                "/assets/0/a.txt: Network Error: response body larger than 4 bytes");
  limits.max_body_bytes = 5;
  EXPECT_TRUE(http_get(base + "/assets/0/a.txt", limits).has_value());
  limits.max_redirects = 0;
  EXPECT_EQ(get_error(base + "/to-asset", limits),
            base + "/to-asset: " + base + "/to-asset: Too Many Redirects");
}

// Every byte resets the wait for the next one, so a trickle of bytes, header lines or "100
// Continue" answers (each route trickles for an hour) is ended by the minimum rate instead.
TEST(HttpGet, ATransferSlowerThanTheMinimumRateEnds) {
  const HttpLimits product;
  EXPECT_EQ(product.min_bytes_per_window, 1024u);
  EXPECT_EQ(product.rate_window, std::chrono::seconds(60));

  ReleaseServer server(served_repository());
  ReleaseSandbox sandbox(server);
  const std::string base = server.base();
  HttpLimits limits;
  limits.rate_window = std::chrono::seconds(2);
  for (const std::string path : {"/drip-head", "/drip-continue", "/drip-body"}) {
    EXPECT_EQ(get_error(base + path, limits),
              base + path + ": " + base + path +
                  ": Network Error: transfer slower than 1024 bytes per second for 2 s");
  }
  // A body that meets the minimum in every window, over twice the window's length.
  auto body = http_get(base + "/trickle-enough", limits);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->size(), 327680u);
}

// The interrupt check of the test below: counts its asks, and says true from the fifth on.
int interrupt_asks = 0;

bool interrupt_after_some_asks() {
  return ++interrupt_asks >= 5;
}

// While a transfer waits for the answer's head or for its body, it keeps asking the interrupt
// check, and an interrupt ends the transfer, which nothing else would end: the server stalls for
// an hour, and the stall limit and the rate's window are an hour long.
TEST(HttpGet, AWaitingTransferEndsOnAnInterrupt) {
  testing::Watchdog watchdog;
  ReleaseServer server(served_repository());
  ReleaseSandbox sandbox(server);
  HttpLimits limits;
  limits.stall_timeout = std::chrono::hours(1);
  limits.rate_window = std::chrono::hours(1);
  for (const std::string path : {"/stall", "/stall-body"}) {
    interrupt_asks = 0;
    CommandScope interrupts(interrupt_after_some_asks);
    EXPECT_EQ(get_error(server.base() + path, limits), kInterruptedMessage) << path;
    EXPECT_TRUE(interrupts.interrupted());
    EXPECT_EQ(interrupt_asks, 5) << path;
    // Nor does an interrupted command send another request.
    EXPECT_EQ(get_error(server.base() + "/assets/0/a.txt"), kInterruptedMessage);
  }
}

// A download without end, refused at the body cap, never holds much more than the cap: the buffer
// does not double past it (nor copy nearly the cap into twice the cap on the way).
TEST(HttpGet, ARefusedEndlessDownloadHoldsNoMoreThanTheCap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory in quarantine";
#endif
  ReleaseServer server(served_repository());
  ReleaseSandbox sandbox(server);
  const std::string url = server.base() + "/endless";
  constexpr std::uint64_t kCap = 40 << 20;
  auto growth = testing::answer_in_child(
      [&] {
        // One request first, so that the client's own start-up is not counted.
        if (!http_get(server.base() + "/assets/0/a.txt")) return std::string("no warm-up");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak is measured from here
        const std::uint64_t before = testing::process_status_kib("VmRSS");
        HttpLimits limits;
        limits.max_body_bytes = kCap;
        auto body = http_get(url, limits);
        const std::string expected = url + ": " + url + ": Network Error: response body larger than " +
                                     std::to_string(kCap) + " bytes";
        if (body || body.error() != expected) return body ? std::string("no failure") : body.error();
        return std::to_string((testing::process_status_kib("VmHWM") - before) * 1024);
      },
      std::chrono::seconds(300));
  ASSERT_TRUE(growth.has_value());
  ASSERT_EQ(growth->find_first_not_of("0123456789"), std::string::npos) << *growth;
  EXPECT_LE(std::stoull(*growth), kCap + (4 << 20));
}

// A body that memory cannot hold ends the transfer with a message: running out of memory inside
// the network library's callback must not unwind through its C code.
TEST(HttpGet, ABodyMemoryCannotHoldEndsTheTransfer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  ReleaseServer server(served_repository());
  ReleaseSandbox sandbox(server);
  const std::string url = server.base() + "/endless";
  auto outcome = testing::answer_in_child(
      [&] {
        if (!http_get(server.base() + "/assets/0/a.txt")) return std::string("no warm-up");
        struct rlimit memory {};
        memory.rlim_cur = memory.rlim_max = testing::process_status_kib("VmSize") * 1024 + (256 << 20);
        if (::setrlimit(RLIMIT_AS, &memory) != 0) return std::string("no limit");
        auto body = http_get(url);  // the default cap, far above the limit
        return body ? std::string("no failure") : body.error();
      },
      std::chrono::seconds(300));
  EXPECT_EQ(outcome, url + ": " + url + ": Network Error: not enough memory for the response body");
}

// What an observer is told: the body of the answer that succeeded, from its start (with the
// length where the server said) to its end, which it is told on every way out, a broken body and
// an interrupt included; nothing of an error's body.
class RecordingObserver final : public DownloadObserver {
 public:
  void started(std::optional<std::uint64_t> total, Clock::time_point now) override {
    ++starts;
    this->total = total;
    last = now;
  }
  void progressed(std::uint64_t bytes, Clock::time_point now) override {
    EXPECT_EQ(starts, ends + 1) << "progress outside a body";
    EXPECT_GE(bytes, received);
    EXPECT_GE(now, last);
    received = bytes;
    last = now;
  }
  void ended() override { ++ends; }

  int starts = 0;
  int ends = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  Clock::time_point last{};
};

TEST(HttpGet, AnObserverSeesTheBodyOfTheSuccessfulAnswerFromStartToEnd) {
  testing::Watchdog watchdog;
  ReleaseServer server(served_repository());
  ReleaseSandbox sandbox(server);
  HttpLimits limits;
  limits.max_body_bytes = 1 << 22;
  struct Case {
    std::string path;
    bool succeeds;
    int bodies;
    std::optional<std::uint64_t> total;
    std::uint64_t received;
  };
  const Case cases[] = {
      {"/assets/0/a.txt", true, 1, 5, 5},
      {"/to-asset", true, 1, 5, 5},  // the redirect's own answer is not shown
      {"/server-error", false, 0, std::nullopt, 0},
      {"/cut-body", false, 1, 1000, 7},         // "partial" of 1000 bytes, then closed
      {"/endless", false, 1, std::nullopt, 0},  // no length, refused at the cap
  };
  for (const Case& c : cases) {
    RecordingObserver observer;
    EXPECT_EQ(http_get(server.base() + c.path, limits, &observer).has_value(), c.succeeds) << c.path;
    EXPECT_EQ(observer.starts, c.bodies) << c.path;
    EXPECT_EQ(observer.ends, c.bodies) << c.path;
    EXPECT_EQ(observer.total, c.total) << c.path;
    if (c.path == "/endless") {
      EXPECT_GT(observer.received, 0u);
      EXPECT_LE(observer.received, limits.max_body_bytes);
    } else {
      EXPECT_EQ(observer.received, c.received) << c.path;
    }
  }

  // Interrupted while the body is awaited: the end is told all the same.
  limits.stall_timeout = std::chrono::hours(1);
  limits.rate_window = std::chrono::hours(1);
  interrupt_asks = 0;
  CommandScope interrupts(interrupt_after_some_asks);
  RecordingObserver observer;
  EXPECT_EQ(http_get(server.base() + "/stall-body", limits, &observer).error(), kInterruptedMessage);
  EXPECT_EQ(std::pair(observer.starts, observer.ends), std::pair(1, 1));
  EXPECT_EQ(observer.received, 7u);
}

}  // namespace
}  // namespace kestrix
