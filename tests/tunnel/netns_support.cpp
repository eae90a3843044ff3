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

NetnsScope::NetnsScope(const std::string& tag) {
  static std::atomic<int> counter{0};
  name_ = fmt::format("tlk-{}-{}-{}", tag, ::getpid(), counter++);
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
  int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    why_ = "cannot enter the namespace";
    if (target >= 0) ::close(target);
    return;
  }
  ::close(target);
  entered_ = true;
  sh("ip link set lo up");
}

NetnsScope::~NetnsScope() {
  if (entered_) ::setns(original_, CLONE_NEWNET);
  if (original_ >= 0) ::close(original_);
  if (created_) sh("ip netns del " + name_);
}

}  // namespace tarnlink::testing
