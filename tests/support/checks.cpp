// Waiting, line-splitting and counting helpers for tests.
#include "support/checks.h"

#include <sstream>
#include <thread>

namespace tovrik::test {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check after the deadline, so a condition that came true during the final sleep still
  // counts and a zero deadline checks once.
  return condition();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one character, not by the length of `what`, counts overlaps: "aaa" holds "aa"
  // twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tovrik::test
