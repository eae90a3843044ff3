#include "netns_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace tarnlink::testing {

CommandResult sh(const std::string& command_line) {
  CommandResult r;
  std::string full = command_line + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

namespace {

std::string unique_name(const std::string& tag) {
  static std::atomic<int> counter{0};
  return fmt::format("tlk-{}-{}-{}", tag, ::getpid(), counter++);
}

}  // namespace

bool enter_netns(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

PeerNetns::PeerNetns(const std::string& tag) : name_(unique_name(tag)) {
  created_ = ::geteuid() == 0 && sh("ip netns add " + name_).code == 0;
  if (created_) sh("ip -n " + name_ + " link set lo up");
}

PeerNetns::~PeerNetns() {
  if (created_) sh("ip netns del " + name_);
}

NetnsScope::NetnsScope(const std::string& tag) {
  name_ = unique_name(tag);
  if (::geteuid() != 0) {
    why_ = "needs root for network namespaces";
    return;
  }
  auto add = sh("ip netns add " + name_);
  if (add.code != 0) {
    why_ = "ip netns add failed: " + add.out;
    return;
  }
  created_ = true;
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || !enter_netns(name_)) {
    why_ = "cannot enter the namespace";
    return;
  }
  entered_ = true;
  sh("ip link set lo up");
}

NetnsScope::~NetnsScope() {
  if (entered_) ::setns(original_, CLONE_NEWNET);
  if (original_ >= 0) ::close(original_);
  if (created_) sh("ip netns del " + name_);
}

}  // namespace tarnlink::testing
