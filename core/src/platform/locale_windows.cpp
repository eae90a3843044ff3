#include "platform/locale.hpp"

#include "platform/win32.hpp"

namespace tarnlink::platform {

std::vector<std::string> preferred_ui_languages() {
  ULONG count = 0;
  ULONG chars = 0;
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &chars) || chars == 0) return {};
  std::wstring buf(chars, L'\0');
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &chars)) return {};
  // A list of names, each ended by a NUL, the list by a second one.
  std::vector<std::string> out;
  std::wstring_view rest(buf.data(), buf.size());
  while (!rest.empty() && rest.front() != L'\0') {
    size_t end = rest.find(L'\0');
    out.push_back(win::narrow(rest.substr(0, end)));
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace tarnlink::platform
