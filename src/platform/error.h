// Error values: an operation returns its result beside an Error whose empty state means
// success. Fixed errors are created once and compared by identity, so two errors with the
// same text made in different places are still different errors.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrik {

class Error {
 public:
  Error() = default;
  static Error make(std::string message) {
    Error e;
    e.msg_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  explicit operator bool() const { return msg_ != nullptr; }
  // The message text; "<nil>" for no error, as the logs print it.
  const std::string& text() const {
    static const std::string nil = "<nil>";
    return msg_ ? *msg_ : nil;
  }
  // Identity: the same error value, not merely the same text.
  bool is(const Error& other) const { return msg_ == other.msg_; }
  bool operator==(const Error& other) const { return is(other); }

 private:
  std::shared_ptr<const std::string> msg_;
};

// Runs `f` and gives what escaped it as text ("unknown exception" for what is not a
// std::exception), or nullopt when nothing did: where a task or a handler must outlive a
// fault, the fault becomes a value here.
template <class F>
std::optional<std::string> escapedText(F&& f) {
  try {
    std::forward<F>(f)();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace tovrik
