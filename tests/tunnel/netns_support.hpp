// Test helpers: a network namespace of the test's own that the calling
// thread enters for the scope's life, and running a command line.
#pragma once

#include <string>
#include <vector>

namespace tarnlink::testing {

// Runs a command line through /bin/sh; answers its exit code and output.
struct CommandResult {
  int code = -1;
  std::string out;
};
CommandResult sh(const std::string& command_line);

// Creates "tlk-<tag>-<pid>-<n>", moves the calling thread into it and brings
// its loopback up. The destructor moves the thread back and deletes the
// namespace. `ok()` is false (and `why()` says why) when not root or when
// `ip netns` fails; the test then skips.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& tag);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  bool ok() const { return entered_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string why_;
  int original_ = -1;
  bool created_ = false;
  bool entered_ = false;
};

#define TLK_ENTER_NETNS(var, tag)                       \
  ::tarnlink::testing::NetnsScope var(tag);             \
  if (!var.ok()) GTEST_SKIP() << var.why()

}  // namespace tarnlink::testing
