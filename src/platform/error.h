// Error values: an operation returns its result beside an Error whose empty state means
// success. Fixed errors are created once and compared by identity, so two errors with the
// same text made in different places are still different errors. An operation that failed
// in two ways (a command and its journal record) returns both joined into one value.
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

  // Both failures as one value: its text is the first's, a line break and the second's, and
  // `is` finds either of them in it. An empty one gives the other unchanged.
  static Error join(const Error& first, const Error& second) {
    if (!first) return second;
    if (!second) return first;
    Error e = make(first.text() + "\n" + second.text());
    e.parts_ = std::make_shared<const std::pair<Error, Error>>(first, second);
    return e;
  }

  explicit operator bool() const { return msg_ != nullptr; }
  // The message text; "<nil>" for no error, as the logs print it.
  const std::string& text() const {
    static const std::string nil = "<nil>";
    return msg_ ? *msg_ : nil;
  }
  // Identity: the same error value, not merely the same text, or one of the values joined
  // into this one.
  bool is(const Error& other) const {
    if (msg_ == other.msg_) return true;
    return parts_ && (parts_->first.is(other) || parts_->second.is(other));
  }
  // Identity alone: a joined value equals only itself.
  bool operator==(const Error& other) const { return msg_ == other.msg_; }

 private:
  std::shared_ptr<const std::string> msg_;
  std::shared_ptr<const std::pair<Error, Error>> parts_;  // when joined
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
