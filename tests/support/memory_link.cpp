// The in-memory bus of the model tests.
#include "support/memory_link.h"

#include <algorithm>

namespace tovrik::test {

MemoryLink::MemoryLink(Answer answer, std::string com)
    : answer_(std::move(answer)), com_(std::move(com)) {}

std::pair<size_t, Error> MemoryLink::Exchange(std::span<const uint8_t> req,
                                              std::span<uint8_t> res) {
  if (noPort) return {0, ErrTxNoPort};
  const Bytes request(req.begin(), req.end());
  Answer answer;
  {
    std::lock_guard g(mu_);
    requests_.push_back(request);
    answer = answer_;
  }
  // The board answers outside the lock, as a board on its own wire would.
  if (silent || !answer) return {0, {}};
  std::optional<Bytes> reply = answer(request);
  if (!reply) return {0, {}};
  const size_t n = std::min(reply->size(), res.size());
  std::copy_n(reply->begin(), n, res.begin());
  return {n, {}};
}

std::string MemoryLink::comName() const {
  std::lock_guard g(mu_);
  return com_;
}

void MemoryLink::setAnswer(Answer answer) {
  std::lock_guard g(mu_);
  answer_ = std::move(answer);
}

std::vector<Bytes> MemoryLink::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

void MemoryLink::clear() {
  std::lock_guard g(mu_);
  requests_.clear();
}

}  // namespace tovrik::test
