// A program whose own code makes no path from char text; its library does.
#include <filesystem>
#include <string>

std::filesystem::path planted_path(const std::string& text);

int main(int argc, char** argv) { return planted_path(argc > 1 ? argv[1] : "x").empty() ? 1 : 0; }
