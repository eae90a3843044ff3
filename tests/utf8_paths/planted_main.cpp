// A program that makes a path from char text in its own code.
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string text = argc > 1 ? argv[1] : "x";
  return std::filesystem::path(text).empty() ? 1 : 0;
}
