// Writes the words it was started with to standard output, each followed by
// a NUL byte: the far end of the command-line round trip in command_test.
#include <string>

#include "platform/fs.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  std::string out;
  const auto words = tarnlink::platform::command_line_words(argc, argv).value();
  for (const auto& w : words) {
    out += w;
    out += '\0';
  }
  tarnlink::platform::write_stdout(out);
  return 0;
}
