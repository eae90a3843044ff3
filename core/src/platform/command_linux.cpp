/*
 * Runs a program through posix_spawnp, with standard input from /dev/null and standard output and
 * standard error sent into two pipes. It reads both pipes with poll until end of file, then reaps
 * the child and maps its wait status to an exit code.
 */
#include "platform/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Passed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

namespace tarnlink::platform {

namespace {

// Owns a single descriptor, with -1 meaning none. out() lets a raw system call store into it and
// expects it to be empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<void> make_pipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of other programs' children. The child's dup2 copies onto 1 and
  // 2 do not carry the flag, so they survive exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_os(errno);
  *p.read.out() = fds[0];
  *p.write.out() = fds[1];
  return {};
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&a_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_ = false;
};

// Reads both pipes until both report end of file, so a child that fills one
// of them while we wait on the other cannot block.
Result<void> drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    for (int i = 0; i < 2; ++i) {
      // Setting fd to a negative value makes poll ignore that entry. A hang-up without POLLIN
      // still leads to a read that returns 0, which counts as end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail_os(errno);
      }
      if (got == 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(got));
    }
  }
  return {};
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& words) {
  if (words.empty()) return fail_os(EINVAL);
  Pipe out, err;
  TL_TRY(make_pipe(out));
  TL_TRY(make_pipe(err));

  SpawnActions actions;
  if (!actions.ok()) return fail_os(ENOMEM);
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
  // The file-action functions return an error number instead of setting errno.
  if (rc != 0) return fail_os(rc);

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // With no slash in argv[0], posix_spawnp looks the program up in PATH.
  rc = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return fail_os(rc);
  // While this process holds the write ends, drain would never see end of file.
  out.write.reset();
  err.write.reset();

  ProcessOutput result;
  auto drained = drain(out.read.get(), err.read.get(), result.out, result.err);
  // Close our ends first so that a child still writing gets EPIPE and ends.
  out.read.reset();
  err.read.reset();

  int status = 0;
  // The child is reaped even when draining failed, and waits interrupted by a signal are retried.
  for (;;) {
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    return fail_os(errno);
  }
  if (!drained) return fail(std::move(drained).error());
  // For example, a child killed by SIGKILL (9) reports 137. A status that is neither an exit nor a
  // signal gives -1.
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_code = 128 + WTERMSIG(status);
  else
    result.exit_code = -1;
  return result;
}

}  // namespace tarnlink::platform
