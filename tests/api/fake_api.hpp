// Test support: a local stand-in for the provisioning API (HTTPS on
// 127.0.0.1 with a test CA made for the run) and a small CONNECT proxy, both
// run by tests/api/fake_api_server.py and ended by their own pid.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"

// Passed to posix_spawnp so that a child inherits the current environment, including whatever an
// EnvGuard has set.
extern char** environ;

namespace tarnlink::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) { return Child::slurp(p); }

// Without /usr/bin/python3 the bare name is searched on PATH, which posix_spawnp does for a name
// without a slash.
inline std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Sets environment variables for the life of the object and then puts
// the old values back.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  // Only the first set of a name saves that name's value, so later sets in the same guard do not
  // replace what will be put back. A nullopt value unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (std::none_of(saved_.begin(), saved_.end(), [&](const auto& e) { return e.first == name; })) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    put(name, value);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The value each name had before this guard first touched it; nullopt means it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points the per-user folders (and so the configuration directory) at a
// fresh temporary folder for the life of the object.
class ConfigHome {
 public:
  // Both folders lie under the temporary folder, so the configuration directory that config()
  // names is fresh for each object.
  ConfigHome() {
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "roaming").string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "local").string());
  }
  // The configuration directory under it.
  fs::path config() const { return dir_.path() / "roaming" / "tarnlink" / "tarnlink" / "config"; }
  fs::path file(const std::string& name) const { return config() / name; }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(config());
    write_text(file(name), text);
  }
  std::string read(const std::string& name) const { return read_text(file(name)); }
  const fs::path& root() const { return dir_.path(); }

 private:
  TempDir dir_{"config"};
  // Declared after dir_, so it is destroyed first: the old variables come back before the folder
  // is removed.
  EnvGuard env_;
};

// A test CA and a server certificate for "localhost" and 127.0.0.1.
struct TestPki {
  fs::path ca_pem, server_pem, server_key;
};

inline TestPki make_test_pki(const fs::path& dir) {
  TestPki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_text(dir / "ext.cnf",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  std::string d = dir.string();
  std::string cmd =
      "cd '" + d + "' && timeout 60 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=tarnlink-test-ca"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1"
      " && timeout 60 openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
      " -out server.csr -subj /CN=localhost >/dev/null 2>&1"
      " && timeout 60 openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
      " -days 2 -extfile ext.cnf >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the test certificates");
  return p;
}

// A child process started with posix_spawn, ended by its pid.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // If the spawn fails, pid_ stays -1, so running() is false and stop() does nothing.
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool running() const { return pid_ > 0; }
  // Sends SIGTERM and polls every 20 ms for up to 5 seconds, then sends SIGKILL and waits without
  // a limit so the child is reaped. pid_ is reset, so the destructor after an explicit stop() does
  // nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The server writes its port into the file once it listens. An empty file counts as not ready yet,
