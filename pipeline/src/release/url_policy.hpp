#pragma once

#include <expected>
#include <string>
#include <string_view>

// Which URLs the release client may fetch at all.
namespace kestrix {

// Why a URL may not be fetched: the kind of failure and its detail.
struct UrlRefusal {
  std::string kind;
  std::string detail;
};

// https anywhere; http only to a loopback host. Decided from the text alone: no name is
// looked up.
std::expected<void, UrlRefusal> check_url_policy(std::string_view url);

}  // namespace kestrix
