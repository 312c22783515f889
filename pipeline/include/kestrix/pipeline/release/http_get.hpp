#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestrix/pipeline/release/download_observer.hpp"
#include "kestrix/pipeline/store/file_bounds.hpp"
#include "kestrix/support/os/files.hpp"

// The release client's only network call: one GET with the header "User-Agent: Kestrix-CLI",
// the whole body read into memory.
//
// Only https is spoken, or plain http to a loopback host (127.0.0.0/8, localhost, [::1]); any
// other URL is refused before a name is looked up or a connection is made. Redirects are
// followed here, one hop at a time, so that every hop is held to the same rule.
namespace kestrix {

// Bounds that keep a dead or hostile server from holding the caller forever (no cache lock is
// held while it waits). The defaults are the program's; tests shorten them.
struct HttpLimits {
  std::chrono::seconds connect_timeout{30};  // name lookup, connection and TLS agreement
  std::chrono::seconds stall_timeout{60};    // the longest wait for the next byte
  // The fewest bytes (headers included) a transfer must receive in any `rate_window`, or it
  // ends as "transfer slower than {min_bytes_per_window} bytes per second for {rate_window} s".
  std::uint64_t min_bytes_per_window = 1024;
  std::chrono::seconds rate_window{60};
  std::uint64_t max_body_bytes = kMostBinaryBytes;  // the largest file a cache keeps
  int max_redirects = 10;
};

// The body, or "{url}: {description}". The description is "{url}: status code {n}" for an
// error status (with " (redirected from {first url})" after a redirect), otherwise the failing
// URL, the kind of failure ("Bad URL", "Unknown Scheme", "Dns Failed", "Connection Failed",
// "Too Many Redirects", "Network Error") and the detail. A connection that breaks while the
// body is being read gives the I/O error's text alone. An interrupt of the command (see
// kestrix/support/interrupt.hpp) is looked for at least five times a second, also while
// connecting and while waiting for the answer, and ends the call with kInterruptedMessage.
// `observer`, when given, is told how far the body of the successful answer has come.
std::expected<Bytes, std::string> http_get(std::string_view url, const HttpLimits& limits = {},
                                           DownloadObserver* observer = nullptr);

}  // namespace kestrix
