/*
 * Turns the analysis fields left on a condition node into execution-plan text. PlanScanNote builds
 * an optional partial-length prefix followed by a row-scan or index-scan line, with row and cost
 * figures only when Costs is set. PlanHintNote suggests indexes only for row scans that carry hint
 * columns. WritePlanNotes writes both through the builder's Output, after line breaks, and only
 * for nodes that HasPlanNotes accepts.
 */
#include "sql/builder/plan_notes.h"

#include <string>

#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "sql/builder/sql_builder.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"

namespace brn {

bool HasPlanNotes(const TBRNExprToken* Node) {
  // The null test makes this the only guard: PlanScanNote and PlanHintNote dereference Node
  // without checking, so callers go through here first.
  return Node && !Node->GetPlanNote().ScanName.empty() && ContainsColumnReference(Node);
}

std::string PlanScanNote(const TBRNExprToken* Node, bool Costs) {
  std::string text;
  if (Node->PartialLength != 0)
    text = FormatText("Partial length match on %s char(s) ", {std::to_string(Node->PartialLength)});
  const std::string rows = std::to_string(Node->RowCount);
  const std::string cost = FormatByteSize(Node->EstimatedCost);
  // Level 0 is a row scan and level 2 an index scan; any other level adds nothing, so the note is
  // just the partial-length prefix or empty.
  switch (Node->OptimizeLevel) {
    case 0:
      if (Node->CostEliminated != 0)
        text += Costs ? FormatText(
                            "Row scan with one or more index scans eliminated due to cost "
                            "(%s): %s rows, %s estimated cost",
                            {Node->GetPlanNote().ScanName, rows, cost})
                      : FormatText(
                            "Row scan with one or more index scans eliminated due to cost "
                            "(%s)",
                            {Node->GetPlanNote().ScanName});
      else
        text += Costs ? FormatText("Row scan (%s): %s rows, %s estimated cost",
                                   {Node->GetPlanNote().ScanName, rows, cost})
                      : FormatText("Row scan (%s)", {Node->GetPlanNote().ScanName});
      break;
    case 2:
      text += Costs ? FormatText("Index scan (%s): %s keys, %s estimated cost",
                                 {Node->GetPlanNote().ScanName, rows, cost})
                    : FormatText("Index scan (%s)", {Node->GetPlanNote().ScanName});
      break;
    default:
      break;
  }
  return text;
}

std::string PlanHintNote(const TBRNExprToken* Node) {
  // Only row scans (level 0) get a hint; an index scan or an empty HintColumns yields an empty
  // string.
  if (Node->OptimizeLevel != 0 || Node->GetPlanNote().HintColumns.empty()) return std::string();
  return FormatText("Hint: Create index(es) (%s) on column(s) %s for possible better performance",
                    {Node->GetPlanNote().ScanName, Node->GetPlanNote().HintColumns});
}

void TBRNExprBuilder::WritePlanNotes(const TBRNExprToken* Node) {
  if (!HasPlanNotes(Node)) return;
  const std::string scan = PlanScanNote(Node, Costs);
  const std::string hint = PlanHintNote(Node);
  // Nothing at all is written, not even the line breaks, when both notes are empty.
  if (scan.empty() && hint.empty()) return;
  WriteLineBreak();
  WriteLineBreak();
  // Scan may be empty while a hint exists; the breaks above are still written, then the hint after
  // two more.
  Output.Append(scan);
  if (!hint.empty()) {
    WriteLineBreak();
    WriteLineBreak();
    Output.Append(hint);
  }
}

}  // namespace brn
