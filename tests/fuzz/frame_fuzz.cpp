// The bus frame from both sides: the master's checks of a reply (address and function code
// from the first two bytes, the rest as the reply) and the simulated board's handling of the
// same bytes as a request.
#include "bus/frame.h"
#include "fuzz_support.h"
#include "tools/kzbSimulator.h"

using namespace tovrik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t addr = data[0];
  const uint8_t fc = data[1];
  std::span<const uint8_t> reply(data + 2, size - 2);
  (void)probeAccepted(reply, addr);
  (void)checkOkReply(reply);
  (void)checkFixReadReply(reply, addr);
  (void)checkLimitReadReply(reply, addr, fc);
  (void)Crc16_rtu_A001(reply);

  static KzbSimulator board("COM1", 1);
  std::span<const uint8_t> request(data + 1, size - 1);
  (void)KzbSimulator::ExpectedLength(fc);
  (void)board.Reply(request);
  return 0;
}
