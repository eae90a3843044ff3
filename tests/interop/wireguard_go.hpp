// wireguard-go as a test peer: a server process on an interface of a
// namespace of the test's own, configured with `wg`, ended by its pid.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/netns_support.hpp"

namespace tarnlink::testing {

inline std::string base64_key(const std::array<std::uint8_t, 32>& k) {
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// wireguard-go on interface `iface` in namespace `ns`, listening on `port`
// with `private_key`, its interface addressed `inner` (with prefix length).
// The process is ended by its pid when the object goes.
class WireguardGo {
 public:
  WireguardGo(std::string ns, std::string iface, std::string dir, std::string inner, std::uint16_t port,
              const std::array<std::uint8_t, 32>& private_key)
      : ns_(std::move(ns)), iface_(std::move(iface)), dir_(std::move(dir)), inner_(std::move(inner)), port_(port) {
    key_file_ = dir_ + "/" + iface_ + ".key";
    {
      std::ofstream(key_file_) << base64_key(private_key) << "\n";
    }
    ::chmod(key_file_.c_str(), 0600);
  }
  ~WireguardGo() {
    stop();
    std::remove(key_file_.c_str());
  }
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;

  // Starts the process, waits (bounded) for its interface, then addresses it
  // and brings it up. Environment variables in `env` ("NAME=value") are set
  // for wireguard-go only.
  bool start(const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns_, "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"wireguard-go", "-f", iface_});
    pid_ = spawn(argv, log_path());
    if (pid_ <= 0) return false;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(50ms);
      up = ::access(socket_path().c_str(), F_OK) == 0 && run({"ip", "-n", ns_, "link", "show", iface_}) == 0;
    }
    return up && run({"ip", "-n", ns_, "addr", "add", inner_, "dev", iface_}) == 0 &&
           run({"ip", "-n", ns_, "link", "set", iface_, "up"}) == 0;
  }

  // `wg set` with the key and port and one peer; `extra` adds peer options
  // such as "endpoint" and "persistent-keepalive".
  bool set_peer(const std::array<std::uint8_t, 32>& peer_public, const std::string& allowed_ips,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> cmd{"ip",       "netns",    "exec", ns_, "wg", "set", iface_, "listen-port",
                                 std::to_string(port_), "private-key", key_file_, "peer", base64_key(peer_public),
                                 "allowed-ips", allowed_ips};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    return run(cmd, log_path()) == 0;
  }

  // Ends the process by its pid (SIGTERM, then SIGKILL after 5 s).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_bounded(pid_, 5s);
      pid_ = -1;
    }
    ::unlink(socket_path().c_str());
  }

  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(log_path()); }

 private:
  std::string log_path() const { return dir_ + "/" + iface_ + ".log"; }
  std::string socket_path() const { return "/var/run/wireguard/" + iface_ + ".sock"; }

  std::string ns_, iface_, dir_, inner_;
  std::uint16_t port_;
  std::string key_file_;
  pid_t pid_ = -1;
};

}  // namespace tarnlink::testing
