/*
 * Flattens separate records into the slot list and rebuilds them, with push and the iterator
 * finding record boundaries by parent -1.
 */
#include "cn/cn_records.h"

namespace cn {

CnRecordList::CnRecordList(const std::vector<CnRecord>& records) {
  for (const CnRecord& record : records) {
    for (const CnSlotRecord& slot : record) push(slot);
  }
}

std::vector<CnRecord> CnRecordList::toVector() const {
  std::vector<CnRecord> out;
  for (const Record record : *this) out.emplace_back(record.begin(), record.end());
  return out;
}

}  // namespace cn