// because the file may exist before its text does. The file is polled every 20 ms for up to 20
// seconds, and std::stoi throws on text that is not a number.
inline int wait_for_port(const fs::path& port_file) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(port_file)) {
      std::string s = read_text(port_file);
      if (!s.empty()) return std::stoi(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the test server did not start");
}

inline fs::path server_script() { return fs::path(TARNLINK_TEST_DATA) / "api" / "fake_api_server.py"; }

// One reply of the fake API.
struct Reply {
  int status = 200;
  std::string body;
  bool gzip = false;
  std::string encoding;           // another content coding (see fake_api_server.py)
  std::string transfer_encoding;  // a transfer coding, sent chunked
  int delay_ms = 0;
  // -1 means no generated body; 0 or more replaces `body` with a JSON string of that many bytes.
  long big = -1;  // a JSON string of that many bytes as the body
  bool reversed = false;  // the body is sent back to front
  std::vector<std::pair<std::string, std::string>> headers;

  // Optional keys are added only when set, while `headers` is always an object, even when empty.
  nlohmann::json to_json() const {
    nlohmann::json j = {{"status", status}, {"body", body}, {"gzip", gzip}, {"delay_ms", delay_ms}};
    if (big >= 0) j["big"] = big;
    if (reversed) j["reversed"] = true;
    if (!encoding.empty()) j["encoding"] = encoding;
    if (!transfer_encoding.empty()) j["transfer_encoding"] = transfer_encoding;
    nlohmann::json h = nlohmann::json::object();
    for (const auto& [k, v] : headers) h[k] = v;
    j["headers"] = h;
    return j;
  }
};

// One logged request.
struct Logged {
  std::string method, target, body;
  int peer_port = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Names are compared without regard to case, and the first match wins; an absent header gives
  // nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return std::nullopt;
  }
  // Names in send order and with their original case, for tests that check ordering.
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

class FakeApi {
 public:
  // `prefix` runs the server through another command, such as
  // "ip netns exec NAME" to serve the loopback of a network namespace.
  explicit FakeApi(const fs::path& dir, const TestPki& pki, std::vector<std::string> prefix = {})
      : routes_(dir / "routes.json"), log_(dir / "requests.log"), port_file_(dir / "api.port") {
    // The routes file and log are reset before the server starts, so no routes or requests from an
    // earlier run are seen.
    write_text(routes_, R"({"routes": []})");
    write_text(log_, "");
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {python(), server_script().string(), "server", "--cert", pki.server_pem.string(), "--key",
                             pki.server_key.string(), "--routes", routes_.string(), "--log", log_.string(),
                             "--port-file", port_file_.string()});
    server_ = std::make_unique<Process>(argv);
    // Blocks until the server has written its port, or throws after the wait in wait_for_port.
    port_ = wait_for_port(port_file_);
  }

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Sets the routes: (method, path or "prefix:..." , replies).
  struct Route {
    std::string method, path;
    std::vector<Reply> replies;
  };
  // Replaces every route at once by rewriting the file. A "prefix:" path loses its seven-character
  // tag and becomes a path_prefix match.
  void set_routes(const std::vector<Route>& routes) {
    nlohmann::json rs = nlohmann::json::array();
    for (const auto& r : routes) {
      nlohmann::json j = {{"method", r.method}};
      if (r.path.starts_with("prefix:")) {
        j["path_prefix"] = r.path.substr(7);
      } else {
        j["path"] = r.path;
      }
      nlohmann::json replies = nlohmann::json::array();
      for (const auto& rep : r.replies) replies.push_back(rep.to_json());
      j["responses"] = replies;
      rs.push_back(j);
    }
    write_text(routes_, nlohmann::json{{"routes", rs}}.dump());
  }

  // The log holds one JSON object per line; headers are [name, value] pairs in the order they were
  // received.
  std::vector<Logged> requests() const {
    std::vector<Logged> out;
    std::istringstream in(read_text(log_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      Logged l{j["method"], j["target"], j["body"], j["peer_port"], {}};
      for (const auto& h : j["headers"]) l.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(l));
    }
    return out;
  }
  void clear_log() { write_text(log_, ""); }

 private:
  fs::path routes_, log_, port_file_;
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

class FakeProxy {
 public:
  // Each proxy gets its own log and port file named after `name`, so two proxies can share one
  // folder.
  FakeProxy(const fs::path& dir, const std::string& name)
      : log_(dir / (name + ".log")), port_file_(dir / (name + ".port")) {
    write_text(log_, "");
    proc_ = std::make_unique<Process>(std::vector<std::string>{python(), server_script().string(), "proxy", "--log",
                                                               log_.string(), "--port-file", port_file_.string()});
    port_ = wait_for_port(port_file_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines the proxy received.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(log_));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line)["request"]);
    }
    return out;
  }

 private:
  fs::path log_, port_file_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// A test suite whose tests share one fake API and its test CA.
class FakeApiSuite : public ::testing::Test {
 protected:
  // The order matters: the folder, then the CA and certificates inside it, then the server that
  // serves them.
  static void SetUpTestSuite() {
    dir_ = new TempDir("api");
    pki_ = new TestPki(make_test_pki(dir_->path()));
    api_ = new FakeApi(dir_->path(), *pki_);
  }
  // The reverse order: the server is stopped before its certificates and folder are deleted.
  static void TearDownTestSuite() {
    delete api_;
    delete pki_;
    delete dir_;
    api_ = nullptr;
    pki_ = nullptr;
    dir_ = nullptr;
  }
  // Clearing the log for each test keeps request counts per test, while the routes stay until the
  // next set_routes.
  void SetUp() override { api_->clear_log(); }

  static inline TempDir* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline FakeApi* api_ = nullptr;
};

}  // namespace tarnlink::testing
