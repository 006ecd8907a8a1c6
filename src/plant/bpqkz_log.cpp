// The control journal writer: builds one record and appends it whole.
#include "plant/bpqkz_log.h"

#include "platform/append_file.h"
#include "platform/logs.h"

namespace tovrik {

const Error ErrBpqkzLogField = Error::make("控制日志字段含分隔符或换行，记录未写入");

namespace {

// Characters that would change how the replay splits the file into records and fields.
bool breaksRecord(const std::string& field) {
  return field.find_first_of(",\"\r\n") != std::string::npos;
}

}  // namespace

std::string BpqkzLogRecord(WallTime t, const std::string& gldm, const std::string& sbdm,
                           const std::vector<std::string>& infos) {
  std::string info;
  for (size_t i = 0; i < infos.size(); ++i) {
    if (i) info += ',';
    info += infos[i];
  }
  return sprintf("%s,%s,%s,%s\n", dateTimeText(t), gldm, sbdm, info);
}

Error save_bpqkz_log(const std::string& file, WallTime t, const std::string& gldm,
                     const std::string& sbdm, const std::vector<std::string>& infos,
                     WriteWatch* watch) {
  bool bad = breaksRecord(gldm) || breaksRecord(sbdm);
  for (const auto& s : infos) bad = bad || breaksRecord(s);
  std::string record = BpqkzLogRecord(t, gldm, sbdm, infos);
  if (bad) {
    record.pop_back();  // the final line end is ours
    LOGERR_PRINTLN(ErrBpqkzLogField, file, record);
    return ErrBpqkzLogField;
  }
  return AppendFile(file, record, watch);
}

}  // namespace tovrik
