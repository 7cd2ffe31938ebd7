#pragma once

#include <memory>
#include <string>

#include "platform/datasets/data_set.h"

namespace brn {

// What a provider reads from the text of a dataset's SQL command. Both
// skip comments ("--" to the line end, "/* */"), string literals and the
// insides of parentheses, and take names in double quotes as written
// (a doubled quote standing for one).

// The table a SELECT reads, an INSERT inserts into, an UPDATE updates or a
// DELETE deletes from, qualified as written ("db.schema.table" keeps its
// parts without quotes); "" when the statement is none of these, or a
// SELECT reads a derived table or more than one table.
std::string GetTableNameFromSQL(const std::string& sql);

// The order the top-level ORDER BY clause gives the records of dataSet:
// each item is a column name (a qualified name by its last part) or a
// select-list position, with ASC or DESC, and must name a field of
// dataSet. nullptr without an ORDER BY or when an item is anything else.
std::unique_ptr<TIndexDef> GetIndexForOrderBy(const std::string& sql, const TDataSet& dataSet);

}  // namespace brn
