/*
 * Resolves reference values to the run-time values they stand for, and types each one when it is
 * created. Constructors take the type from the node's Link, which is the declaring node, or from
 * the node itself, using the anonymous helpers. Each GetReferencedValue looks its target up anew
 * on every call. The target is the declaring node's value, an array element chosen by evaluating
 * an index, or a column of the context's current, trigger or result row. A lookup that finds
 * nothing raises a conversion failure that names the node.
 */
#include "execution/evaluator/reference_values.h"

#include <stdexcept>

#include "execution/evaluator/local_expr_evaluator.h"
#include "foundation/text/exception.h"
#include "sql/tree/expr_token.h"

namespace brn {

namespace {

// A reference's descriptor: type, subtype and scale (never the length: that
// is the referenced value's own) and a collation.
void typeReference(TBRNValue& value, TBRNDataTypeCode type, TBRNDataSubType subType, int32_t scale,
                   int32_t collation) {
  value.SetDataType(type);
  value.SetDataSubType(subType);
  value.SetScale(scale);
  value.SetCollation(collation);
}

void typeFromNode(TBRNValue& value, const TBRNExprToken& from, int32_t collation) {
  typeReference(value, from.DataType, from.SubType, from.Scale, collation);
}

// The type a reference takes: from the declaring node's value when it has
// one, else from the declaring node, else from the node itself.
struct TDeclaredType {
  TBRNDataTypeCode Type;
  TBRNDataSubType SubType;
  int32_t Scale;
};

// Three cases: a declaring node with a value supplies that value's type; a declaring node without
// a value supplies its own token fields; with no Link, the reference node's own fields are used.
TDeclaredType declaredType(const TBRNExprToken& node) {
  const TBRNExprToken* declaration = node.Link;
  if (declaration != nullptr && declaration->Value != nullptr) {
    const TBRNValue& declared = *declaration->Value;
    return {declared.GetDataType(), declared.GetSubType(), declared.GetScale()};
  }
  const TBRNExprToken& from = declaration != nullptr ? *declaration : node;
  return {from.DataType, from.SubType, from.Scale};
}

void typeFromDeclaration(TBRNValue& value, const TBRNExprToken& node) {
  const TDeclaredType declared = declaredType(node);
  typeReference(value, declared.Type, declared.SubType, declared.Scale, node.Collation);
}

}  // namespace

TBRNValue* TBRNNodeReferenceValue::declaredValue() const {
  const TBRNExprToken* declaration = Node->Link;
  // Raises both when the reference is unbound (no Link) and when the declaration's value is not
  // yet created, so callers can use the result without a null check.
  if (declaration == nullptr || declaration->Value == nullptr)
    RaiseConversionFailure("reference", Node->Name, "The referenced value does not exist");
  return declaration->Value;
}

TBRNRoutineParamReferenceValue::TBRNRoutineParamReferenceValue(TBRNLocalExprEvaluator* evaluator,
                                                               TBRNExprToken* node)
    : TBRNNodeReferenceValue(evaluator, node) {
  // Parameters are typed by declaredType, so the declaring value's type wins over the tokens once
  // that value exists.
  typeFromDeclaration(*this, *node);
}

TBRNDynamicParamReferenceValue::TBRNDynamicParamReferenceValue(TBRNLocalExprEvaluator* evaluator,
                                                               TBRNExprToken* node)
    : TBRNNodeReferenceValue(evaluator, node) {
  typeFromDeclaration(*this, *node);
}

void TBRNDynamicParamReferenceValue::RefreshType() {
  // typeFromDeclaration with the fields set directly: this class and its
  // bases keep TBRNValue's setters, which set the fields and nothing else.
  // Called for every parameter at every execution of a prepared statement.
  const TDeclaredType declared = declaredType(*Node);
  DataType = declared.Type;
  SubType = declared.SubType;
  Scale = declared.Scale;
  Collation = Node->Collation;
}

int32_t TBRNDynamicParamReferenceValue::GetDirection() const {
  const TBRNValue* declared = declaredValue();
  // The cache is keyed by object identity: the same declaring object reuses the last cast result.
  // A declaring value that is no TBRNParamValue caches nullptr, and the method then answers
  // pmNotSet.
  if (declared != lastDeclared_) {
    lastParam_ = dynamic_cast<const TBRNParamValue*>(declared);
    lastDeclared_ = declared;
  }
  return lastParam_ != nullptr ? lastParam_->GetDirection() : pmNotSet;
}

TBRNVariableReferenceValue::TBRNVariableReferenceValue(TBRNLocalExprEvaluator* evaluator,
                                                       TBRNExprToken* node)
    : TBRNNodeReferenceValue(evaluator, node) {
  // The type comes from the declaring node, or from the node when unbound, but the collation
  // always comes from the reference node.
  typeFromNode(*this, node->Link != nullptr ? *node->Link : *node, node->Collation);
}

TBRNCursorReferenceValue::TBRNCursorReferenceValue(TBRNLocalExprEvaluator* evaluator,
                                                   TBRNExprToken* node)
    : TBRNNodeReferenceValue(evaluator, node) {
  const TBRNExprToken& from = node->Link != nullptr ? *node->Link : *node;
  // Unlike variables, cursors and statements take the collation of the node their type comes from.
  typeFromNode(*this, from, from.Collation);
}

TBRNStatementReferenceValue::TBRNStatementReferenceValue(TBRNLocalExprEvaluator* evaluator,
                                                         TBRNExprToken* node)
    : TBRNNodeReferenceValue(evaluator, node) {
  const TBRNExprToken& from = node->Link != nullptr ? *node->Link : *node;
  typeFromNode(*this, from, from.Collation);
}

// ---- ARRAY references

TBRNArrayValuesReferenceValue::TBRNArrayValuesReferenceValue(TBRNLocalExprEvaluator* evaluator,
                                                             TBRNExprToken* node)
    : TBRNNodeReferenceValue(evaluator, node) {
  typeFromNode(*this, node->Link != nullptr ? *node->Link : *node, node->Collation);
}

TBRNArrayValuesValue* TBRNArrayValuesReferenceValue::GetArray() const {
  // A declaring value that exists but is no array fails the cast and raises here, in the same way
  // as an unbound reference.
  auto* array = dynamic_cast<TBRNArrayValuesValue*>(declaredValue());
  if (array == nullptr)
    RaiseConversionFailure("array", Node->Name, "The referenced value is not an array");
  return array;
}

void TBRNArrayValuesReferenceValue::Assign(const TBRNValue& source) {
  // An array reference as the source stands for its array.
  const TBRNValue* from = &source;
  // A source array reference is unwrapped to its array, so the target assigns array to array. That
  // source's own GetArray raises if its target is no array.
  if (const auto* reference = dynamic_cast<const TBRNArrayValuesReferenceValue*>(&source))
    from = reference->GetArray();
  GetArray()->Assign(*from);
}

// IndexNode is argument 0's first argument when both exist, else nullptr; GetReferencedValue
// rejects nullptr with the not-an-array error.
TBRNArrayElementReferenceValue::TBRNArrayElementReferenceValue(TBRNLocalExprEvaluator* evaluator,
                                                               TBRNExprToken* node)
    : TBRNNodeReferenceValue(evaluator, node),
      IndexNode(node->ArgumentCount() > 0 && node->Argument(0) != nullptr &&
                        node->Argument(0)->ArgumentCount() > 0
                    ? node->Argument(0)->Argument(0)
                    : nullptr) {
  typeFromNode(*this, node->Link != nullptr ? *node->Link : *node, node->Collation);
}

TBRNValue* TBRNArrayElementReferenceValue::GetReferencedValue() const {
  auto* array = dynamic_cast<TBRNArrayValuesValue*>(declaredValue());
  if (array == nullptr || IndexNode == nullptr)
    RaiseConversionFailure("array", Node->Name, "The referenced value is not an array");
  // The index is evaluated at every access, so an index expression over variables follows their
  // current values.
  Evaluator->Evaluate(IndexNode);
  const int64_t index = IndexNode->Value->GetAsBigInt();
  // Checking 1..INT32_MAX before the narrowing cast keeps it from wrapping: 0 or 2147483648 both
  // go to RaiseIndexError.
  if (index < 1 || index > INT32_MAX) array->RaiseIndexError(index);
  return array->GetElement(int32_t(index));
}

// ---- Rows

TBRNValue* TBRNRowVariableValue::GetReferencedValue() const {
  // Throws on every call, so no access through a row variable reads a scalar.
  throw std::logic_error("A row variable is not a scalar value");
}

TBRNColumnReferenceValue::TBRNColumnReferenceValue(TBRNLocalExprEvaluator* evaluator,
                                                   TBRNExprToken* node)
    : TBRNNodeReferenceValue(evaluator, node) {
  // A column reference is typed from its own node, never from Link.
  typeFromNode(*this, *node, node->Collation);
}

TBRNValue* TBRNColumnReferenceValue::GetReferencedValue() const {
  const TBRNEvaluationContext* context = Evaluator->GetContext();
  if (Node->Kind == tkRowColumnReference) {
    const TBRNExprToken* variable = Node->Link;
    // The row variable's Variant selects the trigger row. Without a Link, index 2 is used, which
    // finds a row only if TriggerRows holds more than two entries. A missing row ends in
    // RaiseRowNotAvailable, which does not return.
    const size_t which = variable != nullptr ? size_t(variable->Variant) : 2;
    TBRNRowValues* row = context != nullptr && which < context->TriggerRows.size()
                             ? context->TriggerRows[which]
                             : nullptr;
    if (row == nullptr)
      RaiseRowNotAvailable(variable != nullptr ? variable->Name : std::string_view());
    return row->GetItem(Node->Index);
  }
  if (context != nullptr) {
    // A negative RowSource means source 0. An out-of-range source, a null row or an out-of-range
    // Index all fall through to the detached value.
    const size_t source = Node->RowSource >= 0 ? size_t(Node->RowSource) : 0;
    if (source < context->CurrentRows.size())
      if (const TBRNValues* row = context->CurrentRows[source])
        if (Node->Index >= 0 && Node->Index < row->GetCount()) return row->GetItem(Node->Index);
  }
  // No current row: a value of the reference's own, NULL unless written.
  if (detached_ == nullptr) {
    // Created once and kept, so a value written to it is read back by later calls while no current
    // row exists. It is typed from the reference node and starts as NULL.
    detached_ = std::make_unique<TBRNContainedValue>();
    TypeValueFromNode(*detached_, *Node);
    detached_->SetNull(true);
  }
  return detached_.get();
}

void TBRNColumnReferenceValue::RaiseRowNotAvailable(std::string_view name) const {
  const TBRNEvaluationContext* context = Evaluator->GetContext();
  // Without a context the operation is -1 and the verb is "All"; for example, operation 2 gives
  // "DELETE".
  const int32_t operation = context != nullptr ? context->TriggerOperation : -1;
  const char* verb = operation == 0   ? "INSERT"
                     : operation == 1 ? "UPDATE"
                     : operation == 2 ? "DELETE"
                                      : "All";
  RaiseConversionFailure(
      "row", name, std::string("The row value cannot be referenced in an ") + verb + " operation");
}

TBRNSelectColumnReferenceValue::TBRNSelectColumnReferenceValue(TBRNLocalExprEvaluator* evaluator,
                                                               TBRNExprToken* node)
    : TBRNNodeReferenceValue(evaluator, node) {
  const TBRNExprToken& from = node->Link != nullptr ? *node->Link : *node;
  typeFromNode(*this, from, from.Collation);
}

TBRNValue* TBRNSelectColumnReferenceValue::GetReferencedValue() const {
  // Item 0 of a result row precedes the select columns, so select item i reads item i+1. The check
  // needs i+1 < count: with count 3, only Index 0 and 1 pass.
  const TBRNEvaluatorContext* context = Evaluator->GetEvaluatorContext();
  const TBRNExprToken* item = Node->Link;
  if (context == nullptr || context->ResultRow == nullptr || item == nullptr || item->Index < 0 ||
      item->Index + 1 >= context->ResultRow->GetCount())
    RaiseConversionFailure("column", Node->Name, "The result row is not available");
  return context->ResultRow->GetItem(item->Index + 1);
}

}  // namespace brn
