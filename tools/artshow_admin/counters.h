#pragma once
// The summaries that the triggers of db/migrations/002_summaries.sql keep
// ("-- BEGIN summaries"), recomputed from the rows they summarize and compared, and
// rebuilt when they have drifted.
#include <string>
#include <vector>

#include "common/error.h"
#include "db/connection.h"

namespace artshow::admin {

// One report line per summary value that its rows disagree with, e.g.
// "art_show_summary status=2 live: summary 10, rows 11".
using Differences = std::vector<std::string>;

// Reads the summaries and counts the rows in one snapshot, so that writes
// committed meanwhile show on both sides or on neither.
Result<Differences> CheckCounters(db::Connection& conn);

// Recomputes every summary from the rows with the tables locked: the last
// statements of db/migrations/002_summaries.sql. Writers wait meanwhile.
Status RebuildSummaries(db::Connection& conn);

// "no difference", "1 difference", "N differences".
std::string Verdict(const Differences& differences);

}  // namespace artshow::admin
