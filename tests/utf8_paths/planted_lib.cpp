// A library function that makes a path from char text.
#include <filesystem>
#include <string>

std::filesystem::path planted_path(const std::string& text) { return std::filesystem::path(text); }
