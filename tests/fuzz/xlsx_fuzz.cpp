// The workbook reader on whole files: every sheet read, and the reply-header generator run
// over the sheet it reads.
#include "fuzz_support.h"
#include "platform/xlsx.h"
#include "tools/rdoReader_hdr.h"

using namespace tovrik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [book, err] = XlsxWorkbook::openBytes(std::string(fuzz::asText(data, size)), "fuzz.xlsx");
  if (!book) return 0;
  for (const auto& name : book->sheetNames()) {
    auto [sheet, sheetErr] = book->sheet(name);
    if (sheetErr) continue;
    for (const auto& row : sheet.rows) (void)row.cell("G");
    (void)DatHdrSections(ScanDatHdr(sheet).boards);
  }
  return 0;
}
