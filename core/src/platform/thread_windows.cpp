#include "platform/thread.hpp"

#include "platform/win32.hpp"

namespace tarnlink::platform {

void name_this_thread(const std::string& name) {
  // SetThreadDescription is looked up at run time: older systems lack it.
  using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll");
  FARPROC p = k32 != nullptr ? ::GetProcAddress(k32, "SetThreadDescription") : nullptr;
  if (p != nullptr)
    reinterpret_cast<SetDescriptionFn>(reinterpret_cast<void*>(p))(::GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace tarnlink::platform
