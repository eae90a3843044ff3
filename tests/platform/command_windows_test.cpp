#include "platform/command.hpp"

#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace tarnlink::platform {
namespace {

// A child gets its own standard handles and no other inheritable handle of
// the parent, such as the pipe of a command another thread is running.
TEST(RunProcess, ChildInheritsOnlyItsOwnHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inheritable, 0));

  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error().chain();
  auto probe = exe->parent_path() / L"probe_handle.exe";
  auto out = run_process({path_to_utf8(probe), std::to_string(reinterpret_cast<uintptr_t>(write))});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->exit_code, 0);

  DWORD queued = 0;
  ASSERT_TRUE(::PeekNamedPipe(read, nullptr, 0, nullptr, &queued, nullptr));
  EXPECT_EQ(queued, 0u) << "the child wrote into a pipe it should not hold";
  ::CloseHandle(write);
  ::CloseHandle(read);
}

}  // namespace
}  // namespace tarnlink::platform
