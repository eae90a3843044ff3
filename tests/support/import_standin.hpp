// Windows tests: this executable's import of a system function pointed at a
// stand-in while the object lives. The program's code is linked into the
// test binary and calls the system through the binary's import table, so
// the stand-in sees its calls (and the test's own) and can fail them as an
// older or a failing system would.
#pragma once

#include <cstdint>
#include <cstring>

#include <windows.h>

namespace tarnlink::testing {

class ImportStandIn {
 public:
  // `library` as the import table names it ("kernel32.dll", any case).
  ImportStandIn(const char* library, const char* function, void* replacement) {
    slot_ = find(library, function);
    if (slot_ != nullptr) original_ = swap(slot_, replacement);
  }
  ImportStandIn(const ImportStandIn&) = delete;
  ImportStandIn& operator=(const ImportStandIn&) = delete;
  ~ImportStandIn() {
    if (slot_ != nullptr) swap(slot_, original_);
  }

  // Whether the executable imports the function (and the stand-in is in place).
  bool active() const { return slot_ != nullptr; }
  // The system's function, for a stand-in that passes calls on.
  template <typename Fn>
  Fn original() const {
    return reinterpret_cast<Fn>(original_);
  }

 private:
  static ULONG_PTR* find(const char* library, const char* function) {
    auto* base = reinterpret_cast<uint8_t*>(::GetModuleHandleW(nullptr));
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name != 0; ++imp) {
      if (::_stricmp(reinterpret_cast<const char*>(base + imp->Name), library) != 0) continue;
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) return &slots->u1.Function;
      }
    }
    return nullptr;
  }
  static void* swap(ULONG_PTR* slot, void* value) {
    DWORD old = 0;
    ::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    void* before = reinterpret_cast<void*>(*slot);
    *slot = reinterpret_cast<ULONG_PTR>(value);
    ::VirtualProtect(slot, sizeof *slot, old, &old);
    return before;
  }

  ULONG_PTR* slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace tarnlink::testing
