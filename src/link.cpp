// The link's failure values.
#include "link.h"

#include "frame.h"

namespace tovrik {

const Error ErrTxNoPort = Error::make("TxNoPort:无可用串口");
const Error ErrTxPortFailed = Error::make("TxPort:串口读写错误");
const Error ErrTxInterfered = Error::make("TxNoise:总线持续干扰");

// Tests the three reply errors as well as the three values above; a further link error is not
// recognised until it joins this list.
bool isTxFailure(const Error& err) {
  return err.is(ErrTxResSize) || err.is(ErrTxAddrNotMatch) || err.is(ErrTxResDat) ||
         err.is(ErrTxNoPort) || err.is(ErrTxPortFailed) || err.is(ErrTxInterfered);
}

}  // namespace tovrik
