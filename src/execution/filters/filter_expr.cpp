#include "execution/filters/filter_expr.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/word_list.h"
#include "foundation/types/literal_text.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "sessions/databases/local_database_manager.h"
#include "sql/evaluator/expr_program.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/indexes/index_file.h"
#include "storage/rows/execution_seam.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

constexpr int32_t kModeCandidates = 2;

bool isAndOr(const TBRNExprToken* node, TBRNExprOperation op) {
  return node != nullptr && node->Kind == tkOperator && node->Operation == op && node->Left() &&
         node->Right();
}

bool isComparison(const TBRNExprToken* node) {
  if (node == nullptr || node->Kind != tkOperator || !node->Left() || !node->Right()) return false;
  switch (node->Operation) {
    case opEqual:
    case opNotEqual:
    case opGreaterOrEqual:
    case opGreater:
    case opLessOrEqual:
    case opLess:
      return true;
    default:
      return false;
  }
}

bool isTextSearch(const TBRNExprToken* node) {
  if (node == nullptr || node->Kind != tkPredicate) return false;
  return node->Operation == opContains || node->Operation == opContainsAny ||
         node->Operation == opNotContain || node->Operation == opNotContainAny;
}

bool isTruth(const TBRNValue* value) {
  return value != nullptr && !value->GetNull() && value->GetAsBoolean();
}

// The column operand of a candidate node (a comparison's left operand, a
// predicate's first argument).
TBRNExprToken* columnOperand(TBRNExprToken* node) {
  if (node->Kind == tkOperator) return node->Left();
  return node->ArgumentCount() > 0 ? node->Argument(0) : nullptr;
}

// The LIKE text of a value as the evaluator reads it (NULL reads as empty).
std::string likeText(const TBRNValue& value) {
  return value.GetNull() ? std::string() : value.GetAsString();
}

// The escape character of a LIKE node (0: none); its operand is evaluated.
char likeEscape(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  if (node->ArgumentCount() < 3 || node->Argument(2) == nullptr) return 0;
  evaluator.Evaluate(node->Argument(2));
  const std::string text = likeText(*node->Argument(2)->Value);
  return text.empty() ? 0 : text.front();
}

// The collation without its case, accent, kana and width flags.
int32_t plainCollation(int32_t collation) {
  return collation & 0xFFFF;
}

