// cn.txt: the candidate networks, one record each in enumeration order. A record is its length
// L on one line, then L lines "stream keywordSet parent" in slot order; a line "-1" ends the
// file.
#pragma once

#include <string>
#include <vector>

#include "core/join_graph.h"
#include "core/output_file.h"
#include "core/run_parameters.h"
#include "cn/cn_builder.h"

namespace cn {

struct CnSlotRecord {
  int stream;
  int keywordSet;
  int parent;  // -1 for slot 0
  bool operator==(const CnSlotRecord&) const = default;
};
using CnRecord = std::vector<CnSlotRecord>;

// writeCn: appends the builder's current tree as one record.
void writeCn(const CnBuilder& builder, core::OutputFile& out);
// The closing line.
void writeCnEnd(core::OutputFile& out);

// Reads and checks a whole cn.txt for this setting. Throws core::InvalidInput naming the file,
// the line and the fault when the file is missing, unreadable, truncated or malformed, or was
// written for another N, K or a larger Tmax.
std::vector<CnRecord> readCnFile(const std::string& path, const core::RunParameters& params,
                                 const core::JoinGraph& joins);

// The same checks on text already read; `name` is used in messages.
std::vector<CnRecord> parseCn(const std::string& text, const std::string& name,
                              const core::RunParameters& params, const core::JoinGraph& joins);

}  // namespace cn
