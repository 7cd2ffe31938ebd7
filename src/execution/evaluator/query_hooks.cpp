// The evaluator hooks that run subqueries and open table references.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/queries/cursor_value.h"
#include "execution/queries/query_value.h"
#include "foundation/text/collation.h"
#include "foundation/text/word_list.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "sessions/databases/local_database_manager.h"
#include "sql/tree/expr_token.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {

void TBRNLocalExprEvaluator::EvaluateQuery(TBRNExprToken* node) {
  if (auto* query = dynamic_cast<TBRNQueryManagerValue*>(node->GetOwnValue())) query->Execute();
}

void TBRNLocalExprEvaluator::EvaluateTableReference(TBRNExprToken* node) {
  if (auto* table = dynamic_cast<TBRNCursorValue*>(node->GetOwnValue())) table->OpenTableReference();
}

namespace {

// Whether tested is a number beyond the range of key's integer type: no
// value of such a column equals it.
bool beyondIntegerRange(const TBRNValue& key, const TBRNValue& tested) {
  int64_t low = 0;
  int64_t high = 0;
  switch (key.GetDataType()) {
    case dtSmallInt:
      low = std::numeric_limits<int16_t>::min();
      high = std::numeric_limits<int16_t>::max();
      break;
    case dtInteger:
      low = std::numeric_limits<int32_t>::min();
      high = std::numeric_limits<int32_t>::max();
      break;
    default:
      // A BIGINT holds every integer and every decimal's whole part; a
      // float beyond it converts by the float's own rules.
      return false;
  }
  switch (tested.GetDataType()) {
    case dtSmallInt:
    case dtInteger:
    case dtBigInt: {
      const int64_t value = tested.GetAsBigInt();
      return value < low || value > high;
    }
    case dtDecimal: {
      const int64_t whole = tested.GetDecimalData() / DecimalScaleFactor;
      return whole < low || whole > high;
    }
    case dtFloat: {
      const double value = tested.GetFloatData();
      return !(value >= double(low) && value <= double(high));
    }
    default:
      return false;
  }
}

// Puts tested into key, which has the type of the subquery's column, and
// answers whether key holds it unchanged: a value the column cannot hold
// (a longer text, more decimal places, a number beyond its range) is never
// cut or rounded into one it holds, as no value of the column equals it.
bool holdsTestedValue(TBRNValue& key, const TBRNValue& tested, int32_t partialLength,
                      bool caseInsensitive) {
  if (tested.GetNull()) {
    key.SetNull(true);
    return true;
  }
  if (beyondIntegerRange(key, tested)) return false;
  key.Assign(tested);
  return key.Compare(tested, partialLength, caseInsensitive, key.GetCollation()) == 0;
}

}  // namespace

void TBRNLocalExprEvaluator::EvaluateInQuery(TBRNExprToken* valueNode, int32_t partialLength,
                                             TBRNExprToken* predicateNode,
                                             TBRNExprToken* queryNode) {
  auto* query = dynamic_cast<TBRNQueryValue*>(queryNode->GetOwnValue());
  if (query == nullptr || !query->HasResult()) return;
  if (StandardNullBehavior && valueNode->Kind != tkRowValue && valueNode->Value->GetNull()) {
    // No row matches nothing, NULL included; any row leaves a NULL unknown.
    if (!query->HasRow())
      predicateNode->Value->SetAsBoolean(false);
    else
      predicateNode->Value->SetNull(true);
    return;
  }
  // The tested values (a row value's members in order, or the one value)
  // when the subquery keeps its results: a kept result may know the answer.
  // Local, as the run below may evaluate another IN.
  std::vector<const TBRNValue*> tested;
  if (query->KeepsResults()) {
    if (valueNode->Kind == tkRowValue) {
      for (TBRNExprToken* member : valueNode->Arguments())
        tested.push_back(member != nullptr ? member->Value : nullptr);
    } else {
      tested.push_back(valueNode->Value);
    }
    if (const int32_t kept = query->FindInAnswer(tested); kept >= 0) {
      predicateNode->Value->SetAsBoolean(kept != 0);
      return;
    }
  }
  query->LoadCursorRows();
  if (query->GetCursor() == nullptr) return;
  query->PrepareInColumns();
  TBRNValues& key = *query->GetInValues();
  const bool caseInsensitive = valueNode->IsCaseInsensitive();
  // A row value on the left fills the key member by member.
  bool held = true;
  if (valueNode->Kind == tkRowValue) {
    const int32_t count = std::min(valueNode->ArgumentCount(), key.GetCount());
    for (int32_t i = 0; i < count && held; ++i) {
      TBRNExprToken* member = valueNode->Argument(i);
      if (member == nullptr) continue;
      held = holdsTestedValue(*key.GetItem(i), *member->Value, partialLength, caseInsensitive);
    }
  } else if (key.GetCount() > 0) {
    held = holdsTestedValue(*key.GetItem(0), *valueNode->Value, partialLength, caseInsensitive);
  }
  const bool found = held && query->GetCursor()->LocateRow(*query->GetInColumns(), key,
                                                           partialLength, caseInsensitive);
  predicateNode->Value->SetAsBoolean(found);
  if (!tested.empty()) query->KeepInAnswer(tested, found);
}

