// The request operations that set a frequency, start or stop an inverter, and read or write
// a frequency limit: one frame, one exchange on the link handed in, one reply check each.
// Shared by the polling cycle and the operators' commands. A failure of the link itself
// (ErrTxNoPort, ErrTxPortFailed, ErrTxInterfered) is returned as it is; otherwise the reply
// checks of the board protocol decide.
#pragma once

#include <cstdint>
#include <utility>

#include "bus/link.h"
#include "platform/error.h"

namespace tovrik {

class MyFileLog;

// Set frequency (code `fc`, the inverter's fc30) or start/stop (code 0x37, value = the
// run-status word): the value travels clamped to 5000; the board answers "OK". The request
// is announced in `txLog` first.
Error TxFc30(Link& link, MyFileLog& txLog, uint8_t addr, uint8_t fc, int value);
// Limit read: code fn | 0x50 for register `reg`; the register value, or 0 and an error.
std::pair<int, Error> TxFc50(Link& link, uint8_t addr, uint8_t fn, uint8_t reg);
// Limit write: code fn | 0x60, register `reg`, new limit byte `value`.
Error TxFc60(Link& link, uint8_t addr, uint8_t fn, uint8_t reg, uint8_t value);

}  // namespace tovrik
