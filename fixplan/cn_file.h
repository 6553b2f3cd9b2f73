// cn.txt: the candidate networks, one record each in enumeration order. A record is its length
// L on one line, then L lines "stream keywordSet parent" in slot order; a line "-1" ends the
// file.
//
// A file is accepted only when it is, record by record, the enumeration for the run's N and K
// up to the longest record it holds, which is at most the run's Tmax: the file of an earlier
// run with the same N and K and a Tmax no larger.
#pragma once

#include <string>
#include <vector>

#include "cn/cn_builder.h"
#include "cn/cn_records.h"
#include "core/join_graph.h"
#include "core/output_file.h"
#include "core/run_parameters.h"

namespace cn {

// writeCn: appends the builder's current tree as one record.
void writeCn(const CnBuilder& builder, core::OutputFile& out);
// The closing line.
void writeCnEnd(core::OutputFile& out);

// Who wrote the file: an earlier run's file is compared with the enumeration; the file this run
// has just written from the enumeration is only parsed.
enum class CnOrigin { kEarlierRun, kThisRun };

// Reads and checks a whole cn.txt. Throws core::InvalidInput naming the file, the line and the
// fault when the file is missing, unreadable, truncated or malformed, or is not the enumeration
// for this setting.
CnRecordList readCnFile(const std::string& path, const core::RunParameters& params,
                        const core::JoinGraph& joins, CnOrigin origin);

// The same on text already read; `name` is used in messages. Keeps no state between calls.
CnRecordList parseCn(const std::string& text, const std::string& name,
                     const core::RunParameters& params, const core::JoinGraph& joins,
                     CnOrigin origin = CnOrigin::kEarlierRun);

}  // namespace cn