// Temporarily detaches the current rows: the constant operands of a
// condition are evaluated without a row.
struct NoCurrentRow {
  explicit NoCurrentRow(TBRNExprFilter& filter)
      : Context(*filter.Context), Slot(size_t(filter.RowSlot)) {
    filter.SyncOuterRows();
    Previous = Context.CurrentRows[Slot];
    Context.CurrentRows[Slot] = nullptr;
  }
  ~NoCurrentRow() { Context.CurrentRows[Slot] = Previous; }
  TBRNEvaluatorContext& Context;
  size_t Slot;
  const TBRNValues* Previous = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// TBRNFilterExpr

TBRNFilterExpr::TBRNFilterExpr(TBRNExprFilter& filter)
    : TBRNCatalogExpr(filter.GetCursor().GetFilterTable().GetBaseTable()), Filter(filter) {
  TBRNEvaluatorContext* context = filter.Context.get();
  TBRNCatalog* catalog = nullptr;
  if (context != nullptr && context->DefaultDatabase != nullptr)
    catalog = context->DefaultDatabase->Catalog.get();
  if (catalog == nullptr) catalog = filter.GetCursor().GetFilterTable().GetBaseTable()->Catalog;
  SetCatalog(catalog);
}

TBRNFilterExpr::~TBRNFilterExpr() {
  ClearRoot();
}

std::string TBRNFilterExpr::GetKindName() const {
  return "filter expression";
}

TBRNConfigObject* TBRNFilterExpr::GetOwnerTable() const {
  return Filter.GetCursor().GetFilterTable().GetBaseTable();
}

TBRNParseFlags TBRNFilterExpr::GetParseFlags() const {
  return kCatalogExprFlags | pcContains | pcQueries | pcRowValues;
}

void TBRNFilterExpr::GetContextTableName(const TBRNExprToken*, std::string& name) {
  name = Filter.GetCursor().GetFilterTable().GetBaseTable()->Name;
}

void TBRNFilterExpr::ResolveToken(TBRNExprToken* node, TBRNExprTokenKind kind) {
  TBRNFilterCursor& cursor = Filter.GetCursor();
  TBRNCursorColumns* columns = kind == tkColumnReference ? cursor.GetFilterColumns() : nullptr;
  if (columns == nullptr) return TBRNCatalogExpr::ResolveToken(node, kind);
  TBRNColumn* column = nullptr;
  try {
    auto* shown = static_cast<TBRNCursorColumn*>(columns->FindByName(node->Name, true));
    column = shown->GetTableColumn();
  } catch (const EBRNException& e) {
    ReportError(e.ErrorMessage, node->Line, node->Column);
  }
  if (column == nullptr)
    ReportError("The column " + node->Name + " has no table column", node->Line, node->Column);
  node->Index = column->Index;
  node->DataType = column->DataType;
  node->SubType = column->SubType;
  node->Size = column->Length;
  node->Scale = column->Scale;
  node->Collation = column->Collation;
  if (node->Index >= cursor.GetFilterTable().GetColumns()->Count()) {
    ReadsComputedValues = true;
    if (std::find(ComputedReads.begin(), ComputedReads.end(), node->Index) == ComputedReads.end())
      ComputedReads.push_back(node->Index);
  }
}

bool TBRNFilterExpr::BindsColumnsInCatalog() const {
  return Filter.GetCursor().GetFilterColumns() == nullptr;
}

bool TBRNFilterExpr::MayUseIndex(const TBRNExprToken* columnOperand) {
  if (columnOperand == nullptr) return false;
  if (Filter.GetCursor().GetFilterColumns() == nullptr) return true;
  return ReadsStoredColumnsByName(columnOperand);
}

bool TBRNFilterExpr::ReadsStoredColumnsByName(const TBRNExprToken* columnOperand) {
  if (columnOperand == nullptr) return false;
  TBRNColumns* stored = Filter.GetCursor().GetFilterTable().GetColumns();
  auto storedUnderOwnName = [stored](const TBRNExprToken* reference) {
    if (reference == nullptr || reference->Kind != tkColumnReference) return false;
    if (reference->Index < 0 || reference->Index >= stored->Count()) return false;
    return TextEqualsIgnoreCase(stored->GetItem(reference->Index)->Name, reference->Name);
  };
  if (columnOperand->Kind == tkColumnReference) return storedUnderOwnName(columnOperand);
  for (const TBRNExprToken* member : columnOperand->Arguments())
    if (!storedUnderOwnName(member)) return false;
  return true;
}

int32_t TBRNFilterExpr::GetRowSize() {
  return Filter.GetCursor().GetFilterTable().GetRowSize();
}

int32_t TBRNFilterExpr::GetRowCount() {
  return Filter.GetCursor().GetFilterTable().GetRowCount();
}

void TBRNFilterExpr::GetScanTableName(std::string& text) {
  text = Filter.GetCursor().GetFilterTable().GetBaseTable()->Name;
}

void TBRNFilterExpr::TextChanged() {
  // The text is the filter's own: no catalog object changes with it.
  TBRNCompiledExpr::TextChanged();
}

void TBRNFilterExpr::AnalyzeIndexCondition(TBRNExprToken* node, bool includeCosts) {
  TBRNLocalExprEvaluator& evaluator = *Filter.Evaluator;
  TBRNEvaluationScope scope(evaluator, *Filter.Context);
  NoCurrentRow noRow(Filter);
  TBRNTableManager& table = Filter.GetCursor().GetFilterTable();
  const std::string tableName = table.GetBaseTable()->Name;

  if (!ContainsColumnReference(node)) {
    if (node->Parent != nullptr && isAndOr(node->Parent, opAnd)) {
      evaluator.Prepare(node);
      evaluator.Evaluate(node);
      if (!isTruth(node->Value)) {
        node->OptimizeLevel = 0;
        node->IndexNumber = -1;
        node->ClearPlanNote();
        if (includeCosts) {
          node->RowCount = 0;
          node->EstimatedCost = 0;
        }
      }
    }
    return;
  }
  const bool candidate = (isComparison(node) && node->Left()->Kind == tkColumnReference &&
                          !ContainsCorrelatedQuery(node->Right())) ||
                         (node->Kind == tkPredicate && node->ArgumentCount() > 0 &&
                          node->Argument(0) && node->Argument(0)->Kind == tkColumnReference);
  if (!candidate) return;
  TBRNExprToken* column = columnOperand(node);
  const bool textSearch = isTextSearch(node);
  if ((node->Operation == opIn || node->Operation == opNotIn) && node->ArgumentCount() > 1 &&
      node->Argument(1) && node->Argument(1)->Kind == tkQuery)
    return;
  const int32_t index = textSearch ? Filter.FindTextIndexFor(column) : Filter.FindIndexFor(column);
  if (index < 0) {
    node->EditPlanNote().HintColumns = column->Text.empty() ? column->Name : column->Text;
    return;
  }
  node->IndexNumber = index;
  node->OptimizeLevel = 2;
  node->EditPlanNote().ScanName = tableName + "." + table.GetIndexes()->GetItem(index)->Name;
  node->Variant = 0;
  if (node->Operation == opLike || node->Operation == opNotLike) node->PartialLength = 0;
  if (!includeCosts || !Estimates) return;
  node->RowCount = Filter.CountConditionKeys(node);
  TBRNFilterIndexNavigator& navigator = Filter.GetKeyNavigator(index);
  TBRNIndexManager& file = *navigator.GetIndexFile();
  const int64_t keys = std::max(1, file.GetKeyCount());
  const int64_t leaves = std::max(1, file.GetLeafPageCount());
  const int64_t perPage = std::max<int64_t>(1, keys / leaves);
  const int64_t n = node->RowCount;
  const int64_t pages = n <= perPage ? 1 : (n + perPage - 1) / perPage;
  node->EstimatedCost = pages * file.GetBlockSize();
  if (node->Operation == opNotContain || node->Operation == opNotContainAny)
    node->EstimatedCost += int64_t(GetRowSize()) * n;
}

// ---------------------------------------------------------------------------
// TBRNQueryFilterExpr

TBRNQueryFilterExpr::~TBRNQueryFilterExpr() {
  // A tree the query owns stays with the query.
  if (!OwnsTree) Root = nullptr;
}

// ---------------------------------------------------------------------------
// TBRNExprFilter

TBRNExprFilter::TBRNExprFilter(TBRNFilterCursor& cursor, TBRNEvaluatorContext& sourceContext)
    : TBRNLocalFilter(cursor), Evaluator(&cursor.GetFilterEvaluator()) {
  Kind = 1;
  Context = std::make_unique<TBRNEvaluatorContext>();
  Context->DefaultDatabase = sourceContext.CurrentDatabase;
  Context->CurrentDatabase = sourceContext.CurrentDatabase;
  Context->TextSearchTable = sourceContext.TextSearchTable;
  Context->CurrentTable = cursor.GetFilterTable().GetBaseTable();
  Context->CurrentRows.resize(1);
}

TBRNExprFilter::~TBRNExprFilter() {
  try {
    Unprepare();
  } catch (...) {
    // A destructor does not raise; the tree is freed with Expr.
  }
  Expr.reset();
  Context.reset();
}

std::unique_ptr<TBRNFilterExpr> TBRNExprFilter::CreateFilterExpr() {
  return std::make_unique<TBRNFilterExpr>(*this);
}

void TBRNExprFilter::SetCondition(const std::string& text) {
  if (!Expr) Expr = CreateFilterExpr();
  Expr->ReadsComputedValues = false;
  Expr->ComputedReads.clear();
  Expr->SetText(text);
  Expr->Compile();
  Expr->PrepareFilter(Expr->CaseInsensitive, Expr->NoPartialCompare);
}

void TBRNExprFilter::Prepare(int32_t) {
  Programs.clear();
  if (!Expr || Expr->Root == nullptr) return;
  TBRNEvaluationScope scope(*Evaluator, *Context);
  NoCurrentRow noRow(*this);
  Evaluator->Prepare(Expr->Root);
}

void TBRNExprFilter::Unprepare() {
  Programs.clear();
  valueLists_.clear();
  if (!Expr || Expr->Root == nullptr || !Expr->OwnsRoot()) return;
  TBRNEvaluationScope scope(*Evaluator, *Context);
  Evaluator->Unprepare(Expr->Root);
}

void TBRNExprFilter::Optimize() {
  if (!Expr || Expr->Root == nullptr) {
    Level = 0;
    return;
  }
  Prepare(-1);
  valueLists_.clear();
  Expr->IncludeCosts = Expr->Estimates;
  Expr->OptimizeConditions();
  Level = Expr->Root->OptimizeLevel;
}

void TBRNExprFilter::Build(int32_t mode, int32_t) {
  if (!Expr || Expr->Root == nullptr) return;
  // Optimize prepared the tree already; a kept tree needs no second walk.
  if (!keepPrograms_) Prepare(-1);
  BuildConditionSet(*Rows, Expr->Root, mode);
}

bool TBRNExprFilter::RowPasses(const TBRNRowValues& rowValues) {
  if (!Expr || Expr->Root == nullptr) return true;
  TBRNEvaluationScope scope(*Evaluator, *Context);
  SyncOuterRows();
  const size_t slot = size_t(RowSlot);
  const TBRNValues* previous = Context->CurrentRows[slot];
  struct Restore {
    TBRNEvaluatorContext& Context;
    size_t Slot;
    const TBRNValues* Previous;
    ~Restore() { Context.CurrentRows[Slot] = Previous; }
  } restore{*Context, slot, previous};
  Evaluator->Prepare(Expr->Root);
  if (Expr->ReadsComputedValues) return conjunctsHold(Expr->Root, rowValues);
  Context->CurrentRows[slot] = &rowValues;
  if (TBRNExprProgram* program = programFor(Expr->Root)) return program->Test(*Evaluator);
  Evaluator->Evaluate(Expr->Root);
  return isTruth(Expr->Root->Value);
}

void TBRNExprFilter::computedReadsOf(const TBRNExprToken* node,
                                     std::vector<int32_t>& positions) const {
  positions.clear();
  if (!Expr || !Expr->ReadsComputedValues) return;
  const std::vector<int32_t>& computed = Expr->ComputedReads;
  ForEachNode(node, [&](const TBRNExprToken* reference) {
    if (reference->Kind != tkColumnReference && reference->Kind != tkOuterColumnReference) return;
    // An outer reference to another table may stand at the same position.
    if (reference->Kind == tkOuterColumnReference && reference->RowSource >= 0 &&
        reference->RowSource != RowSlot)
      return;
    if (std::find(computed.begin(), computed.end(), reference->Index) != computed.end() &&
        std::find(positions.begin(), positions.end(), reference->Index) == positions.end())
      positions.push_back(reference->Index);
  });
}

void TBRNExprFilter::splitConjuncts(TBRNExprToken* node, std::vector<TBRNExprToken*>& plain,
                                    std::vector<TBRNExprToken*>& computing) const {
  std::vector<int32_t> reads;
  std::vector<TBRNExprToken*> work{node};
  while (!work.empty()) {
    TBRNExprToken* operand = work.back();
    work.pop_back();
    if (isAndOr(operand, opAnd)) {
      work.push_back(operand->Right());
      work.push_back(operand->Left());
      continue;
    }
    computedReadsOf(operand, reads);
    (reads.empty() ? plain : computing).push_back(operand);
  }
}

bool TBRNExprFilter::BuildPartsComputingNothing(TBRNSparseBitmap& rows) {
  if (!Expr || Expr->Root == nullptr || !Expr->ReadsComputedValues) return false;
  std::vector<TBRNExprToken*> plain;
  std::vector<TBRNExprToken*> computing;
  splitConjuncts(Expr->Root, plain, computing);
  if (plain.empty()) return false;
  if (!keepPrograms_) Prepare(-1);
  int32_t mode = 0;
  for (TBRNExprToken* operand : plain) {
    BuildConditionSet(rows, operand, mode);
    mode = kModeCandidates;
  }
  return true;
}

bool TBRNExprFilter::conjunctsHold(TBRNExprToken* node, const TBRNValues& values) {
  // The operands of the AND chain at node, those reading no computed value
  // first (in their order), then the others.
  std::vector<TBRNExprToken*> plain;
  std::vector<TBRNExprToken*> computing;
  std::vector<int32_t> reads;
  splitConjuncts(node, plain, computing);
  TBRNCurrentRows& rows = Context->CurrentRows;
  const size_t slot = size_t(RowSlot);
  auto holds = [&](TBRNExprToken* operand) {
    if (TBRNExprProgram* program = programFor(operand)) return program->Test(*Evaluator);
    Evaluator->Evaluate(operand);
    return isTruth(operand->Value);
  };
  rows[slot] = &values;
  for (TBRNExprToken* operand : plain)
    if (!holds(operand)) return false;
  for (TBRNExprToken* operand : computing) {
    computedReadsOf(operand, reads);
    // A row being written has no number yet: any number but 0 has the
    // cursor compute its values.
    rows[slot] = &GetScanNavigator().CompleteRow(-1, values, reads).Values;
    if (!holds(operand)) return false;
  }
  return true;
}

void TBRNExprFilter::SyncOuterRows() {
  TBRNCurrentRows& rows = Context->CurrentRows;
  size_t count = size_t(RowSlot) + 1;
  if (OuterContext != nullptr) count = std::max(count, OuterContext->CurrentRows.size());
  if (rows.size() < count) rows.resize(count);
  if (OuterContext == nullptr) return;
  const TBRNCurrentRows& outer = OuterContext->CurrentRows;
  for (size_t i = 0; i < outer.size(); ++i)
    if (i != size_t(RowSlot)) rows[i] = outer[i];
}

TBRNExprProgram* TBRNExprFilter::programFor(TBRNExprToken* node) {
  for (const auto& entry : Programs)
    if (entry.first == node) return entry.second.get();
  Programs.emplace_back(node, TBRNExprProgram::Compile(*Evaluator, node));
  return Programs.back().second.get();
}

void TBRNExprFilter::AddRow(int32_t rowNo, const TBRNRowValues& rowValues) {
  TBRNLocalFilter::AddRow(rowNo, rowValues);
  if (!RowPasses(rowValues)) Rows->ClearBit(rowNo, true);
}

int32_t TBRNExprFilter::FindIndexFor(const TBRNExprToken* node) {
  TBRNIndexes* indexes = Cursor.GetFilterTable().GetIndexes();
  if (indexes == nullptr || node == nullptr || (Expr && !Expr->MayUseIndex(node))) return -1;
  const int32_t index = indexes->FindBestIndex(node);
  if (index >= 0 && indexes->GetItem(index)->IndexType == kIndexText) return -1;
  return index;
}

int32_t TBRNExprFilter::FindTextIndexFor(const TBRNExprToken* node) {
  TBRNIndexes* indexes = Cursor.GetFilterTable().GetIndexes();
  if (indexes == nullptr || node == nullptr || (Expr && !Expr->MayUseIndex(node))) return -1;
  const int32_t index = indexes->FindTextIndex(node);
  return index;
}

TBRNFilterIndexNavigator* TBRNExprFilter::GetDefaultKeyNavigator() {
  TBRNIndexes* indexes = Cursor.GetFilterTable().GetIndexes();
  if (indexes == nullptr || indexes->Count() == 0) return nullptr;
  int32_t index = indexes->IndexOfType(kIndexPrimaryKey);
  if (index < 0) index = 0;
  return &GetKeyNavigator(index);
}

// ---------------------------------------------------------------------------
// TBRNQueryFilter

std::unique_ptr<TBRNFilterExpr> TBRNQueryFilter::CreateFilterExpr() {
  return std::make_unique<TBRNQueryFilterExpr>(*this);
}

// ---------------------------------------------------------------------------
// Key counts

namespace {

// Narrows a search key to its first column for as long as it lives. The
// conditions resolved here constrain the first index column only: the later
// columns must take no part in the search, for no value put there would
// stand before every key of the first column's value under both sort
// directions (a NULL is the lowest ascending key but the highest
// descending one).
class FirstColumnKey {
 public:
  explicit FirstColumnKey(TBRNKeyValues& key) : key_(key), count_(key.GetCount()) {
    if (count_ > 1) key_.SetCount(1);
  }
  ~FirstColumnKey() { key_.SetCount(count_); }
  FirstColumnKey(const FirstColumnKey&) = delete;
  FirstColumnKey& operator=(const FirstColumnKey&) = delete;

