// The user's preferred UI languages, most preferred first, as language
// names such as "pt-BR" or "en".
// Nothing here fails: a system that names no language gives an empty list.
#pragma once

#include <string>
#include <vector>

namespace tarnlink::platform {

// Empty when the system names none.
std::vector<std::string> preferred_ui_languages();

}  // namespace tarnlink::platform