bool TBRNLocalExprEvaluator::CompareRowWithQuery(const TBRNExprToken* rowNode,
                                                 const TBRNExprToken* queryNode, int32_t,
                                                 int32_t& result) {
  auto* query = dynamic_cast<TBRNQueryValue*>(queryNode->GetOwnValue());
  if (query == nullptr || rowNode->Value == nullptr) {
    result = -1;
    return true;
  }
  if (StandardNullBehavior) {
    // A NULL member on either side leaves the answer unknown (a subquery
    // without rows has every member NULL).
    if (rowNode->Value->GetNull()) return false;
    for (int32_t i = 0; i < rowNode->ArgumentCount(); ++i)
      if (query->GetMemberValue(i)->GetNull()) return false;
  }
  result = rowNode->Value->Compare(*query, rowNode->PartialLength, false, query->GetCollation());
  return true;
}

void TBRNLocalExprEvaluator::EvaluateExists(TBRNExprToken* queryNode, TBRNExprToken* functionNode) {
  auto* query = dynamic_cast<TBRNQueryValue*>(queryNode->GetOwnValue());
  functionNode->Value->SetAsBoolean(query != nullptr && query->HasRow());
}

}  // namespace brn

// ---- Text search on one row

namespace brn {

TBRNConfigObject* TBRNLocalExprEvaluator::GetTextSearchTable(const TBRNExprToken* columnNode) {
  TBRNEvaluatorContext* context = evaluatorContext_;
  if (columnNode->SchemaName.empty() && context != nullptr && context->TextSearchTable != nullptr)
    return context->TextSearchTable;
  if (context == nullptr || context->CurrentDatabase == nullptr)
    throw std::logic_error("A text search needs an evaluator context with a database");
  TBRNLocalDatabaseManager& database = *context->CurrentDatabase;
  return database.GetCatalog()->FindTableForColumn(columnNode, database.GetCurrentUser(), true,
                                                   std::string(), std::string(), nullptr);
}

void TBRNLocalExprEvaluator::EvaluateContains(TBRNExprToken* valueNode, TBRNExprToken* searchNode,
                                              TBRNExprToken* predicateNode) {
  searchText(valueNode, searchNode, predicateNode, false);
}

void TBRNLocalExprEvaluator::EvaluateContainsAny(TBRNExprToken* valueNode,
                                                 TBRNExprToken* searchNode,
                                                 TBRNExprToken* predicateNode) {
  searchText(valueNode, searchNode, predicateNode, true);
}

void TBRNLocalExprEvaluator::searchText(TBRNExprToken* valueNode, TBRNExprToken* searchNode,
                                        TBRNExprToken* predicateNode, bool any) {
  TBRNValue& result = *predicateNode->Value;
  result.SetAsBoolean(false);
  auto* table = dynamic_cast<TBRNVirtualTable*>(GetTextSearchTable(valueNode));
  if (table == nullptr || !table->Columns) return;
  auto* column = static_cast<TBRNColumn*>(table->Columns->FindByName(valueNode->Name, true));
  TBRNColumn* baseColumn = column->ResolveOrigin();
  auto* baseTable = baseColumn != nullptr ? dynamic_cast<TBRNVirtualTable*>(baseColumn->GetTable())
                                          : nullptr;
  if (baseTable == nullptr || !baseTable->IsBaseTable() || !baseTable->Indexes) return;
  const int32_t position = baseTable->Indexes->FindTextIndex(valueNode);
  if (position < 0) return;
  TBRNIndex& index = *baseTable->Indexes->GetItem(position);

  Evaluate(searchNode);
  std::unique_ptr<TBRNWordList> searched =
      index.BuildWordList(searchNode->Value->GetAsString(), true);
  if (searched->GetCount() == 0) return;
  result.SetAsBoolean(!any);
  Evaluate(valueNode);
  std::unique_ptr<TBRNWordList> words = index.BuildWordList(valueNode->Value->GetAsString(), false);

  const bool inner = searched->HasInnerWildcard();
  const int32_t collation =
      index.Columns && index.Columns->Count() > 0 ? index.Columns->GetItem(0)->Collation : 0;
  for (const TBRNWord& word : searched->GetWords()) {
    bool matched = false;
    if (inner) {
      // "*" is the only wildcard.
      for (const TBRNWord& candidate : words->GetWords())
        if (MatchLikePattern(collation, candidate.GetText(), word.GetText(), '*', '\0', '\0')) {
          matched = true;
          break;
        }
    } else {
      std::string text = word.GetText();
      const int32_t length = word.GetHasTrailingWildcard() ? StripTrailingWildcard(text, '*', '\0')
                                                           : 0;
      matched = words->Contains(text, length);
    }
    if (!any && !matched) return result.SetAsBoolean(false);
    if (any && matched) return result.SetAsBoolean(true);
  }
}

}  // namespace brn
