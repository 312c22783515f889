// How long an installation keeps other users of the cache waiting, as the server gets slower.
//
// InstallLockWait/<ms>: a thread installs fx/1.0.0/echo with force set (so the binary, the
// documentation and the metadata are all downloaded) from a server on 127.0.0.1 that spreads
// each answer evenly over <ms> milliseconds. Meanwhile the benchmark's own thread does what a
// load of that action does, over and over: it takes the cache entry's locks ("maintenance"
// shared, then the identity's lock) and lets them go. The counter longest_wait_ms is the longest
// any of those waits lasted over all iterations; waits counts them per iteration. When the locks
// are held only to look at the cache and to commit, longest_wait_ms stays at a few milliseconds
// however slow the server is; were they held across the downloads, it would grow with <ms>.
//
// Everything lies under one temporary folder, removed at exit; no proxy is used.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "kestrix/pipeline/release/action_install.hpp"
#include "kestrix/pipeline/store/cache_lock.hpp"
#include "kestrix/pipeline/store/digest.hpp"
#include "kestrix/pipeline/store/paths.hpp"
#include "kestrix/support/platform.hpp"
#include "scratch_folder.hpp"

namespace {

using namespace kestrix;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "install_lock_bench: %s\n", what.c_str());
  std::abort();
}

// An HTTP server on 127.0.0.1 answering GET /<name> with the file of that name, its body sent in
// ten equal pieces spread over `spread`, one connection at a time.
class SpreadingServer {
 public:
  SpreadingServer(std::map<std::string, std::string> files, std::chrono::milliseconds spread)
      : files_(std::move(files)), spread_(spread) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fail("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  SpreadingServer(const SpreadingServer&) = delete;
  SpreadingServer& operator=(const SpreadingServer&) = delete;
  ~SpreadingServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t start = request.find(" /");
    const std::size_t end = start == std::string::npos ? start : request.find(' ', start + 2);
    auto file =
        end == std::string::npos ? files_.end() : files_.find(request.substr(start + 2, end - start - 2));
    if (file == files_.end()) {
      send_all(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string& body = file->second;
    send_all(connection, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n");
    constexpr std::size_t kPieces = 10;
    const std::size_t piece = (body.size() + kPieces - 1) / kPieces;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      std::this_thread::sleep_for(spread_ / kPieces);
      if (!send_all(connection, std::string_view(body).substr(at, piece))) return;
    }
  }

  static bool send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  std::map<std::string, std::string> files_;
  std::chrono::milliseconds spread_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

void BM_InstallLockWait(benchmark::State& state) {
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  const auto identity = canonical_identity("fx", "1.0.0", "echo", kPlatform);
  if (!identity) fail(identity.error());
  const std::string binary_asset = artifact_asset_name(*identity);
  std::string binary(1 << 20, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::map<std::string, std::string> files = {
      {binary_asset, binary}, {"echo_SPEC.md", "# echo"}, {"echo_METADATA.json", R"({"plugins": []})"}};
  const SpreadingServer server(files, std::chrono::milliseconds(state.range(0)));
  ResolvedRelease release{{"fx", "1.0.0", "1.0.0", "o/n", {}}, {}};
  for (const auto& [name, content] : files) {
    release.catalog.checksums[name] = sha256_hex(content);
    release.assets[name] = server.url(name);
  }
  const bench::ScratchFolder root;
  if (root.path().empty()) fail("cannot make a temporary folder");

  Clock::duration longest{};
  std::size_t waits = 0;
  for (auto _ : state) {
    auto installing = std::async(
        std::launch::async, [&] { return install_action("o/n", root.path(), *identity, release, true); });
    while (installing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      const Clock::time_point asked = Clock::now();
      auto locks = lock_cache_entry(root.path(), *identity);
      if (!locks) fail(locks.error());
      longest = std::max(longest, Clock::now() - asked);
      ++waits;
    }
    if (auto installed = installing.get(); !installed) fail(installed.error());
  }
  state.counters["longest_wait_ms"] = std::chrono::duration<double, std::milli>(longest).count();
  state.counters["waits"] =
      benchmark::Counter(static_cast<double>(waits), benchmark::Counter::kAvgIterations);
}

// A server that answers at once, and ones that take a fifth of a second and a whole second for
// each of the three downloads.
BENCHMARK(BM_InstallLockWait)
    ->Arg(0)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
