// Writes "leaked" to the handle whose value it is given (decimal): the far
// end of command_windows_test. The value names a pipe of the parent's that
// only an inherited handle would reach; without one the write fails, or
// lands in one of this program's own handles, never in that pipe.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[1], nullptr, 10)));
  DWORD written = 0;
  ::WriteFile(handle, "leaked", 6, &written, nullptr);
  return 0;
}
