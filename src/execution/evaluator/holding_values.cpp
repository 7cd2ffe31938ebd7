/*
 * Builds the run-time values of parameters, variables, ARRAY variables and row values from their
 * parse nodes and keeps each node as Node. Typed values copy the node's type once, at
 * construction. An ARRAY variable holds its elements in a TBRNArrayValues list. That list creates
 * an element only when a position is first obtained, and it charges used positions against a
 * TBRNArrayElementBudget shared through shared_ptr by all arrays of a session. Row values hold no
 * data of their own: Clear, Assign and Compare work member by member on the values of the row
 * node's argument nodes.
 */
#include "execution/evaluator/holding_values.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "execution/queries/query_value.h"
#include "foundation/text/exception.h"
#include "sql/evaluator/expr_evaluator.h"
#include "sql/tree/expr_token.h"

namespace brn {

// Each typed value here calls this once from its constructor; TBRNRowValueValue is the only value
// that skips it.
void TypeValueFromNode(TBRNValue& value, const TBRNExprToken& node) {
  value.SetDataType(node.DataType);
  value.SetDataSubType(node.SubType);
  value.SetLength(node.Size);
  value.SetScale(node.Scale);
  value.SetCollation(node.Collation);
}

// The result depends on the node's Operation alone, so a node with any other operation gets
// pmNotSet rather than an error.
int32_t ParamDirectionOf(const TBRNExprToken& node) {
  switch (node.Operation) {
    case opParamIn:
      return pmInput;
    case opParamInOut:
      return pmInputOutput;
    case opParamOut:
      return pmOutput;
    case opResultParam:
      return pmResult;
    default:
      return pmNotSet;
  }
}

namespace {

// Both parameter kinds share this order: first the type, then the name and the direction, all read
// from the same node.
void setUpParam(TBRNParamValue& param, const TBRNExprToken& node) {
  TypeValueFromNode(param, node);
  param.SetName(node.Name);
  param.SetDirection(ParamDirectionOf(node));
}

}  // namespace

// node must not be null: it is dereferenced at once and kept in Node.
TBRNRoutineParamValue::TBRNRoutineParamValue(TBRNExprToken* node) : Node(node) {
  setUpParam(*this, *node);
}

TBRNDynamicParamValue::TBRNDynamicParamValue(TBRNExprToken* node) : Node(node) {
  setUpParam(*this, *node);
}

// ---- Variables

TBRNVariableValue::TBRNVariableValue(TBRNExprToken* node) : Node(node) {
  TypeValueFromNode(*this, *node);
}

// All three errors go through RaiseConversionFailure with the "variable" category and the node's
// name; only the detail text built from text and includeText differs.
void TBRNVariableValue::RaiseTruncationError(std::string_view text, bool includeText) const {
  RaiseConversionFailure("variable", Node->Name, TruncationDetail(text, includeText));
}

void TBRNVariableValue::RaiseOutOfRangeError(std::string_view text, bool includeText) const {
  RaiseConversionFailure("variable", Node->Name, OutOfRangeDetail(text, includeText));
}

void TBRNVariableValue::RaiseConversionError(std::string_view text, bool includeText) const {
  RaiseConversionFailure("variable", Node->Name, ConversionDetail(text, includeText));
}

// ---- ARRAY variables

TBRNValue* TBRNArrayValues::CreateValue(int32_t) {
  // Every element is a plain variable typed from the ARRAY node itself, so all elements share the
  // array's declared type; the index argument is ignored.
  return new TBRNVariableValue(Node);
}

void TBRNArrayElementBudget::Take(std::string_view name, int64_t count) {
  // Compares count with the room that is left instead of adding it to used_, so a huge count
  // cannot overflow. Example: with 4,000,000 used and 200,000 asked, the room is 194,304, so the
  // call raises and used_ stays 4,000,000.
  if (count > kMaxSessionArrayElements - used_)
    RaiseConversionFailure("array", name,
                           "The arrays of a session hold at most " +
                               std::to_string(kMaxSessionArrayElements) +
                               " elements together, not " + std::to_string(used_ + count));
  used_ += count;
}

TBRNArrayValues::~TBRNArrayValues() {
  // Gives back every position this list was charged for, so the session total drops when the array
  // goes away.
  if (budget_ != nullptr) budget_->GiveBack(charged_);
}

void TBRNArrayValues::Reserve(int32_t position) {
  // Only the gap above charged_ is taken, so reserves do not add up. Reserve(10) then Reserve(7)
  // takes 10 once, and a later Reserve(12) takes 2 more.
  if (budget_ == nullptr || position <= charged_) return;
  budget_->Take(Node->Name, position - charged_);
  charged_ = position;
}

void TBRNArrayValues::SetDeclaredCount(int32_t count) {
  // The check comes before any deletion, so a negative count leaves the list untouched.
  if (count < 0) throw std::invalid_argument("An array size cannot be negative");
  // Elements beyond the new count go (the storage may stay larger).
  while (Count > count) {
    TBRNValue*& slot = Items[size_t(Count - 1)];
    // Elements are deleted from the end, and each slot is nulled before Count shrinks, so the
    // storage keeps no dangling pointer.
    delete slot;
    slot = nullptr;
    --Count;
  }
  // Only a shrink touches storage; raising the declared count allocates nothing.
  declaredCount_ = count;
  // The charge follows Count downward. A Reserve that went past Count without any Obtain is also
  // given back here, which keeps charged_ at least Count.
  if (budget_ != nullptr && charged_ > Count) {
    budget_->GiveBack(charged_ - Count);
    charged_ = Count;
  }
}

TBRNValue* TBRNArrayValues::Existing(int32_t position) const {
  if (position < 1 || position > declaredCount_)
    throw std::out_of_range("The array position is outside the array");
  // A position within the declared count but past Count has no slot yet and reads as nullptr, as
  // an unused slot does.
  return position <= Count ? Items[size_t(position - 1)] : nullptr;
}

TBRNValue* TBRNArrayValues::Obtain(int32_t position) {
  if (TBRNValue* existing = Existing(position)) return existing;
  if (position > Count) {
    // The reservation comes before the storage grows, so a budget failure leaves Count and the
    // capacity unchanged.
    Reserve(position);
    if (position > Capacity) SetCapacity(position);
    SetCount(position);
  }
  TBRNValue*& slot = Items[size_t(position - 1)];
  // Reached for a fresh position and also for an unused slot below Count, e.g. position 3 after
  // position 5 was obtained first.
  slot = CreateValue(position - 1);
  return slot;
}

TBRNArrayValuesValue::TBRNArrayValuesValue(TBRNExprToken* node, int32_t count,
                                           std::shared_ptr<TBRNArrayElementBudget> budget)
    : Node(node), Elements(std::make_unique<TBRNArrayValues>(node, std::move(budget))) {
  TypeValueFromNode(*this, *node);
  // RaiseIndexError throws, so a negative count never reaches SetDeclaredCount's invalid_argument.
  if (count < 0) RaiseIndexError(count);
  Elements->SetDeclaredCount(count);
}

void RaiseArrayIndexError(std::string_view name, int64_t index) {
  RaiseConversionFailure(
      "array", name,
      "The value " + std::to_string(index) + " is out of the range of permissible index values");
}

void RaiseArrayCapacityError(std::string_view name, int64_t count) {
  RaiseConversionFailure("array", name,
                         "An array holds at most " + std::to_string(kMaxArrayElements) +
                             " elements, not " + std::to_string(count));
}

void TBRNArrayValuesValue::RaiseIndexError(int64_t index) const {
  RaiseArrayIndexError(Node->Name, index);
}

TBRNValue* TBRNArrayValuesValue::GetElement(int32_t index) {
  // The index check comes first. With a declared size of 2,000,000, index 2,000,001 gets the index
  // error, while 1,500,000 passes it and gets the capacity error.
  if (index < 1 || index > Elements->GetDeclaredCount()) RaiseIndexError(index);
  if (index > kMaxArrayElements) RaiseArrayCapacityError(Node->Name, index);
  return Elements->Obtain(index);
}

int32_t TBRNArrayValuesValue::GetCardinality() const {
  // Scans down from Count because slots below Count can be unused; with only position 3 obtained,
  // Count is 3 and the result is 3.
  for (int32_t position = Elements->GetCount(); position >= 1; --position)
    if (Elements->Existing(position) != nullptr) return position;
  return 0;
}

void TBRNArrayValuesValue::Assign(const TBRNValue& source) {
  if (const auto* other = dynamic_cast<const TBRNArrayValuesValue*>(&source)) {
    // Assigning an array to itself changes nothing.
    if (other == this) return;
    const TBRNArrayValues& from = *other->Elements;
    // The declared size is taken first, which drops this array's elements beyond it.
    Elements->SetDeclaredCount(from.GetDeclaredCount());
    for (int32_t position = 1; position <= from.GetCount(); ++position)
      if (const TBRNValue* element = from.Existing(position))
        Elements->Obtain(position)->Assign(*element);
    return;
  }
  // A scalar reaches every declared position, so the capacity check and the whole budget
  // reservation come before any element changes; a refusal leaves the array as it was.
  const int32_t count = Elements->GetDeclaredCount();
  if (count > kMaxArrayElements) RaiseArrayCapacityError(Node->Name, count);
  Elements->Reserve(count);
  for (int32_t position = 1; position <= count; ++position)
    Elements->Obtain(position)->Assign(source);
}

// ---- Row values

void TBRNRowValueValue::Clear() {
  // Constants are skipped so literal members keep their values.
  for (TBRNExprToken* member : Node->Arguments())
    if (member != nullptr && member->Kind != tkConstant && member->Value != nullptr)
      member->Value->Clear();
}

void TBRNRowValueValue::Assign(const TBRNValue& source) {
  // Member i takes the query's member i; the member counts are not compared here.
  if (const auto* query = dynamic_cast<const TBRNQueryValue*>(&source)) {
    for (int32_t i = 0; i < Node->ArgumentCount(); ++i) {
      TBRNExprToken* member = Node->Argument(i);
      if (member != nullptr && member->Value != nullptr)
        member->Value->Assign(*query->GetMemberValue(i));
    }
    return;
  }
  const auto* other = dynamic_cast<const TBRNRowValueValue*>(&source);
  // Self-assignment and any source that is neither a query nor a row value leave the members
  // unchanged.
  if (other == nullptr || other == this) return;
  // Only the common prefix is assigned: (a, b, c) := (x, y) sets a and b and leaves c.
  const int32_t count = std::min(Node->ArgumentCount(), other->Node->ArgumentCount());
  for (int32_t i = 0; i < count; ++i) {
    TBRNExprToken* member = Node->Argument(i);
    const TBRNExprToken* from = other->Node->Argument(i);
    if (member == nullptr || from == nullptr || member->Value == nullptr || from->Value == nullptr)
      continue;
    member->Value->Assign(*from->Value);
  }
}

int32_t TBRNRowValueValue::Compare(const TBRNValue& other, int32_t, bool ignoreCase,
                                   int32_t) const {
  if (const auto* query = dynamic_cast<const TBRNQueryValue*>(&other)) {
    for (int32_t i = 0; i < Node->ArgumentCount(); ++i) {
      const TBRNExprToken* member = Node->Argument(i);
      if (member == nullptr || member->Value == nullptr) continue;
      const int32_t result = TBRNExprEvaluator::CompareValues(
          *member->Value, *query->GetMemberValue(i), Node->PartialLength, query->GetCollation());
      if (result != 0) return result;
    }
    return 0;
  }
  const auto* row = dynamic_cast<const TBRNRowValueValue*>(&other);
  // An unrelated value always orders before this row.
  if (row == nullptr) return -1;
  // Members without a value are skipped, not counted as differences, and (1, 2) against (1, 2, 3)
  // compares equal.
  const int32_t count = std::min(Node->ArgumentCount(), row->Node->ArgumentCount());
  for (int32_t i = 0; i < count; ++i) {
    const TBRNExprToken* member = Node->Argument(i);
    const TBRNExprToken* against = row->Node->Argument(i);
    if (member == nullptr || against == nullptr || member->Value == nullptr ||
        against->Value == nullptr)
      continue;
    const int32_t result =
        member->Value->Compare(*against->Value, Node->PartialLength, ignoreCase, Node->Collation);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace brn
