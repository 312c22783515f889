/*
 * Decides whether a URL may be fetched by letting libcurl's URL parser split it and then looking
 * at the scheme and, for http, the host. Using that parser means the host judged here is the one
 * libcurl itself reads from the text. A refusal carries a kind and a detail.
 */
#include "url_policy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <memory>

namespace kestrix {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// curl allocates the text, so the result must be released with curl_free, which CurlText does. A
// part that cannot be had gives null, which callers turn into an empty string.
CurlText url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

// 127.0.0.0/8 (curl writes every IPv4 form as four decimal parts), localhost and [::1].
bool is_loopback_host(std::string_view host) {
  if (strcasecmp(std::string(host).c_str(), "localhost") == 0) return true;
  std::string address(host);
  // An IPv6 host arrives in its brackets, which inet_pton does not accept, so "[::1]" is tested as
  // "::1".
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::expected<void, UrlRefusal> check_url_policy(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(UrlRefusal{"Bad URL", "out of memory"});
  const std::string copy(text);
  // The flag lets schemes through that this libcurl cannot fetch, so they reach the test below and
  // are refused as "Unknown Scheme" instead of "Bad URL".
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK)
    return std::unexpected(UrlRefusal{"Bad URL", curl_url_strerror(code)});
  CurlText scheme = url_part(url.get(), CURLUPART_SCHEME);
  const std::string_view scheme_text = scheme ? scheme.get() : "";
  if (scheme_text == "https") return {};
  if (scheme_text != "http")
    return std::unexpected(UrlRefusal{
        "Unknown Scheme",
        fmt::format("only https, or http to a loopback host, may be fetched, not {}", scheme_text)});
  CurlText host = url_part(url.get(), CURLUPART_HOST);
  // An empty host is neither localhost nor an address, so a missing one is refused.
  const std::string_view host_text = host ? host.get() : "";
  if (!is_loopback_host(host_text))
    return std::unexpected(UrlRefusal{
        "Unknown Scheme", fmt::format("plain http may go only to a loopback host, not {}", host_text)});
  return {};
}

}  // namespace kestrix