 private:
  TBRNKeyValues& key_;
  int32_t count_;
};

bool isIntegerType(TBRNDataTypeCode type) {
  return type == dtSmallInt || type == dtInteger || type == dtBigInt;
}

// The first and last keys an integer or decimal key column can hold, as
// the column's own data: integers, or a decimal's scaled integers (the
// largest multiple of the column's unit within 64 bits, so that no
// rounding moves them). A float column's ends are its infinities.
struct KeyRange {
  int64_t Low = 0;
  int64_t High = 0;
};

KeyRange keyRangeOf(const TBRNValue& key) {
  switch (key.GetDataType()) {
    case dtSmallInt:
      return {INT16_MIN, INT16_MAX};
    case dtInteger:
      return {INT32_MIN, INT32_MAX};
    case dtDecimal: {
      static constexpr int64_t units[] = {10000, 1000, 100, 10, 1};
      const int32_t scale = std::clamp(key.GetScale(), 0, 4);
      const int64_t high = INT64_MAX - INT64_MAX % units[scale];
      return {-high, high};
    }
    default:
      return {INT64_MIN, INT64_MAX};
  }
}

// loadSeekValue for a value that its numeric key column may not hold.
[[gnu::noinline]] void loadOtherSeekValue(TBRNValue& key, const TBRNValue& value) {
  const TBRNDataTypeCode keyType = key.GetDataType();
  const TBRNDataTypeCode valueType = value.GetDataType();
  const bool decimalKey = keyType == dtDecimal;
  const bool floatKey = keyType == dtFloat;
  const KeyRange range = keyRangeOf(key);
  auto setLow = [&] {
    if (floatKey)
      key.SetAsFloat(-std::numeric_limits<double>::infinity());
    else if (decimalKey)
      key.SetAsDecimal(range.Low);
    else
      key.SetAsBigInt(range.Low);
  };
  auto setHigh = [&] {
    if (floatKey)
      key.SetAsFloat(std::numeric_limits<double>::infinity());
    else if (decimalKey)
      key.SetAsDecimal(range.High);
    else
      key.SetAsBigInt(range.High);
  };
  // A decimal column's scaled integer, clamped to the column's ends:
  // within them the column's rounding cannot overflow.
  auto fromScaled = [&](__int128 scaled) {
    if (scaled < range.Low)
      setLow();
    else if (scaled > range.High)
      setHigh();
    else
      key.SetAsDecimal(int64_t(scaled));
  };
  auto fromInteger = [&](int64_t number) {
    if (decimalKey)
      fromScaled(__int128(number) * DecimalScaleFactor);
    else if (floatKey)
      key.SetAsBigInt(number);
    else
      key.SetAsBigInt(std::clamp(number, range.Low, range.High));
  };
  // A float beyond the range goes to its end; NaN fails as it converts.
  auto fromFloat = [&](double number) {
    if (floatKey || std::isnan(number)) {
      key.SetAsFloat(number);
    } else if (decimalKey) {
      // The conversion fails only where the float's scaled value, rounded,
      // leaves 64 bits: beyond the column's end or, within the float's
      // precision, at it, so the end stands for it.
      try {
        key.SetAsFloat(number);
      } catch (const EBRNException&) {
        if (number > 0)
          setHigh();
        else
          setLow();
      }
    } else if (number <= double(range.Low) - 1.0) {
      setLow();
    } else if (number >= double(range.High) + 1.0) {
      setHigh();
    } else {
      key.SetAsFloat(number);
    }
  };
  if (isIntegerType(valueType)) {
    fromInteger(value.GetAsBigInt());
  } else if (valueType == dtDecimal) {
    if (decimalKey)
      fromScaled(value.GetDecimalData());
    else if (floatKey)
      key.AssignConverting(value);
    else
      // Cut toward zero, as the conversion cuts it.
      fromInteger(value.GetDecimalData() / DecimalScaleFactor);
  } else if (valueType == dtFloat) {
    fromFloat(value.GetFloatData());
  } else if (value.IsTextType()) {
    // Read as the comparison of a number with a text reads it.
    std::string text = value.GetAsString();
    const size_t first = text.find_first_not_of(' ');
    text.erase(0, first == std::string::npos ? text.size() : first);
    text.erase(text.find_last_not_of(' ') + 1);
    int64_t integer = 0;
    double real = 0;
    if (ParseBigIntLiteral(text, integer))
      fromInteger(integer);
    else if (ParseFloatLiteral(text, real))
      fromFloat(real);
    else
      setHigh();
  } else {
    key.AssignConverting(value);
  }
}

// Puts a condition's value into key, the first column of a search key, for
// a seek. Every walk weighs the keys it meets against the value itself, the
// search key only positions it; so a value that a numeric key column cannot
// hold is sought at the column's nearest end instead of failing the
// conversion, and the walk then finds what a scan's comparison finds: no
// key equal to it, every key or none beyond it. That covers a number beyond
// the column's range (for a decimal column, beyond what its scale leaves of
// 64 bits) and a text the comparison weighs as a number (beyond the range
// or with a fraction, sought as that number) or as no number at all (above
// every number). Any other value converts as AssignConverting converts it,
// failing where it fails.
// (The value of a key lookup has the key column's type mostly: that case
// costs no more than the conversion, except on a decimal column, whose
// values of another scale may still round beyond its end; the others are
// handed on.)
inline void loadSeekValue(TBRNValue& key, const TBRNValue& value) {
  const TBRNDataTypeCode keyType = key.GetDataType();
  const bool numericKey = isIntegerType(keyType) || keyType == dtDecimal || keyType == dtFloat;
  if (!numericKey || (value.GetDataType() == keyType && keyType != dtDecimal))
    key.AssignConverting(value);
  else
    loadOtherSeekValue(key, value);
}

// Runs count until no restart is asked for.
int32_t countKeys(const std::function<int32_t(bool&)>& count) {
  for (int32_t attempt = 0;; ++attempt) {
    bool restart = false;
    const int32_t result = count(restart);
    if (!restart) return result;
    if (attempt > 1000) throw std::runtime_error("key count: the index keeps changing");
  }
}

}  // namespace

int32_t TBRNExprFilter::CountConditionKeys(TBRNExprToken* node) {
  // The Read lock keeps other processes from flushing the index while its
  // pages are counted; it is let go on every path.
  TBRNTableManager& table = Cursor.GetFilterTable();
  table.FileContext().BeginRead();
  int32_t result = 0;
  try {
    result = countConditionKeys(node);
  } catch (...) {
    try {
      table.FileContext().EndRead();
    } catch (...) {
      // The count's own failure is the one reported.
    }
    throw;
  }
  table.FileContext().EndRead();
  return result;
}

int32_t TBRNExprFilter::countConditionKeys(TBRNExprToken* node) {
  TBRNFilterIndexNavigator& navigator = GetKeyNavigator(node->IndexNumber);
  const int32_t total = navigator.GetIndexFile()->GetKeyCount();
  const bool standard = Evaluator->StandardNullBehavior;
  TBRNExprToken* column = columnOperand(node);
  const bool ci = column->IsCaseInsensitive();
  const bool descending = navigator.GetLayout().GetColumn(0).Descending;
  TBRNContainedIndexKeyValues& key = *navigator.KeyValues;
  const FirstColumnKey firstColumn(key);
  auto load = [&key](const TBRNValue* value) {
    if (value == nullptr || value->GetNull())
      key.GetItem(0)->SetNull(true);
    else
      loadSeekValue(*key.GetItem(0), *value);
  };
  auto below = [&](const TBRNValue* value, int32_t partial) {
    load(value);
    return countKeys(
        [&](bool& restart) { return navigator.CountKeysBelow(key, partial, ci, restart); });
  };
  auto upTo = [&](const TBRNValue* value, int32_t partial) {
    load(value);
    return countKeys(
        [&](bool& restart) { return navigator.CountKeysUpTo(key, partial, ci, restart); });
  };
  auto valueOf = [this](TBRNExprToken* operand) -> const TBRNValue* {
    if (operand == nullptr) return nullptr;
    Evaluator->Prepare(operand);
    Evaluator->Evaluate(operand);
    return operand->Value;
  };
  auto isNull = [](const TBRNValue* v) { return v == nullptr || v->GetNull(); };
  const int32_t partial = node->PartialLength;
  int64_t result = 0;
  switch (node->Operation) {
    case opEqual:
    case opNotEqual:
    case opGreaterOrEqual:
    case opGreater:
    case opLessOrEqual:
    case opLess: {
      const TBRNValue* k = valueOf(node->Right());
      if (standard && isNull(k)) return 0;
      const int64_t b = below(k, partial);
      const int64_t u = upTo(k, partial);
      switch (node->Operation) {
        case opEqual:
          result = u - b;
          break;
        case opNotEqual:
          result = b + total - u;
          break;
        case opGreaterOrEqual:
          result = descending ? u : total - b;
          break;
        case opGreater:
          result = descending ? b : total - u;
          break;
        case opLessOrEqual:
          result = descending ? total - b : u;
          break;
        default:
          result = descending ? total - u : b;
          break;
      }
      break;
    }
    case opBetween:
    case opNotBetween: {
      const TBRNValue* a = valueOf(node->Argument(1));
      const TBRNValue* c = valueOf(node->Argument(2));
      if (standard && (isNull(a) || isNull(c))) return 0;
      const int64_t lowBelow = below(descending ? c : a, 0);
      const int64_t highUpTo = upTo(descending ? a : c, 0);
      result = node->Operation == opBetween ? highUpTo - lowBelow : lowBelow + total - highUpTo;
      break;
    }
    case opIn:
      for (int32_t i = 1; i < node->ArgumentCount(); ++i) {
        const TBRNValue* k = valueOf(node->Argument(i));
        if (isNull(k) && standard) continue;
        result += upTo(k, 0) - below(k, 0);
      }
      break;
    case opNotIn:
      result = total;
      break;
    case opIsNull:
      result = upTo(nullptr, 0) - below(nullptr, 0);
      break;
    case opIsNotNull:
      result = below(nullptr, 0) + total - upTo(nullptr, 0);
      break;
    case opLike:
    case opNotLike: {
      const TBRNValue* pattern = valueOf(node->Argument(1));
      if (standard && isNull(pattern)) return 0;
      const char escape = likeEscape(*Evaluator, node);
      std::string text = isNull(pattern) ? std::string() : pattern->GetAsString();
      const bool prefixPath = plainCollation(column->Collation) == 0 &&
                              text.find('_') == std::string::npos &&
                              HasOnlyTrailingWildcard(text, '%', escape);
      if (prefixPath) {
        const int32_t length = StripTrailingWildcard(text, '%', escape);
        node->Variant = 1;
        node->PartialLength = length;
        if (length > 0) {
          TBRNContainedIndexKeyValues& k = key;
          k.GetItem(0)->SetAsString(text);
          const int64_t b =
              countKeys([&](bool& r) { return navigator.CountKeysBelow(k, length, ci, r); });
          k.GetItem(0)->SetAsString(text);
          const int64_t u =
              countKeys([&](bool& r) { return navigator.CountKeysUpTo(k, length, ci, r); });
          result = node->Operation == opLike ? u - b : b + total - u;
        } else {
          result = node->Operation == opLike ? below(nullptr, 0) + total - upTo(nullptr, 0) : 0;
        }
      } else {
        node->Variant = 0;
        node->PartialLength = 0;
        result = total;
      }
      break;
    }
    case opContains:
    case opContainsAny:
    case opNotContain:
    case opNotContainAny: {
      const TBRNValue* search = valueOf(node->Argument(1));
      TBRNIndex* index = Cursor.GetFilterTable().GetIndexes()->GetItem(node->IndexNumber);
      std::unique_ptr<TBRNWordList> words =
          index->BuildWordList(isNull(search) ? std::string() : search->GetAsString(), true);
      bool inner = false;
      bool trailing = false;
      const int32_t count = words ? words->GetCount() : 0;
      for (int32_t i = 0; i < count; ++i) {
        const std::string& word = words->GetWord(i).GetText();
        const size_t star = word.find('*');
        if (star != std::string::npos && star + 1 < word.size()) inner = true;
        if (!word.empty() && word.back() == '*') trailing = true;
      }
      const int32_t collation = navigator.GetLayout().GetColumn(0).Collation;
      if (!inner && (!trailing || plainCollation(collation) == 0)) {
        node->Variant = 1;
        for (int32_t i = 0; i < count; ++i) {
          std::string word = words->GetWord(i).GetText();
          int32_t length = 0;
          if (!word.empty() && word.back() == '*') {
            word.pop_back();
            length = int32_t(word.size());
          }
          key.GetItem(0)->SetAsString(word);
          const int64_t b =
              countKeys([&](bool& r) { return navigator.CountKeysBelow(key, length, ci, r); });
          key.GetItem(0)->SetAsString(word);
          const int64_t u =
              countKeys([&](bool& r) { return navigator.CountKeysUpTo(key, length, ci, r); });
          result += u - b;
        }
      } else {
        node->Variant = 0;
        result = total;
      }
      break;
    }
    default:
      result = total;
      break;
  }
  if (result < 0) result = total;
  return int32_t(std::min<int64_t>(result, std::numeric_limits<int32_t>::max()));
}

// ---------------------------------------------------------------------------
// Building sets

namespace {

// One walk over the keys of an index: positions (First, Last or a seek),
// steps forward or backward while cont(key) holds, and adds the rows of the
// keys for which accept(key) holds. Restarts begin again from an empty set.
struct KeyWalk {
  enum class Start { First, Last, Seek };
  Start From = Start::First;
  bool Forward = true;
  const TBRNValue* SeekValue = nullptr;
  int32_t PartialLength = 0;
  bool CaseInsensitive = false;
  // At most one key of the index can satisfy cont (a whole key of a unique
  // index of integers, sought for equality): the walk ends at the first
  // key it accepts instead of stepping on to see the next one fail.
  bool AtMostOne = false;
  // Once accept holds for a key of a forward walk, it holds for every key
  // after it, and cont holds for every key (a lower bound on the integers
  // of an ascending index): the walk weighs the first accepted key of each
  // leaf and takes the rest of the leaf without a look at each key.
  bool AcceptsRest = false;
};

//
// Alone: rows holds nothing but what this walk adds (the caller empties it
// before), so the walk adds to it directly and empties it again on a
// restart.
// Otherwise the walk adds to what rows holds. With restarted given, a
// restart sets it and ends the walk, so that the caller starts over. With
// noteBounds (a forward walk, alone, whose rows become the filter's set),
// the navigator's filter notes the keys of the rows it adds as the bounds
// of its set, and how many rows it added.
void runWalk(TBRNFilterIndexNavigator& navigator, TBRNSparseBitmap& rows, const KeyWalk& walk,
             const std::function<bool(const TBRNValue&)>& cont,
             const std::function<bool(const TBRNValue&)>& accept, int64_t& keysVisited,
             bool alone = true, bool* restarted = nullptr, bool noteBounds = false) {
  std::unique_ptr<TBRNSparseBitmap> apart;
  if (!alone && restarted == nullptr) apart = std::make_unique<TBRNSparseBitmap>(true, true, 0);
  noteBounds = noteBounds && alone && walk.Forward;
  constexpr size_t kPendingRows = 256;
  std::vector<int32_t> pending;
  pending.reserve(kPendingRows);
  for (int32_t attempt = 0;; ++attempt) {
    TBRNSparseBitmap& found = apart ? *apart : rows;
    // Empty on the first attempt (rows as the caller emptied it, or a new
    // apart): only a restart has rows to drop.
    if ((alone || apart) && attempt > 0) found.ClearAll();
    found.Size = rows.Size;
    bool restart = false;
    bool positioned = false;
    bool noted = false;
    int32_t added = 0;
    if (noteBounds) navigator.Filter.ForgetKeyBounds();
    switch (walk.From) {
      case KeyWalk::Start::First:
        positioned = navigator.First(restart);
        break;
      case KeyWalk::Start::Last:
        positioned = navigator.Last(restart);
        break;
      case KeyWalk::Start::Seek: {
        TBRNContainedIndexKeyValues& key = *navigator.KeyValues;
        for (int32_t i = 0; i < key.GetCount(); ++i) key.GetItem(i)->SetNull(true);
        if (walk.SeekValue != nullptr && !walk.SeekValue->GetNull())
          loadSeekValue(*key.GetItem(0), *walk.SeekValue);
        const FirstColumnKey firstColumn(key);
        // A walk that ends at its first key reads no other key of the leaf.
        navigator.SeekKey(key, walk.PartialLength, restart, walk.CaseInsensitive, walk.AtMostOne);
        positioned = true;
        break;
      }
    }
    // The rows accepted go into found a batch at a time: rows met in
    // ascending order share their leaf's descent. Every exit from the walk
    // below, a failure too, puts the batch into found first.
    pending.clear();
    const bool walking = !restart && positioned;
    auto addPending = [&] {
      found.SetBits(pending.data(), pending.size());
      pending.clear();
    };
    try {
      while (walking && navigator.GetRowNumber() > 0) {
        const TBRNValue& value = *navigator.GetCurrentKey().GetItem(0);
        if (!cont(value)) break;
        ++keysVisited;
        if (accept(value)) {
          // As AddCurrentRow: a row beyond the set's size is left out.
          const int32_t row = navigator.GetRowNumber();
          if (row <= found.Size) {
            pending.push_back(row);
            ++added;
          }
          if (noteBounds) {
            navigator.Filter.NoteKeyBound(navigator.GetIndexNumber(), navigator.GetCurrentKey(),
                                          !noted);
            noted = true;
          }
          if (walk.AcceptsRest && walk.Forward) {
            const size_t before = pending.size();
            const int32_t passed = navigator.TakeRowsToLeafEnd(pending, found.Size);
            if (passed > 0) {
              keysVisited += passed;
              added += int32_t(pending.size() - before);
              // The walk stands on the last key it accepted.
              if (noteBounds)
                navigator.Filter.NoteKeyBound(navigator.GetIndexNumber(), navigator.GetCurrentKey(),
                                              false);
            }
          }
          if (pending.size() >= kPendingRows) addPending();
          if (walk.AtMostOne) {
            // The lookup's one row is read by the cursor's first move: the
            // block table's slot it starts from is asked for now, so that
            // its wait overlaps the set's and the move's own work.
            if (TBRNRowsetManager* file =
                    navigator.Filter.GetCursor().GetFilterTable().GetRowsetManager())
              file->PrefetchSlot(navigator.GetRowNumber());
            break;
          }
        }
        const bool moved = walk.Forward ? navigator.Next(restart) : navigator.Prior(restart);
        if (!moved) break;
      }
    } catch (...) {
      try {
        addPending();
      } catch (...) {
        // The walk's own failure is the one reported.
      }
      throw;
    }
    addPending();
    if (!restart) {
      if (apart) rows.OrBitmap(found);
      if (noted && navigator.Filter.KeyBoundsIndex >= 0)
        navigator.Filter.KeyBoundsRowCount = added;
      return;
    }
    if (restarted != nullptr) {
      // The caller repeats its whole build.
      *restarted = true;
      return;
    }
    if (attempt > 1000) throw std::runtime_error("index walk: the index keeps changing");
  }
}

// The equality walk, alone, on a whole key of a unique index of integers
// (see KeyWalk::AtMostOne): one seek answers it, and the key found is
// weighed once (by equal, or by its number against an integer value), with
// no walk machinery around it. rows must be empty, as runWalk's alone; the
// bounds are noted as runWalk notes them.
template <typename Equal>
void seekUniqueKey(TBRNFilterIndexNavigator& navigator, TBRNSparseBitmap& rows,
                   const TBRNValue& value, bool caseInsensitive, const Equal& equal,
                   int64_t& keysVisited, bool noteBounds) {
  TBRNLocalFilter& filter = navigator.Filter;
  const TBRNDataTypeCode valueType = value.GetDataType();
  const bool integerValue =
      valueType == dtSmallInt || valueType == dtInteger || valueType == dtBigInt;
  for (int32_t attempt = 0;; ++attempt) {
    // Only a restart has rows to drop.
    if (attempt > 0) rows.ClearAll();
    if (noteBounds) filter.ForgetKeyBounds();
    TBRNContainedIndexKeyValues& key = *navigator.KeyValues;
    for (int32_t i = 0; i < key.GetCount(); ++i) key.GetItem(i)->SetNull(true);
    loadSeekValue(*key.GetItem(0), value);
    bool restart = false;
    {
      const FirstColumnKey firstColumn(key);
      navigator.SeekKey(key, 0, restart, caseInsensitive, true);
    }
    if (!restart) {
      // The converted value may stand for another key (9.5 sought as 9,
      // an overflow clamped): the key found is weighed against the value,
      // an integer one (the parameter of a key lookup, mostly) by its
      // number, which is what the comparison of two integers weighs.
      const int32_t row = navigator.GetRowNumber();
      const TBRNValue* found = row > 0 ? navigator.GetCurrentKey().GetItem(0) : nullptr;
      if (found != nullptr &&
          (integerValue ? !found->GetNull() && found->GetAsBigInt() == value.GetAsBigInt()
                        : equal(*found))) {
        ++keysVisited;
        const bool added = navigator.AddCurrentRow(rows);
        if (noteBounds) {
          filter.NoteKeyBound(navigator.GetIndexNumber(), navigator.GetCurrentKey(), true);
          if (filter.KeyBoundsIndex >= 0) filter.KeyBoundsRowCount = added ? 1 : 0;
        }
        // As runWalk's: the block table's slot of the row is asked for now.
        if (TBRNRowsetManager* file = filter.GetCursor().GetFilterTable().GetRowsetManager())
          file->PrefetchSlot(row);
      }
      return;
    }
    if (attempt > 1000) throw std::runtime_error("index walk: the index keeps changing");
  }
}

}  // namespace

bool TBRNExprFilter::SeekEqualRows(std::vector<int32_t>& rows, int32_t rowLimit) {
  // The shapes for which BuildConditionSet takes its equality seek, and
  // no other: the answer must be the set's rows exactly.
  TBRNExprToken* node = Expr ? Expr->Root : nullptr;
  if (!keepPrograms_ || Level != 2 || node == nullptr || node->Kind != tkOperator ||
      node->Operation != opEqual || node->Left() == nullptr || node->Right() == nullptr ||
      node->OptimizeLevel <= 0 || !ContainsColumnReference(node))
    return false;
  TBRNExprToken* column = columnOperand(node);
  if (column == nullptr) return false;
  const int32_t index = node->IndexNumber >= 0 ? node->IndexNumber : FindIndexFor(column);
  if (index < 0) return false;

  TBRNEvaluationScope scope(*Evaluator, *Context);
  NoCurrentRow noRow(*this);
  TBRNLocalExprEvaluator& evaluator = *Evaluator;
  rows.clear();
  evaluator.Evaluate(node->Right());
  const TBRNValue* k = node->Right()->Value;
  if (k == nullptr || (evaluator.StandardNullBehavior && k->GetNull())) return true;
  TBRNFilterIndexNavigator& navigator = GetKeyNavigator(index);
  const int32_t collation = column->Collation;
  const int32_t partial = node->PartialLength;
  for (int32_t attempt = 0;; ++attempt) {
    rows.clear();
    TBRNContainedIndexKeyValues& key = *navigator.KeyValues;
    for (int32_t i = 0; i < key.GetCount(); ++i) key.GetItem(i)->SetNull(true);
    if (!k->GetNull()) loadSeekValue(*key.GetItem(0), *k);
    bool restart = false;
    {
      const FirstColumnKey firstColumn(key);
      navigator.SeekKey(key, partial, restart, column->IsCaseInsensitive());
    }
    // Every key up to the first other one is equal, as in the set's walk;
    // the rows of one entry share its key, compared once.
    while (!restart && navigator.GetRowNumber() > 0) {
      if (TBRNExprEvaluator::CompareValues(*navigator.GetCurrentKey().GetItem(0), *k, partial,
                                           collation) != 0)
        break;
      KeysVisited += navigator.GetCurrentKey().AddRowsToList(rows, rowLimit);
      if (!navigator.NextEntry(restart)) break;
    }
    if (!restart) break;
    if (attempt > 1000) throw std::runtime_error("index walk: the index keeps changing");
  }
  // The items of a key come by row ID, which follows the row number only
  // while no row reused a freed slot; the set's order is the row number's.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return true;
}

bool TBRNExprFilter::IntegerEqualityColumn(int32_t& column) {
  if (!keepPrograms_ || !Expr) return false;
  const int32_t found = byValueColumn(Expr->Root);
  if (found < 0) return false;
  column = found;
  return true;
}

bool TBRNExprFilter::IntegerEqualityValue(int64_t& value, bool& null) {
  TBRNExprToken* operand = Expr->Root->Right();
  TBRNEvaluationScope scope(*Evaluator, *Context);
  NoCurrentRow noRow(*this);
  Evaluator->Evaluate(operand);
  const TBRNValue* k = operand->Value;
  if (k == nullptr) return false;
  null = k->GetNull();
  if (null) return true;
  if (!isIntegerType(k->GetDataType())) return false;
  value = k->GetAsBigInt();
  return true;
}

void TBRNExprFilter::SetValueListEpoch(uint64_t epoch) {
  if (epoch == valueListEpoch_) {
    if (epoch != 0) rebuiltInEpoch_ = true;
    return;
  }
  valueLists_.clear();
  valueListEpoch_ = epoch;
  rebuiltInEpoch_ = false;
}

int32_t TBRNExprFilter::byValueColumn(const TBRNExprToken* node) const {
  if (node == nullptr || node->Kind != tkOperator || node->Operation != opEqual ||
      !Evaluator->StandardNullBehavior || Expr->ReadsComputedValues)
    return -1;
  const TBRNExprToken* left = node->Left();
  const TBRNExprToken* right = node->Right();
  if (left == nullptr || right == nullptr || left->Kind != tkColumnReference ||
      !isIntegerType(left->DataType) || !isIntegerType(right->DataType) ||
      ContainsColumnReference(right) || ContainsQuery(right) || !Expr->MayUseIndex(left) ||
      left->Index < 0 || left->Index >= Cursor.GetFilterTable().GetColumns()->Count())
    return -1;
  return left->Index;
}

bool TBRNExprFilter::buildByValue(TBRNSparseBitmap& rows, TBRNExprToken* node, int32_t mode) {
  if (valueListEpoch_ == 0) return false;
  TBRNExprToken* equality = node;
  TBRNExprToken* rest = nullptr;
  // Either operand of an AND: the other is then tested only on the rows
  // of the equality, as the candidates of an indexed one are.
  if (isAndOr(node, opAnd)) {
    equality = node->Left();
    rest = node->Right();
    if (byValueColumn(equality) < 0) std::swap(equality, rest);
  }
  const int32_t column = byValueColumn(equality);
  if (column < 0) return false;
  TBRNTableManager& table = Cursor.GetFilterTable();
  const int64_t changes = table.GetChangeCount();
  auto list = std::find_if(valueLists_.begin(), valueLists_.end(),
                           [column](const TValueList& kept) { return kept.Column == column; });
  if (list == valueLists_.end() || list->Changes != changes) {
    // A list costs a read of every row and a sort: a filter built only
    // once per execution (a prepared statement's own) tests its rows.
    if (!rebuiltInEpoch_) return false;
    if (list != valueLists_.end()) valueLists_.erase(list);
    TValueList read;
    TBRNFilterRowsetNavigator& scan = GetScanNavigator();
    const int64_t before = scan.RowsRead;
    const bool integers = scan.ReadIntegerCells(column, read.Entries);
    RowsRead += scan.RowsRead - before;
    if (!integers) return false;
    read.Column = column;
    read.Changes = changes;
    valueLists_.push_back(std::move(read));
    list = valueLists_.end() - 1;
  }
  const std::vector<std::pair<int64_t, int32_t>>& entries = list->Entries;
  // The rows a scan would test: the set's (Mode 2), else every row up to
  // its size.
  const auto testable = [&](int32_t row) {
    return row <= rows.Size && (mode != kModeCandidates || rows.IsBitSet(row));
  };
  std::vector<int32_t> matches;
  // A scan evaluates the operand only on a row it tests: with none of the
  // rows that could pass among them, it is not evaluated here either (nor
  // raises).
  if (std::any_of(entries.begin(), entries.end(),
                  [&testable](const std::pair<int64_t, int32_t>& entry) {
                    return testable(entry.second);
                  })) {
    TBRNExprToken* operand = equality->Right();
    Evaluator->Evaluate(operand);
    const TBRNValue* k = operand->Value;
    if (k == nullptr || (!k->GetNull() && !isIntegerType(k->GetDataType()))) return false;
    if (!k->GetNull()) {
      const int64_t key = k->GetAsBigInt();
      for (auto it = std::lower_bound(entries.begin(), entries.end(),
                                      std::pair<int64_t, int32_t>(key, INT32_MIN));
           it != entries.end() && it->first == key; ++it)
        if (testable(it->second)) matches.push_back(it->second);
    }
  }
  KeysVisited += int64_t(matches.size());
  rows.ClearAll();
  for (const int32_t row : matches) rows.SetBit(row);
  if (rest != nullptr) BuildConditionSet(rows, rest, kModeCandidates);
  return true;
}

void TBRNExprFilter::BuildConditionSet(TBRNSparseBitmap& rows, TBRNExprToken* node, int32_t mode) {
  // The rows of the top-level condition are the filter's whole set: the
  // bounds noted for the set before go, and a walk for them notes new ones.
  const bool noteBounds = &rows == Rows.get() && Expr && node == Expr->Root;
  if (noteBounds) ForgetKeyBounds();
  if (rows.Size <= 0 || node == nullptr) return;
  TBRNEvaluationScope scope(*Evaluator, *Context);
  NoCurrentRow noRow(*this);
  TBRNLocalExprEvaluator& evaluator = *Evaluator;
  const bool standard = evaluator.StandardNullBehavior;

  auto valueOf = [&evaluator](TBRNExprToken* operand) -> const TBRNValue* {
    if (operand == nullptr) return nullptr;
    evaluator.Evaluate(operand);
    return operand->Value;
  };
  auto rowByRow = [&]() {
    TBRNFilterRowsetNavigator& scan = GetScanNavigator();
    const int64_t before = scan.RowsRead;
    computedReadsOf(node, scan.CompleteReads);
    scan.CompleteRows = !scan.CompleteReads.empty();
    scan.EvaluateRows(rows, mode, evaluator, *Context, node, RowSlot, programFor(node));
    RowsRead += scan.RowsRead - before;
  };

  // An AND reading computed values: its operands computing none keep the
  // rows the others are tested on (a value failing for a row they remove
  // never fails the condition), and each of the others the rows the next
  // is tested on.
  if (Expr->ReadsComputedValues && isAndOr(node, opAnd)) {
    std::vector<TBRNExprToken*> operands;
    std::vector<TBRNExprToken*> computing;
    splitConjuncts(node, operands, computing);
    operands.insert(operands.end(), computing.begin(), computing.end());
    int32_t operandMode = mode;
    for (TBRNExprToken* operand : operands) {
      BuildConditionSet(rows, operand, operandMode);
      operandMode = kModeCandidates;
    }
    return;
  }

  // MIN and MAX of a column: the row holding the lowest or highest value.
  if (node->Kind == tkFunction && (node->Operation == opMin || node->Operation == opMax) &&
      node->ArgumentCount() > 0 && node->Argument(0) &&
      node->Argument(0)->Kind == tkColumnReference) {
    const int32_t index = FindIndexFor(node->Argument(0));
    if (index >= 0) {
      TBRNFilterIndexNavigator& navigator = GetKeyNavigator(index);
      const bool descending = navigator.GetLayout().GetColumn(0).Descending;
      const bool fromStart = (node->Operation == opMin) != descending;
      int32_t found = 0;
      for (int32_t attempt = 0;; ++attempt) {
        bool restart = false;
        found = 0;
        bool positioned = fromStart ? navigator.First(restart) : navigator.Last(restart);
        while (!restart && positioned && navigator.GetRowNumber() > 0) {
          const int32_t row = navigator.GetRowNumber();
          ++KeysVisited;
          if (!navigator.GetCurrentKey().GetItem(0)->GetNull() &&
              (mode != kModeCandidates || rows.IsBitSet(row))) {
            found = row;
            break;
          }
          positioned = fromStart ? navigator.Next(restart) : navigator.Prior(restart);
        }
        if (!restart) break;
        if (attempt > 1000) throw std::runtime_error("index walk: the index keeps changing");
      }
      if (found > 0) {
        rows.ClearAll();
        if (found <= rows.Size) rows.SetBit(found);
      } else if (mode != kModeCandidates) {
        rows.ClearAll();
      }
      return;
    }
  }

  // A node without columns: all rows or none. A key condition names its
  // column as the left operand, which answers without a walk of the tree.
  const bool leftIsColumn = node->Kind == tkOperator && node->Left() != nullptr &&
                            node->Left()->Kind == tkColumnReference;
  if (!leftIsColumn && !ContainsColumnReference(node)) {
    if (!isTruth(valueOf(node))) {
      rows.ClearAll();
      return;
    }
    if (mode == kModeCandidates) return;
    TBRNIndexes* indexes = Cursor.GetFilterTable().GetIndexes();
    TBRNFilterIndexNavigator* navigator = GetDefaultKeyNavigator();
    // A text index keys words, not rows: rows without words have no key.
    if (navigator != nullptr &&
        indexes->GetItem(navigator->GetIndexNumber())->IndexType != kIndexText) {
      rows.ClearAll();
      runWalk(
          *navigator, rows, KeyWalk{}, [](const TBRNValue&) { return true; },
          [](const TBRNValue&) { return true; }, KeysVisited);
    } else {
      GetScanNavigator().RemoveDeletedRows(rows, 0);
    }
    return;
  }

  if (node->OptimizeLevel <= 0) {
    if (!buildByValue(rows, node, mode)) rowByRow();
    return;
  }

  // Index-based parts build their own set; in Mode 2 the result is then
  // cut to the candidates, so that no shape adds a row the earlier filters
  // removed.
  std::unique_ptr<TBRNSparseBitmap> candidates;
  if (mode == kModeCandidates) {
    candidates = std::make_unique<TBRNSparseBitmap>(true, true, 0);
    candidates->Assign(rows);
  }
  auto finish = [&]() {
    if (!candidates) return;
    rows.AndBitmap(*candidates);
    // A walk's count no longer tells the rows left (its bounds still
    // bound them).
    if (noteBounds) KeyBoundsRowCount = -1;
  };

  if (isAndOr(node, opAnd)) {
    TBRNSparseBitmap t(true, true, 0);
    t.Size = rows.Size;
    TBRNExprToken* left = node->Left();
    if (mode == kModeCandidates) {
      // The left operand narrows a copy of the candidates.
      t.Assign(rows);
      BuildConditionSet(t, left, kModeCandidates);
      t.AndBitmap(rows);
    } else {
      // From nothing, whatever the left operand's level: built in Mode 2
      // into an empty set it would yield nothing.
      BuildConditionSet(t, left, 0);
    }
    rows.Assign(t);
    BuildConditionSet(rows, node->Right(), kModeCandidates);
    rows.AndBitmap(t);
    finish();
    return;
  }
  if (isAndOr(node, opOr)) {
    TBRNSparseBitmap t(true, true, 0);
    t.Size = rows.Size;
    BuildConditionSet(t, node->Left(), 0);
    rows.ClearAll();
    BuildConditionSet(rows, node->Right(), 0);
    rows.OrBitmap(t);
    finish();
    return;
  }

  const int32_t index = node->IndexNumber >= 0
                            ? node->IndexNumber
                            : (isTextSearch(node) ? FindTextIndexFor(columnOperand(node))
                                                  : FindIndexFor(columnOperand(node)));
  if (index < 0) {
    if (!buildByValue(rows, node, mode)) rowByRow();
    return;
  }
  TBRNFilterIndexNavigator& navigator = GetKeyNavigator(index);
  const TBRNIndexKeyLayout& layout = navigator.GetLayout();
  const bool descending = layout.GetColumn(0).Descending;
  TBRNExprToken* column = columnOperand(node);
  const int32_t collation = column->Collation;
  const bool ci = column->IsCaseInsensitive();
  const int32_t partial = node->PartialLength;
  auto compare = [&](const TBRNValue& key, const TBRNValue& value, int32_t length) {
    return TBRNExprEvaluator::CompareValues(key, value, length, collation);
  };
  auto always = [](const TBRNValue&) { return true; };
  // A NULL key takes part in comparisons only without standard NULLs,
  // where the evaluator compares NULL as the lowest value.
  auto nullOut = [standard](const TBRNValue& key) { return standard && key.GetNull(); };

  // Shapes the walks below do not answer are evaluated row by row.
  const bool walkable = node->Kind == tkOperator ? isComparison(node) : node->Kind == tkPredicate;
  // Without standard NULLs the evaluator matches a NULL text or pattern
  // through the value's character buffer; only the row itself tells.
  const bool nullSensitiveLike =
      !standard && (node->Operation == opLike || node->Operation == opNotLike);
  if (!walkable || column == nullptr || nullSensitiveLike) {
    rowByRow();
    return;
  }
  rows.ClearAll();
  auto fullWalk = [&](const std::function<bool(const TBRNValue&)>& accept) {
    runWalk(navigator, rows, KeyWalk{}, always, accept, KeysVisited);
  };
  auto seekEqual = [&](const TBRNValue* k, int32_t length, bool alone, bool* restarted) {
    KeyWalk walk;
    walk.From = KeyWalk::Start::Seek;
    walk.SeekValue = k;
    walk.PartialLength = length;
    walk.CaseInsensitive = ci;
    // Two integers never both equal one value, whatever its type (a NULL
    // one aside, which several NULL keys may equal without standard NULLs).
    const TBRNDataTypeCode keyType = layout.GetColumn(0).DataType;
    walk.AtMostOne = layout.IsUnique() && layout.GetColumnCount() == 1 && length == 0 &&
                     k != nullptr && !k->GetNull() &&
                     (keyType == dtSmallInt || keyType == dtInteger || keyType == dtBigInt);
    if (walk.AtMostOne && alone && restarted == nullptr) {
      seekUniqueKey(
          navigator, rows, *k, ci,
          [&compare, k](const TBRNValue& key) { return compare(key, *k, 0) == 0; }, KeysVisited,
          noteBounds);
      return;
    }
    // One captured reference: the test fits in the function object without
    // an allocation at every seek.
    struct TSought {
      const decltype(compare)& Compare;
      const TBRNValue* Value;
      int32_t Length;
    } sought{compare, k, length};
    auto equal = [&sought](const TBRNValue& key) {
      return sought.Compare(key, *sought.Value, sought.Length) == 0;
    };
    // The walk stops at the first other key: every key it passes is equal
    // and needs no second comparison (a join filter seeks once per outer
    // row).
    runWalk(navigator, rows, walk, equal, always, KeysVisited, alone, restarted,
            noteBounds && alone);
  };

  switch (node->Operation) {
    case opEqual:
    case opNotEqual:
    case opGreaterOrEqual:
    case opGreater:
    case opLessOrEqual:
    case opLess: {
      const TBRNValue* k = valueOf(node->Right());
      if (k == nullptr || (standard && k->GetNull())) break;
      const TBRNExprOperation op = node->Operation;
      auto test = [&, k, op](const TBRNValue& key) {
        if (nullOut(key)) return false;
        const int32_t c = compare(key, *k, partial);
        switch (op) {
          case opEqual:
            return c == 0;
          case opNotEqual:
            return c != 0;
          case opGreaterOrEqual:
            return c >= 0;
          case opGreater:
            return c > 0;
          case opLessOrEqual:
            return c <= 0;
          default:
            return c < 0;
        }
      };
      if (op == opEqual) {
        seekEqual(k, partial, true, nullptr);
      } else if (!descending && (op == opGreaterOrEqual || op == opGreater) && !k->GetNull()) {
        KeyWalk walk;
        walk.From = KeyWalk::Start::Seek;
        walk.SeekValue = k;
        walk.PartialLength = partial;
        walk.CaseInsensitive = ci;
        // Integers compared with an integer rise with the index's order:
        // past the first key above the bound every key is (NULL keys lie
        // before it).
        walk.AcceptsRest = partial == 0 && isIntegerType(layout.GetColumn(0).DataType) &&
                           isIntegerType(k->GetDataType());
        // Forward walks in the index's order: the keys of the rows they add
        // bound the set, as a lookup's do.
        runWalk(navigator, rows, walk, always, test, KeysVisited, true, nullptr, noteBounds);
      } else if (!descending && (op == opLess || op == opLessOrEqual)) {
        auto cont = [&, k, op](const TBRNValue& key) {
          if (key.GetNull()) return true;
          const int32_t c = compare(key, *k, partial);
          return op == opLess ? c < 0 : c <= 0;
        };
        runWalk(navigator, rows, KeyWalk{}, cont, test, KeysVisited, true, nullptr, noteBounds);
      } else {
        fullWalk(test);
      }
      break;
    }
    case opBetween:
    case opNotBetween: {
      const TBRNValue* a = valueOf(node->Argument(1));
      const TBRNValue* b = valueOf(node->Argument(2));
      if (a == nullptr || b == nullptr || (standard && (a->GetNull() || b->GetNull()))) break;
      const bool between = node->Operation == opBetween;
      auto test = [&, a, b, between](const TBRNValue& key) {
        if (nullOut(key)) return false;
        const bool inside = compare(key, *a, 0) >= 0 && compare(key, *b, 0) <= 0;
        return inside == between;
      };
      if (between && !descending && !a->GetNull()) {
        KeyWalk walk;
        walk.From = KeyWalk::Start::Seek;
        walk.SeekValue = a;
        walk.CaseInsensitive = ci;
        auto cont = [&, b](const TBRNValue& key) { return compare(key, *b, 0) <= 0; };
        runWalk(navigator, rows, walk, cont, test, KeysVisited, true, nullptr, noteBounds);
      } else {
        fullWalk(test);
      }
      break;
    }
    case opIn: {
      // The items' rows go straight into Rows; a restart during any item
      // empties Rows and walks every item again.
      for (int32_t attempt = 0;; ++attempt) {
        rows.ClearAll();
        bool restarted = false;
        for (int32_t i = 1; i < node->ArgumentCount() && !restarted; ++i) {
          const TBRNValue* k = valueOf(node->Argument(i));
          if (k == nullptr || (standard && k->GetNull())) continue;
          seekEqual(k, partial, false, &restarted);
        }
        if (!restarted) break;
        if (attempt > 1000) throw std::runtime_error("index walk: the index keeps changing");
      }
      break;
    }
    case opNotIn: {
      // As the evaluator: a list of nothing but NULLs selects no row.
      std::vector<const TBRNValue*> items;
      bool anyValue = false;
      for (int32_t i = 1; i < node->ArgumentCount(); ++i) {
        const TBRNValue* k = valueOf(node->Argument(i));
        if (k != nullptr && !k->GetNull()) anyValue = true;
        if (k == nullptr || (standard && k->GetNull())) continue;
        items.push_back(k);
      }
      if (!anyValue && node->ArgumentCount() > 1) break;
      fullWalk([&](const TBRNValue& key) {
        if (nullOut(key)) return false;
        for (const TBRNValue* k : items)
          if (compare(key, *k, partial) == 0) return false;
        return true;
      });
      break;
    }
    case opIsNull:
    case opIsNotNull: {
      const bool wantNull = node->Operation == opIsNull;
      auto test = [wantNull](const TBRNValue& key) { return key.GetNull() == wantNull; };
      if (wantNull) {
        // NULL keys lie at the start of an ascending index, at the end of a
        // descending one.
        KeyWalk walk;
        walk.From = descending ? KeyWalk::Start::Last : KeyWalk::Start::First;
        walk.Forward = !descending;
        runWalk(navigator, rows, walk, test, test, KeysVisited);
      } else {
        fullWalk(test);
      }
      break;
    }
    case opLike:
    case opNotLike: {
      const TBRNValue* pattern = valueOf(node->Argument(1));
      if (pattern == nullptr || (standard && pattern->GetNull())) break;
      const char escape = likeEscape(evaluator, node);
      const std::string text = likeText(*pattern);
      const bool like = node->Operation == opLike;
      auto test = [&, like](const TBRNValue& key) {
        if (nullOut(key)) return false;
        return MatchLikePattern(key.GetNull() ? collation : key.GetCollation(), likeText(key), text,
                                '%', '_', escape) == like;
      };
      if (node->Variant == 1 && like && !descending && partial > 0) {
        std::string prefix = text;
        StripTrailingWildcard(prefix, '%', escape);
        TBRNContainedIndexKeyValues seekKey(layout);
        seekKey.GetItem(0)->SetAsString(prefix);
        KeyWalk walk;
        walk.From = KeyWalk::Start::Seek;
        walk.SeekValue = seekKey.GetItem(0);
        walk.PartialLength = partial;
        walk.CaseInsensitive = ci;
        auto cont = [&, partial](const TBRNValue& key) {
          return !key.GetNull() && compare(key, *seekKey.GetItem(0), partial) == 0;
        };
        runWalk(navigator, rows, walk, cont, test, KeysVisited);
      } else {
        fullWalk(test);
      }
      break;
    }
    case opContains:
    case opContainsAny:
    case opNotContain:
    case opNotContainAny: {
      const TBRNValue* search = valueOf(node->Argument(1));
      TBRNIndex* definition = Cursor.GetFilterTable().GetIndexes()->GetItem(index);
      std::unique_ptr<TBRNWordList> words = definition->BuildWordList(
          search == nullptr || search->GetNull() ? std::string() : search->GetAsString(), true);
      const int32_t count = words ? words->GetCount() : 0;
      const bool all = node->Operation == opContains || node->Operation == opNotContain;
      const int32_t wordCollation = layout.GetColumn(0).Collation;
      for (int32_t i = 0; i < count; ++i) {
        TBRNSparseBitmap wordRows(true, true, 0);
        wordRows.Size = rows.Size;
        std::string word = words->GetWord(i).GetText();
        if (node->Variant == 1) {
          int32_t length = 0;
          if (!word.empty() && word.back() == '*') {
            word.pop_back();
            length = int32_t(word.size());
          }
          TBRNContainedIndexKeyValues seekKey(layout);
          seekKey.GetItem(0)->SetAsString(word);
          KeyWalk walk;
          walk.From = KeyWalk::Start::Seek;
          walk.SeekValue = seekKey.GetItem(0);
          walk.PartialLength = length;
          walk.CaseInsensitive = ci;
          auto equal = [&, length](const TBRNValue& key) {
            return !key.GetNull() &&
                   key.Compare(*seekKey.GetItem(0), length, ci, wordCollation) == 0;
          };
          runWalk(navigator, wordRows, walk, equal, equal, KeysVisited);
        } else {
          runWalk(
              navigator, wordRows, KeyWalk{}, always,
              [&](const TBRNValue& key) {
                return !key.GetNull() &&
                       MatchLikePattern(wordCollation, key.GetAsString(), word, '*', 0, 0);
              },
              KeysVisited);
        }
        if (i == 0)
          rows.Assign(wordRows);
        else if (all)
          rows.AndBitmap(wordRows);
        else
          rows.OrBitmap(wordRows);
        rows.Size = wordRows.Size;
      }
      if (node->Operation == opNotContain || node->Operation == opNotContainAny) {
        if (count > 0) {
          rows.Invert();
          // Under standard NULLs a NULL text does not pass DOES NOT CONTAIN
          // (its result is NULL); such rows have no words to exclude them.
          TBRNFilterRowsetNavigator& scan = GetScanNavigator();
          const int64_t before = scan.RowsRead;
          if (standard)
            scan.RemoveNullRows(rows, column->Index);
          else
            scan.RemoveDeletedRows(rows, kModeCandidates);
          RowsRead += scan.RowsRead - before;
        }
      }
      break;
    }
    default:
      if (candidates) rows.Assign(*candidates);
      rowByRow();
      return;
  }
  finish();
}

}  // namespace brn
