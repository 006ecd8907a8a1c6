// Small helpers of test bodies: waiting for a condition with a deadline, the lines of a text,
// and counting the occurrences of a text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tovrik::test {

// Checks `condition` every 20 ms until it holds or `deadline` has passed; its last value.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

// The lines of `text` without their line feeds; a last line without one is a line too.
std::vector<std::string> linesOf(const std::string& text);

// Occurrences of `what` in `text`, overlapping ones included.
size_t countOf(const std::string& text, const std::string& what);

}  // namespace tovrik::test
