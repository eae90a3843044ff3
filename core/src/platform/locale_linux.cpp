// On Linux the preferred languages come from the locale variables: the
// LANGUAGE list, then the first of LC_ALL, LC_MESSAGES and LANG that is set.
// Locale names lose their code set and modifier ("pt_BR.UTF-8@x" gives
// "pt-BR"); the C and POSIX locales name no language.
#include "platform/locale.hpp"

#include <string_view>

#include "platform/system.hpp"

namespace tarnlink::platform {

namespace {

std::string language_of_locale(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return {};
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

}  // namespace

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> out;
  if (auto list = get_env("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      if (auto lang = language_of_locale(rest.substr(0, colon)); !lang.empty()) out.push_back(lang);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = get_env(var);
    if (!v || v->empty()) continue;
    if (auto lang = language_of_locale(*v); !lang.empty()) out.push_back(lang);
    break;
  }
  return out;
}

}  // namespace tarnlink::platform
