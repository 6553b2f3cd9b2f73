// The records of a cn.txt in one array of slots, one record after the other. Slot 0 of a record
// is the one slot with parent -1, so that is where a record starts: a list of many short records
// holds 12 bytes a slot and no allocation per record. The room is charged to the memory budget
// before it is taken, for as long as the list holds it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "core/memory_budget.h"

namespace cn {

struct CnSlotRecord {
  int stream;
  int keywordSet;
  int parent;  // -1 for slot 0
  bool operator==(const CnSlotRecord&) const = default;
};
using CnRecord = std::vector<CnSlotRecord>;

class CnRecordList {
 public:
  using Record = std::span<const CnSlotRecord>;

  CnRecordList() = default;
  // REQUIRES: every record holds a slot 0 with parent -1 and no other slot with parent -1.
  explicit CnRecordList(const std::vector<CnRecord>& records);

  // A slot with parent -1 starts a new record; any other is added to the last one.
  void push(const CnSlotRecord& slot) {
    if (slots_.size() == slots_.capacity()) {
      const std::size_t room = std::max<std::size_t>(64, 2 * slots_.capacity());
      // The old room and the new are both held while the slots move.
      charge_.resize(heldBytes() + room * sizeof(CnSlotRecord));
      slots_.reserve(room);
      charge_.resize(heldBytes());
    }
    if (slot.parent == -1) {
      lastStart_ = slots_.size();
      ++count_;
    }
    slots_.push_back(slot);
  }
  // The record pushed last. REQUIRES: !empty().
  Record last() const { return Record(slots_).subspan(lastStart_); }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The room held for slots.
  std::size_t heldBytes() const { return slots_.capacity() * sizeof(CnSlotRecord); }
  std::vector<CnRecord> toVector() const;

  // Walks the records in order, each as the span of its slots.
  class Iterator {
   public:
    Record operator*() const { return {at_, next_}; }
    Iterator& operator++() {
      at_ = next_;
      next_ = recordEnd(at_, end_);
      return *this;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    friend class CnRecordList;
    Iterator(const CnSlotRecord* at, const CnSlotRecord* end)
        : at_(at), next_(recordEnd(at, end)), end_(end) {}
    static const CnSlotRecord* recordEnd(const CnSlotRecord* at, const CnSlotRecord* end) {
      if (at == end) return end;
      do ++at;
      while (at != end && at->parent != -1);
      return at;
    }
    const CnSlotRecord* at_;    // the record's slot 0
    const CnSlotRecord* next_;  // past its last slot
    const CnSlotRecord* end_;
  };
  Iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  Iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

 private:
  core::MemoryCharge charge_;  // for the room of slots_, as long as the list holds it
  std::vector<CnSlotRecord> slots_;
  std::size_t count_ = 0;
  std::size_t lastStart_ = 0;
};

}  // namespace cn
