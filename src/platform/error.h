// Error values: an operation returns its result beside an Error whose empty state means
// success. Fixed errors are created once and compared by identity, so two errors with the
// same text made in different places are still different errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace tovrik
