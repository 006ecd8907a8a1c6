// The link's failure values, and the spare turn of a link without turns of its own.
#include "bus/link.h"

#include "bus/frame.h"

namespace tovrik {

const Error ErrTxNoPort = Error::make("TxNoPort:无可用串口");
const Error ErrTxPortFailed = Error::make("TxPort:串口读写错误");
const Error ErrTxInterfered = Error::make("TxNoise:总线持续干扰");

namespace {

// The link itself: with no turns to keep, a spare turn is any exchange made while no command
// waits.
class SameLink final : public Link {
 public:
  explicit SameLink(Link& link) : link_(link) {}
  std::pair<size_t, Error> Exchange(std::span<const uint8_t> req, std::span<uint8_t> res) override {
    return link_.Exchange(req, res);
  }
  bool commandsWaiting() const override { return link_.commandsWaiting(); }
  std::string comName() const override { return link_.comName(); }
  std::chrono::milliseconds readTimeout() const override { return link_.readTimeout(); }

 private:
  Link& link_;
};

}  // namespace

std::unique_ptr<Link> Link::spareTurn() {
  if (commandsWaiting()) return nullptr;
  return std::make_unique<SameLink>(*this);
}

bool isTxFailure(const Error& err) {
  return err.is(ErrTxResSize) || err.is(ErrTxAddrNotMatch) || err.is(ErrTxResDat) ||
         err.is(ErrTxNoPort) || err.is(ErrTxPortFailed) || err.is(ErrTxInterfered);
}

}  // namespace tovrik
