// Small helpers of test bodies: waiting for a condition with a deadline, and counting the
// occurrences of a text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tovrik::test {

// Checks `condition` every 20 ms until it holds or `deadline` has passed; its last value.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Occurrences of `what` in `text`, overlapping ones included.
size_t countOf(const std::string& text, const std::string& what);

}  // namespace tovrik::test
