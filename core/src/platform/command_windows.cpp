#include "platform/command.hpp"

#include <cstddef>
#include <thread>
#include <vector>

#include "platform/win32.hpp"

namespace tarnlink::platform {

namespace {

using win::Handle;

// A program named by bare name comes from the system folder, never from
// PATH or the current folder; PowerShell lives in a folder of its own there.
Result<std::filesystem::path> program_path(const std::string& word) {
  std::filesystem::path given = std::filesystem::path(win::widen(word));
  if (given.has_parent_path() || given.is_absolute()) return given;
  auto system = TL_TRY(win::system_folder());
  std::wstring name = given.native();
  for (auto& c : name) c = static_cast<wchar_t>(::towlower(c));
  if (name == L"powershell" || name == L"powershell.exe")
    return system / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  if (!given.has_extension()) given += L".exe";
  return system / given;
}

Result<void> make_pipe(Handle& read, Handle& write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(read.out(), write.out(), &sa, 0)) return win::fail_last();
  // Only the child's end is inherited.
  if (!::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0)) return win::fail_last();
  return {};
}

void read_all(HANDLE h, std::string& sink) {
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr) || got == 0) return;
    sink.append(buf, got);
  }
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& words) {
  if (words.empty()) return win::fail_win(ERROR_INVALID_PARAMETER);
  auto program = TL_TRY(program_path(words[0]));
  std::wstring command_line = win::widen(windows_command_line(words));

  Handle out_read, out_write, err_read, err_write;
  TL_TRY(make_pipe(out_read, out_write));
  TL_TRY(make_pipe(err_read, err_write));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                               nullptr));
  if (!null_in.valid()) return win::fail_last();

  // The child inherits its three standard handles and nothing else: any
  // other inheritable handle of this process (another run's pipe ends
  // among them) stays here.
  HANDLE inherited[] = {null_in.get(), out_write.get(), err_write.get()};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<std::byte> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return win::fail_last();
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attr_guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
    return win::fail_last();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_write.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // No console window: a helper started without one must not flash one per
  // command.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
    return win::fail_last();
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  out_write.reset();
  err_write.reset();
  null_in.reset();

  // Both pipes are read at once so that a child that fills one while we
  // wait on the other cannot block.
  ProcessOutput result;
  std::thread err_reader([&] { read_all(err_read.get(), result.err); });
  read_all(out_read.get(), result.out);
  err_reader.join();

  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return win::fail_last();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return win::fail_last();
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace tarnlink::platform
