// Reply decoding: the first line is a reply header (also checked for items not read as
// written), the second a correction formula given to every key, the rest the board's reply
// bytes; decoded, corrected and converted.
#include "fuzz_support.h"
#include "plant/rdoReader.h"
#include "plant/reply_decoder.h"

using namespace tovrik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  (void)RdoTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [header, rest] = fuzz::firstLine(fuzz::asText(data, size));
  auto [formula, reply] = fuzz::firstLine(rest);
  const ResHdr hdr = ResHdr::Parse(header);
  (void)ResHdrDoubts(header);
  DatMap dats;
  ErrTimesMap errtimes;
  for (int round = 0; round < 3; ++round) {
    // The markers change from "no entry" to their text after the threshold.
    (void)DecodeDat(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), hdr, dats,
                    errtimes, 1);
  }
  FormularMap formular;
  for (const auto& [key, value] : dats) formular.emplace(key, std::string(formula));
  CorrectDats(dats, formular, header);
  return 0;
}
