#pragma once

// Test harness for the release client: the fake release repository (tests/fixtures/
// release_server.py) run as a child process on 127.0.0.1, and a sandbox that points the caches,
// HOME, the working folder and the release interface at temporary places.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../runtime/runtime_support.hpp"
#include "kestrix/pipeline/release/interface.hpp"
#include "kestrix/pipeline/store/settings.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kestrix::testing {

// One request as the server logged it.
struct ServedRequest {
  std::string path;        // the request target as sent
  std::string user_agent;  // empty when absent
};

class ReleaseServer {
 public:
  explicit ReleaseServer(const nlohmann::json& config = nlohmann::json::object()) {
    configure(config);
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string config_path = (dir_.path() / "config.json").native();
    const std::string log_path = log().native();
    std::vector<std::string> args{KESTRIX_PYTHON, KESTRIX_RELEASE_SERVER, "--config", config_path, "--log",
                                  log_path,       "--stop-on-eof"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];

    // The port, as the first line of the server's output.
    std::string line;
    pollfd wait{from_child[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 30000) == 1 &&
           ::read(from_child[0], &c, 1) == 1)
      line += c;
    ::close(from_child[0]);
    port_ = std::atoi(line.c_str());
    if (port_ == 0) {
      ADD_FAILURE() << "the release server did not start";
      stop();
    }
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  ~ReleaseServer() { stop(); }

  // Takes effect with the next request: the server reads its configuration for every request.
  void configure(const nlohmann::json& config) {
    const auto path = dir_.path() / "config.json";
    write_text(dir_.path() / "config.json.tmp", config.dump());
    std::filesystem::rename(dir_.path() / "config.json.tmp", path);
  }

  // http://127.0.0.1:<port>
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ServedRequest> requests() const {
    std::vector<ServedRequest> out;
    std::istringstream lines(read_text(log()));
    for (std::string line; std::getline(lines, line);) {
      auto entry = nlohmann::json::parse(line);
      out.push_back({entry["path"].get<std::string>(),
                     entry["user_agent"].is_null() ? "" : entry["user_agent"].get<std::string>()});
    }
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const ServedRequest& request : requests()) out.push_back(request.path);
    return out;
  }
  void clear_requests() { write_text(log(), ""); }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

 private:
  std::filesystem::path log() const { return dir_.path() / "requests.jsonl"; }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// `repository` at the release interface the environment names now (a ReleaseSandbox's server).
inline ReleaseSource served(std::string_view repository) {
  return {read_settings().interface_root, std::string(repository)};
}

// A runtime sandbox (HOME, both cache roots and the working folder in a temporary folder) whose
// release interface is the given server; proxies are switched off so that nothing leaves the
// machine.
class ReleaseSandbox : public RuntimeSandbox {
 public:
  explicit ReleaseSandbox(const ReleaseServer& server)
      : api_("KESTRIX_API_URL", server.base()),
        no_proxy_("no_proxy", "*"),
        no_proxy_upper_("NO_PROXY", "*"),
        http_proxy_("http_proxy", std::nullopt),
        https_proxy_("https_proxy", std::nullopt),
        https_proxy_upper_("HTTPS_PROXY", std::nullopt),
        all_proxy_("all_proxy", std::nullopt),
        all_proxy_upper_("ALL_PROXY", std::nullopt) {}

 private:
  ScopedEnv api_;
  ScopedEnv no_proxy_;
  ScopedEnv no_proxy_upper_;
  ScopedEnv http_proxy_;
  ScopedEnv https_proxy_;
  ScopedEnv https_proxy_upper_;
  ScopedEnv all_proxy_;
  ScopedEnv all_proxy_upper_;
};

}  // namespace kestrix::testing
