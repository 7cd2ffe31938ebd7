// The validator frame: entry points, the node walker, the small checks and
// the error texts.

#include "sql/validator/expr_validator.h"
#include "sql/validator/validation_helpers.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "foundation/text/string_helpers.h"
#include "foundation/types/literal_text.h"
#include "sql/tree/compiled_expr.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "sql/tree/query_layout.h"

namespace brn {

namespace {

// Roots that are whole routines. The validate and release entry points send these to the routine
// passes instead of the node walker.
bool isRoutineRoot(TBRNExprTokenKind Kind) {
  return Kind == tkFunctionName || Kind == tkJobName || Kind == tkProcedureName ||
         Kind == tkScript || Kind == tkTriggerName;
}

using validation::argumentOrNil;

// Two such operands make opAdd a concatenation in validateOperator.
bool isCharOrLob(const TBRNExprToken* Node) {
  return Node->DataType == dtChar || Node->DataType == dtLob;
}

// A null node is not a dynamic parameter.
bool isDynamicParam(const TBRNExprToken* Node) {
  return Node && Node->Kind == tkDynamicParamReference;
}

// Joins message names: "a", "a or b", "a, b, or c", then " expression".
std::string joinExpectedNames(const std::vector<std::string>& Names) {
  std::string text;
  for (size_t i = 0; i < Names.size(); ++i) {
    if (i > 0) {
      if (i + 1 < Names.size())
        text += ", ";
      else
        text += Names.size() == 2 ? " or " : ", or ";
    }
    text += Names[i];
  }
  return text + " expression";
}

}  // namespace

// Fills the function, statement and routine statement check tables. Each is indexed by operation
// code less the first code of its range, and an empty slot means the code has no check.
TBRNExprValidator::TBRNExprValidator(bool StandardNullBehavior)
    : StandardNullBehavior(StandardNullBehavior) {
  InitFunctionChecks();
  InitStatementChecks();
  InitRoutineStatementChecks();
}

TBRNExprValidator::~TBRNExprValidator() = default;

bool TBRNExprValidator::IsTextIndexedColumn(TBRNExprToken* Node) {
  return Owner->IsTextIndexed(Node);
}

// ---- Entry points ------------------------------------------------------------

void TBRNExprValidator::SetExpression(TBRNCompiledExpr& NewOwner) {
  // Only a pointer to NewOwner is kept, and every later call goes through it. NextParamNumber
  // restarts at 1, ParamDirection becomes opParamIn and filter mode is off.
  Owner = &NewOwner;
  ParamDirection = opParamIn;
  NextParamNumber = 1;
  FilterMode = false;
}

void TBRNExprValidator::ValidateExpression() {
  if (!Owner) throw std::logic_error("TBRNExprValidator: SetExpression was not called");
  // The index of declared names belongs to one run's tree: a nested run
  // (a view compiled while a name resolves) starts and ends with none.
  struct TIndexScope {
    // Clears declaredIndex_ on entry and again in its destructor, so the index is empty after a
    // throw as well.
    TBRNExprValidator& Validator;
    explicit TIndexScope(TBRNExprValidator& validator) : Validator(validator) {
      Validator.declaredIndex_.clear();
    }
    ~TIndexScope() { Validator.declaredIndex_.clear(); }
  } indexScope(*this);
  TBRNExprToken* root = Owner->Root;
  // An empty tree has nothing to check.
  if (!root) return;
  if (root->Kind == tkStatement) return ValidateStatement(root);
  if (isRoutineRoot(root->Kind)) return ValidateRoutine(root);
  // A plain expression is walked first. Then, when ExpectedType is non-zero, its root must have a
  // type assignable to ExpectedType with ExpectedSubType.
  ValidateNode(root);
  // The rewrites keep the root node object (MakeTruthComparison turns the
  // node itself into the comparison), so root is still the root.
  if (ExpectedType != 0)
    CheckType(root, GetAssignableTypes(root, TBRNDataTypeCode(ExpectedType), ExpectedSubType));
}

void TBRNExprValidator::ReleaseReferences() {
  // Follows the same dispatch as ValidateExpression; without an owner or a root there is nothing
  // to release.
  if (!Owner) return;
  TBRNExprToken* root = Owner->Root;
  if (!root) return;
  if (root->Kind == tkStatement) return ReleaseStatement(root);
  if (isRoutineRoot(root->Kind)) return ReleaseRoutine(root);
  ReleaseNode(root);
}

void TBRNExprValidator::ValidateStatement(TBRNExprToken* Node) {
  const int32_t code = Node->Operation;
  // Codes outside the statement range, and slots without a check, are accepted as they are: code
  // FirstStatementCode + 3 runs StatementChecks[3] if it is set.
  if (code < FirstStatementCode || code > LastStatementCode) return;
  if (const TBRNCheckMethod check = StatementChecks[size_t(code - FirstStatementCode)])
    (this->*check)(Node);
}

void TBRNExprValidator::ValidateRoutineStatement(TBRNExprToken* Node) {
  const int32_t code = Node->Operation;
  if (code < FirstRoutineStatementCode || code > LastRoutineStatementCode) return;
  if (const TBRNCheckMethod check =
          RoutineStatementChecks[size_t(code - FirstRoutineStatementCode)])
    (this->*check)(Node);
}

// ---- Walker --------------------------------------------------------------------

void TBRNExprValidator::ValidateNode(TBRNExprToken* Node) {
  if (!Node) return;
  // Kinds without a branch, and a null node, are accepted unchanged.
  switch (Node->Kind) {
    case tkOperator:
      return validateOperatorChain(Node);
    case tkUnaryOperator:
      return validateUnaryOperator(Node);
    case tkConstant:
      return validateConstant(Node);
    case tkColumnReference:
      if (Node->Name == "*") {
        // Only a qualified wildcard names a table to bind to.
        if (!Node->SchemaName.empty()) ResolveColumnReference(Node);
        return;
      }
      return validateColumnReference(Node);
    case tkArrayReference:
    case tkVariableReference:
      // Resolved as a variable first. bindParamOrVariable then tries a routine parameter, and a
      // variable once more, if nothing was found.
      ResolveVariable(Node, false);
      return bindParamOrVariable(Node);
    case tkArrayElement:
      // The first argument of the node's first argument is validated before the element's own name
      // is resolved.
      ValidateNode(argumentOrNil(argumentOrNil(Node, 0), 0));
      ResolveVariable(Node, false);
      return bindParamOrVariable(Node);
    case tkRoutineParamReference:
      // Routine parameter references are resolved with the second argument true and take their
      // linked node's type.
      ResolveRoutineParam(Node, true);
      return CopyLinkType(Node);
    case tkCursorReference:
      return ResolveCursor(Node);
    case tkStatementReference:
      return ResolveStatement(Node);
    case tkDynamicParamReference:
      return ResolveDynamicParam(Node);
    case tkPredicate:
      return validatePredicate(Node);
    case tkFunction: {
      const int32_t code = Node->Operation;
      // Codes outside the function range, or without a check, skip the check; the function
      // dependency is recorded in every case.
      if (code >= FirstFunctionCode && code <= LastFunctionCode)
        if (const TBRNCheckMethod check = FunctionChecks[size_t(code - FirstFunctionCode)])
          (this->*check)(Node);
      return AddFunctionDependency(Node);
    }
    case tkQuery: {
      // Filter mode applies to the enclosing condition only. It is off while the subquery is
      // validated and is restored even when validation throws.
      const bool saved = FilterMode;
      FilterMode = false;
      try {
        ValidateQuery(Node);
      } catch (...) {
        FilterMode = saved;
        throw;
      }
      FilterMode = saved;
      // Back in a filter, a scalar subquery becomes a comparison with TRUE when
      // MakeTruthComparison accepts its type and parent.
      if (FilterMode && IsScalarSubquery(Node)) MakeTruthComparison(Node);
      return;
    }
    case tkRowValue:
      for (TBRNExprToken* member : Node->Arguments()) {
        ValidateNode(member);
        // Members may be row values but not array references.
        RejectArrayReference(member);
      }
      return;
    default:
      return;
  }
}

void TBRNExprValidator::validateOperatorChain(TBRNExprToken* Node) {
  // The parser builds a + b + c ... left-deep without a depth limit: walk the
  // left spine with a list instead of the stack. Right operands are bounded
  // by the parser's nesting limit.
  std::vector<TBRNExprToken*> spine;
  TBRNExprToken* leaf = Node;
  while (leaf && leaf->Kind == tkOperator) {
    spine.push_back(leaf);
    leaf = leaf->Left();
  }
  // The resolution of names looks upward for the enclosing query, block and
  // routine, which a chain of n links would make n steps long for each of
  // its operands. Meanwhile every link below the top answers to the top as
  // its parent (the enclosing nodes are the same); each operand keeps its
  // own parent. The links are restored however the validation ends.
  std::vector<TBRNExprToken*> parents(spine.size());
  // Index 0 is the top link, whose own parent is kept.
  for (size_t i = 1; i < spine.size(); ++i) {
    parents[i] = spine[i]->Parent;
    spine[i]->Parent = Node;
  }
  // The destructor runs on a throw too, so the original parents always come back.
  struct Restore {
    std::vector<TBRNExprToken*>& Spine;
    std::vector<TBRNExprToken*>& Parents;
    ~Restore() {
      for (size_t i = 1; i < Spine.size(); ++i) Spine[i]->Parent = Parents[i];
    }
  } restore{spine, parents};
  ValidateNode(leaf);
  // Example: a + b + c is built as (a + b) + c, so the spine is the top link then the inner one,
  // and the leaf is a. a is validated first, then the inner link (with b) and last the top (with
  // c), so each link sees typed operands.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) validateOperator(*it);
}

void TBRNExprValidator::validateOperator(TBRNExprToken* Node) {
  // Only the right operand is validated here; the left is the leaf or a link that
  // validateOperatorChain has already handled.
  ValidateNode(Node->Right());
  TBRNExprToken* left = Node->Left();
  TBRNExprToken* right = Node->Right();
  if (!left || !right) throw std::invalid_argument("binary operator without two operands");
  RejectArrayReference(left);
  RejectArrayReference(right);
  const TBRNExprOperation operation = Node->Operation;
  CheckOperandTypes(operation, Node->DataType, left, right, Node->SubType);
  // opIntervalDifference keeps the result type and subtype already on the node, which
  // CheckOperandTypes received. Every other operator derives them from its operands, and its
  // collation from the left operand.
  if (operation != opIntervalDifference) {
    Node->SetDataType(GetBinaryResultType(operation, left->DataType, left->SubType, right->DataType,
                                          right->SubType));
    Node->SetSubType(GetBinaryResultSubType(operation, left->DataType, left->SubType,
                                            right->DataType, right->SubType));
    Node->Collation =
        GetBinaryResultCollation(operation, left->DataType, left->SubType, left->Collation);
  }
  // Worked sizes: concatenating two character or LOB values goes to setConcatenationSize. Another
  // Char result gets the larger size, as 10 and 20 give 20; a Decimal result gets the larger
  // scale, as 2 and 4 give 4.
  if (operation == opAdd && isCharOrLob(left) && isCharOrLob(right))
    validation::setConcatenationSize(Node, left->Size, right->Size);
  else if (Node->DataType == dtChar)
    Node->SetSize(std::max(left->Size, right->Size));
  else if (Node->DataType == dtDecimal)
    Node->SetScale(std::max(left->Scale, right->Scale));
}

void TBRNExprValidator::validateUnaryOperator(TBRNExprToken* Node) {
  ValidateNode(Node->Left());
  TBRNExprToken* operand = Node->Left();
  if (!operand) throw std::invalid_argument("unary operator without operand");
  RejectRowValue(operand);
  RejectArrayReference(operand);
  // A dynamic parameter's type comes from its context. Under a negation there is none, so it is an
  // error, while under NOT the parameter becomes Boolean.
  if (isDynamicParam(operand)) {
    if (Node->Operation == opNegate)
      RaiseInvalid(Node, "dynamic parameter type cannot be inferred");
    if (Node->Operation == opNot && operand->Link) {
      operand->Link->SetDataType(dtBoolean);
      CopyLinkType(operand);
    }
  }
  CheckUnaryOperand(Node->Operation, operand);
  Node->SetDataType(GetUnaryResultType(Node->Operation, operand->DataType));
  Node->SetSubType(GetUnaryResultSubType(Node->Operation, operand->SubType));
  // Size and scale pass through unchanged from the operand.
  Node->SetSize(operand->Size);
  Node->SetScale(operand->Scale);
}

void TBRNExprValidator::validateConstant(TBRNExprToken* Node) {
  using namespace type_classes;
  // Date, time, timestamp and interval constants have their text checked for form, intervals with
  // the node's subtype; other constants are accepted as parsed.
  switch (Node->DataType) {
    case dtDate:
      if (!IsDateLiteral(Node->Text)) RaiseTypeExpected(Node, Date);
      return;
    case dtTime:
      if (!IsTimeLiteral(Node->Text)) RaiseTypeExpected(Node, Time);
      return;
    case dtTimestamp:
      if (!IsTimestampLiteral(Node->Text)) RaiseTypeExpected(Node, Timestamp);
      return;
    case dtYearMonthInterval:
      if (!IsYearMonthIntervalLiteral(Node->Text, Node->SubType)) RaiseTypeExpected(Node, YM);
      return;
    case dtDayTimeInterval:
      if (!IsDayTimeIntervalLiteral(Node->Text, Node->SubType)) RaiseTypeExpected(Node, DT);
      return;
    default:
      return;
  }
}

void TBRNExprValidator::applyCollateList(TBRNExprToken* Node) {
  // When the node has a second argument with a first argument, that node's collation replaces the
  // node's own.
  if (TBRNExprToken* name = argumentOrNil(argumentOrNil(Node, 1), 0))
    Node->Collation = name->Collation;
}

void TBRNExprValidator::validateColumnReference(TBRNExprToken* Node) {
  // Inside procedural code an unqualified name may be a variable or a
  // routine parameter before it is a column.
  if (Node->SchemaName.empty() && EnclosingBlock(Node)) {
    // A variable is tried first, then a routine parameter. A parameter changes the node's kind, so
    // the column steps below are skipped for it.
    ResolveVariable(Node, false);
    if (Node->Link) {
      CopyLinkType(Node);
      ResolveCollations(Node);
      ValidateNode(argumentOrNil(argumentOrNil(Node, 0), 0));
      applyCollateList(Node);
    } else {
      ResolveRoutineParam(Node, false);
      if (Node->Link) {
        Node->Kind = tkRoutineParamReference;
        CopyLinkType(Node);
        ResolveCollations(Node);
        applyCollateList(Node);
      }
    }
  }
  // A node bound to a variable keeps its column kind and still takes these steps, but its link
  // stops the column lookup.
  if (Node->Kind == tkColumnReference) {
    ResolveRowIdentifier(Node);
    // The kind is tested again after ResolveRowIdentifier, and a node already linked is not looked
    // up as a column.
    if (Node->Kind == tkColumnReference && !Node->Link) ResolveColumnReference(Node);
    ResolveObjectName(Node, Node->Kind);
    ResolveCollations(Node);
    applyCollateList(Node);
    AddColumnDependency(Node);
  }
  // In a filter a bare column becomes a comparison with TRUE when MakeTruthComparison accepts its
  // type and parent.
  if (FilterMode) MakeTruthComparison(Node);
}

void TBRNExprValidator::bindParamOrVariable(TBRNExprToken* Node) {
  // Only an unresolved node is bound: to a routine parameter first, then to a variable with the
  // second argument true. The linked type, if any, is copied either way.
  if (!Node->Link) {
    ResolveRoutineParam(Node, false);
    if (Node->Link)
      Node->Kind = tkRoutineParamReference;
    else
      ResolveVariable(Node, true);
  }
  CopyLinkType(Node);
}

void TBRNExprValidator::validatePredicate(TBRNExprToken* Node) {
  // Operations other than those listed get no check here.
  switch (Node->Operation) {
    case opContains:
    case opContainsAny:
    case opNotContain:
    case opNotContainAny:
      return validateTextSearch(Node);
    case opIsNull:
    case opIsNotNull:
      // IS NULL and IS NOT NULL only validate their operand and reject an array reference; their
      // own type is not set here.
      ValidateNode(argumentOrNil(Node, 0));
      return RejectArrayReference(argumentOrNil(Node, 0));
    case opLike:
    case opNotLike:
      return validateLike(Node);
    case opBetween:
    case opNotBetween:
    case opIn:
    case opNotIn:
      return validateRangeOrList(Node);
    default:
      return;
  }
}

void TBRNExprValidator::validateTextSearch(TBRNExprToken* Node) {
  ValidateNode(argumentOrNil(Node, 0));
  ValidateNode(argumentOrNil(Node, 1));
  TBRNExprToken* column = argumentOrNil(Node, 0);
  TBRNExprToken* search = argumentOrNil(Node, 1);
  if (!column || !search) throw std::invalid_argument("text search without two operands");
  RejectRowValue(column);
  RejectArrayReference(column);
  RejectRowValue(search);
  RejectArrayReference(search);
  // A dynamic parameter as search term becomes Char with size 0.
  if (isDynamicParam(search) && search->Link) {
    search->Link->SetDataType(dtChar);
    search->Link->SetSize(0);
    CopyLinkType(search);
  }
  // The searched operand must be a column reference, and both operands must be of character type.
  CheckKind(column, {tkColumnReference});
  CheckCharacter(column);
  CheckCharacter(search);
  Node->SetDataType(dtBoolean);
  // The text index test comes last, through the owner.
  if (!IsTextIndexedColumn(column))
    RaiseInvalid(column,
                 "CONTAINS or DOES NOT CONTAIN can only be used with a text-indexed column with a "
                 "matching collation");
}

void TBRNExprValidator::validateLike(TBRNExprToken* Node) {
  ValidateNode(argumentOrNil(Node, 0));
  ValidateNode(argumentOrNil(Node, 1));
  TBRNExprToken* value = argumentOrNil(Node, 0);
  TBRNExprToken* pattern = argumentOrNil(Node, 1);
  if (!value || !pattern) throw std::invalid_argument("LIKE without two operands");
  RejectRowValue(value);
  RejectArrayReference(value);
  RejectRowValue(pattern);
  RejectArrayReference(pattern);
  TBRNExprToken* escape = argumentOrNil(Node, 2);
  if (escape) {
    ValidateNode(escape);
    escape = argumentOrNil(Node, 2);
    RejectArrayReference(escape);
  }
  // Type inference works three ways. A parameter pattern takes the value's type. A parameter
  // value, when the pattern is not one, becomes Char with size 0. Two parameters leave nothing to
  // infer from, which is an error.
  if (isDynamicParam(pattern) && !isDynamicParam(value)) {
    if (pattern->Link) {
      pattern->Link->AssignDataType(value);
      CopyLinkType(pattern);
    }
  } else if (isDynamicParam(value)) {
    if (isDynamicParam(pattern)) RaiseInvalid(value, "dynamic parameter type cannot be inferred");
    if (value->Link) {
      value->Link->SetDataType(dtChar);
      value->Link->SetSize(0);
      CopyLinkType(value);
    }
  }
  CheckCharacter(value);
  CheckCharacter(pattern);
  if (escape) {
    // The escape must be a character constant, and a text of two or more characters is rejected.
    CheckKind(escape, {tkConstant});
    CheckCharacter(escape);
    if (escape->Text.size() > 1) RaiseInvalid(escape, "only a single character allowed");
  }
  Node->SetDataType(dtBoolean);
}

void TBRNExprValidator::validateRangeOrList(TBRNExprToken* Node) {
  // Every argument is validated first; argument 0 is the tested value and the rest are compared
  // with it.
  const int32_t count = Node->ArgumentCount();
  for (int32_t i = 0; i < count; ++i) {
    ValidateNode(Node->Argument(i));
    RejectArrayReference(Node->Argument(i));
  }
  TBRNExprToken* tested = argumentOrNil(Node, 0);
  if (!tested) throw std::invalid_argument("predicate without tested value");
  typeComparedValues(tested, Node->Arguments().subspan(1));
  Node->SetDataType(dtBoolean);
}

void TBRNExprValidator::typeComparedValues(TBRNExprToken* Tested,
                                           std::span<TBRNExprToken* const> Values) {
  // Null entries and opDefault entries are neither a model nor compared.
  const auto compared = [](const TBRNExprToken* Value) {
    return Value && Value->Operation != opDefault;
  };
  // The model is the tested value unless that is a dynamic parameter, else the first compared
  // value that is not one. For ? IN (?, 5) the model is 5. Both parameters take its type before
  // each value is checked against the tested one as for equality.
  TBRNExprToken* model = isDynamicParam(Tested) ? nullptr : Tested;
  for (TBRNExprToken* value : Values)
    if (!model && compared(value) && !isDynamicParam(value)) model = value;
  // With only parameters there is no type to infer.
  if (!model) RaiseInvalid(Tested, "dynamic parameter type cannot be inferred");
  const auto takeModelType = [&](TBRNExprToken* Param) {
    if (!isDynamicParam(Param) || !Param->Link) return;
    Param->Link->AssignDataType(model);
    CopyLinkType(Param);
  };
  takeModelType(Tested);
  for (TBRNExprToken* value : Values) {
    if (!compared(value)) continue;
    takeModelType(value);
    CheckOperandTypes(opEqual, dtNull, Tested, value, 0);
  }
}

bool TBRNExprValidator::IsScalarSubquery(const TBRNExprToken* Node) const {
  // A subquery is scalar only when it has no set operation and sits under a parent other than
  // EXISTS, IN, NOT IN or a derived table. That parent must also have a grandparent other than
  // CREATE or INSERT.
  const TBRNExprToken* setOperation = argumentOrNil(Node, qpSetOperation);
  if (setOperation && setOperation->Operation != opNone) return false;
  const TBRNExprToken* parent = Node->Parent;
  if (!parent) return false;
  switch (parent->Operation) {
    case opExists:
    case opIn:
    case opNotIn:
    case opDerivedTable:
      return false;
    default:
      break;
  }
  const TBRNExprToken* grandParent = parent->Parent;
  return grandParent && grandParent->Operation != opCreate && grandParent->Operation != opInsert;
}

void TBRNExprValidator::MakeTruthComparison(TBRNExprToken* Node) {
  // Only data type codes from dtBoolean through dtBigInt, in the enumeration's order, are turned
  // into comparisons.
  if (Node->DataType < dtBoolean || Node->DataType > dtBigInt) return;
  if (const TBRNExprToken* parent = Node->Parent) {
    // A row value member is left as it is, and so is a node whose parent's operation is other than
    // none, AND, NOT or OR. A node without a parent is converted.
    if (parent->Kind == tkRowValue) return;
    if (parent->Operation != opNone && parent->Operation != opAnd && parent->Operation != opNot &&
        parent->Operation != opOr)
      return;
  }
  // The node object stays where it is (its parent's slot and every pointer
  // to it remain valid); a new node takes over what it was.
  TBRNExprToken* operand = Node->Create();
  operand->Assign(Node, true);
  // The node is then cleared of what the operand took over, so that only the comparison remains.
  // For example, a filter column Active becomes Active = TRUE, with the old node's data now in the
  // left operand.
  Node->SetArgumentCount(0);
  Node->Kind = tkOperator;
  Node->Operation = opEqual;
  Node->SetDataType(dtBoolean);
  Node->Collation = 0;
  Node->Text.clear();
  Node->Name.clear();
  Node->SchemaName.clear();
  Node->SetDatabaseName(std::string());
  Node->Link = nullptr;
  Node->Index = -1;
  Node->Variant = 0;
  Node->SetLeft(operand);
  auto* truth = new TBRNExprToken;
  truth->Kind = tkConstant;
  truth->SetDataType(dtBoolean);
  truth->Text = "TRUE";
  // The TRUE constant takes the node's position.
  truth->CopyPosition(Node);
  Node->SetRight(truth);
}

// ---- Checks ----------------------------------------------------------------------

void TBRNExprValidator::CheckType(TBRNExprToken* Node, const TBRNTypeClass& Class) {
  // The error names every type of the class, as DescribeTypeSet builds it.
  if (!Class.Contains(Node->DataType, Node->SubType)) RaiseTypeExpected(Node, Class);
}

void TBRNExprValidator::CheckKind(TBRNExprToken* Node,
                                  std::initializer_list<TBRNExprTokenKind> Kinds) {
  // The error lists every allowed kind, as DescribeKinds names it.
  if (std::find(Kinds.begin(), Kinds.end(), Node->Kind) == Kinds.end())
    RaiseKindExpected(Node, Kinds);
}

void TBRNExprValidator::CheckArgumentKinds(TBRNExprToken* Node,
                                           std::initializer_list<TBRNExprTokenKind> Kinds) {
  // Null arguments are skipped.
  for (TBRNExprToken* argument : Node->Arguments())
    if (argument) CheckKind(argument, Kinds);
}

void TBRNExprValidator::RejectRowValue(TBRNExprToken* Node) {
  // Each Reject helper accepts a null node.
  if (Node && Node->Kind == tkRowValue) RaiseInvalid(Node, "row values not allowed");
}

void TBRNExprValidator::RejectArrayReference(TBRNExprToken* Node) {
  if (Node && Node->Kind == tkArrayReference) RaiseInvalid(Node, "array references not allowed");
}

void TBRNExprValidator::RejectNullSelectExpression(TBRNExprToken* Node) {
  if (Node && Node->IsNullConstant())
    RaiseInvalid(Node, "a constant NULL value is not allowed as a SELECT expression");
}

bool TBRNExprValidator::IsRowValue(const TBRNExprToken* Node) const {
  if (!Node) return false;
  if (Node->Kind == tkRowValue) return true;
  // A query counts as a row value only when its select list has more than one visible item.
  return Node->Kind == tkQuery && RowValueDegree(Node) > 1;
}

TBRNExprToken* TBRNExprValidator::RowValueMembers(TBRNExprToken* Node) const {
  if (!Node) return nullptr;
  if (Node->Kind == tkRowValue) return Node;
  // For a query the members are its select list, hidden items included; other kinds give null.
  if (Node->Kind == tkQuery) return argumentOrNil(Node, qpSelectList);
  return nullptr;
}

int32_t TBRNExprValidator::RowValueDegree(const TBRNExprToken* Node) const {
  // Node must not be null. A non-query counts its arguments. For a query, items marked Hidden are
  // left out: three items with one hidden give 2, and no select list gives 0.
  if (Node->Kind != tkQuery) return Node->ArgumentCount();
  const TBRNExprToken* list = argumentOrNil(Node, qpSelectList);
  if (!list) return 0;
  int32_t count = 0;
  for (const TBRNExprToken* item : list->Arguments())
    if (item && !item->Hidden) ++count;
  return count;
}

void TBRNExprValidator::CopyLinkType(TBRNExprToken* Node) {
  // Without a link the type is left as it is.
  if (Node->Link) Node->AssignDataType(Node->Link);
}

// ---- Errors ----------------------------------------------------------------------

std::string TBRNExprValidator::NodeText(const TBRNExprToken* Node) const {
  std::string text;
  // The node's text comes from the owner; without an owner or a node it is empty.
  if (Owner && Node) Owner->BuildText(Node, false, text, false, false);
  return text;
}

void TBRNExprValidator::RaiseInvalid(const TBRNExprToken* Node, std::string_view Message) {
  // The position is that of the leftmost operand, so an error on a + b points at a; without a
  // node, line and column are 0.
  const TBRNExprToken* at = Node ? LeftmostOperand(Node) : nullptr;
  Owner->ReportError(FormatText("Invalid expression %s found, %s", {NodeText(Node), Message}),
                     at ? at->Line : 0, at ? at->Column : 0);
  throw std::logic_error("ReportError returned");
}

void TBRNExprValidator::RaiseExpected(TBRNExprToken* Node, std::string_view Noun) {
  const TBRNExprToken* at = Node ? LeftmostOperand(Node) : nullptr;
  // The message reads as in Expected Integer or BigInt expression but instead found, followed by
  // the node's text.
  Owner->ReportError(FormatText("Expected %s but instead found %s", {Noun, NodeText(Node)}),
                     at ? at->Line : 0, at ? at->Column : 0);
  // An override must raise; should one return, the run still ends here.
  throw std::logic_error("ReportError returned");
}

void TBRNExprValidator::RaiseTypeExpected(TBRNExprToken* Node, const TBRNTypeClass& Class) {
  RaiseExpected(Node, DescribeTypeSet(Class));
}

void TBRNExprValidator::RaiseKindExpected(TBRNExprToken* Node,
                                          std::initializer_list<TBRNExprTokenKind> Kinds) {
  RaiseExpected(Node, DescribeKinds(Kinds));
}

std::string TBRNExprValidator::DescribeTypeSet(const TBRNTypeClass& Class) {
  std::vector<std::string> names;
  // Names follow the fixed order below, not the class's. A subtype name is asked only when its
  // base type is in the class, and interval qualifiers are named from their tables.
  const auto add = [&](bool Condition, const char* Name) {
    if (Condition) names.emplace_back(Name);
  };
  add(Class.HasType(dtNull), "NULL");
  if (Class.HasType(dtChar)) {
    add(Class.HasSubType(stFixed), "Char");
    add(Class.HasSubType(stGuid), "GUID");
    add(Class.HasSubType(stDefault), "VarChar");
  }
  if (Class.HasType(dtBytes)) {
    add(Class.HasSubType(stFixed), "Byte");
    add(Class.HasSubType(stGuid), "GUID");
    add(Class.HasSubType(stDefault), "VarByte");
  }
  if (Class.HasType(dtLob)) {
    add(Class.HasSubType(stClob), "CLOB");
    add(Class.HasSubType(stDefault), "BLOB");
  }
  add(Class.HasType(dtBoolean), "Boolean");
  add(Class.HasType(dtSmallInt), "SmallInt");
  add(Class.HasType(dtInteger), "Integer");
  add(Class.HasType(dtBigInt), "BigInt");
  add(Class.HasType(dtFloat), "Float");
  add(Class.HasType(dtDecimal), "Decimal");
  add(Class.HasType(dtDate), "Date");
  add(Class.HasType(dtTime), "Time");
  add(Class.HasType(dtTimestamp), "Timestamp");
  if (Class.HasType(dtYearMonthInterval))
    for (const TBRNQualifierName& q : YearMonthQualifierNames)
      add(Class.HasSubType(q.Qualifier), q.Name);
  if (Class.HasType(dtDayTimeInterval))
    for (const TBRNQualifierName& q : DayTimeQualifierNames)
      add(Class.HasSubType(q.Qualifier), q.Name);
  return joinExpectedNames(names);
}

std::string TBRNExprValidator::DescribeKinds(std::initializer_list<TBRNExprTokenKind> Kinds) {
  // Named kinds in the order of their codes.
  static constexpr struct {
    TBRNExprTokenKind Kind;
    const char* Name;
  } kNames[] = {
      {tkArrayReference, "array variable name"},
      {tkArrayElement, "array variable element name"},
      {tkOperator, "binary operator"},
      {tkColumnReference, "column name"},
      {tkConstant, "constant value"},
      {tkCursorReference, "cursor name"},
      {tkPredicate, "extended binary operator"},
      {tkFunction, "function name"},
      {tkOuterColumnReference, "column name"},
      {tkRoutineParamReference, "parameter name"},
      {tkQuery, "query"},
      {tkRowColumnReference, "column name"},
      {tkRowValue, "row value"},
      {tkStatementReference, "statement name"},
      {tkTableReference, "table name"},
      {tkUnaryOperator, "unary operator"},
      {tkVariableReference, "variable name"},
  };
  std::vector<std::string> names;
  // Names follow kNames, not the order of Kinds, and a kind missing from kNames adds no name. For
  // tkConstant and tkColumnReference the result is column name or constant value expression.
  for (const auto& entry : kNames)
    if (std::find(Kinds.begin(), Kinds.end(), entry.Kind) != Kinds.end())
      names.emplace_back(entry.Name);
  return joinExpectedNames(names);
}

// ---- Owner forwards ------------------------------------------------------------

void TBRNExprValidator::OpenQualifiedDatabase(TBRNExprToken* Node) {
  // The forwards below pass each call to the owner unchanged.
  Owner->OpenQualifiedDatabase(Node);
}
void TBRNExprValidator::CloseQualifiedDatabase(TBRNExprToken* Node) {
  Owner->CloseQualifiedDatabase(Node);
}
TBRNExprToken* TBRNExprValidator::GetFunctionParam(std::string_view FunctionName, int32_t Index) {
  return Owner->GetFunctionParam(FunctionName, Index);
}
TBRNExprToken* TBRNExprValidator::GetProcedureParam(std::string_view ProcedureName, int32_t Index) {
  return Owner->GetProcedureParam(ProcedureName, Index);
}
bool TBRNExprValidator::TableHasColumn(const TBRNExprToken* TableNode,
                                       const TBRNExprToken* ColumnNode) {
  return Owner->TableHasColumn(TableNode, ColumnNode);
}
void TBRNExprValidator::BeginUseDatabase(TBRNExprToken* UseNode) {
  Owner->BeginUseDatabase(UseNode);
}
void TBRNExprValidator::EndUseDatabase(TBRNExprToken* UseNode) {
  Owner->EndUseDatabase(UseNode);
}
void TBRNExprValidator::ExpandWildcard(TBRNExprToken* Query, TBRNExprToken* TableReference,
                                       int32_t& Position, TBRNExprToken* Wildcard) {
  Owner->ExpandWildcard(Query, TableReference, Position, Wildcard);
}
void TBRNExprValidator::AddTableColumns(TBRNExprToken* TableReference, TBRNExprToken* ListNode) {
  Owner->AddTableColumns(TableReference, ListNode);
}
std::string TBRNExprValidator::GetContextSchemaName(const TBRNExprToken* Node) {
  std::string name;
  // The owner fills a string that starts empty.
  Owner->GetContextSchemaName(Node, name);
  return name;
}
std::string TBRNExprValidator::GetContextTableName(const TBRNExprToken* Node) {
  std::string name;
  Owner->GetContextTableName(Node, name);
  return name;
}
void TBRNExprValidator::AddTableDependency(TBRNExprToken* Node) {
  Owner->AddTableDependency(Node);
}
void TBRNExprValidator::AddColumnDependency(TBRNExprToken* Node) {
  Owner->AddColumnDependency(Node);
}
void TBRNExprValidator::AddFunctionDependency(TBRNExprToken* Node) {
  Owner->AddFunctionDependency(Node);
}
void TBRNExprValidator::AddProcedureDependency(TBRNExprToken* Node) {
  Owner->AddProcedureDependency(Node);
}

// ---- Release pass ----------------------------------------------------------------

void TBRNExprValidator::ReleaseNode(TBRNExprToken* Node) {
  if (!Node) return;
  // A leaf (a column, a constant: most select items) holds nothing to
  // release, and needs no list of pending nodes.
  switch (Node->Kind) {
    case tkOperator:
    case tkUnaryOperator:
    case tkPredicate:
    case tkRowValue:
    case tkFunction:
      break;
    case tkQuery:
      return ReleaseQuery(Node);
    default:
      return;
  }
  // Iterative: operator chains have no depth limit. A user function call's
  // database is closed after its arguments were released.
  struct Pending {
    TBRNExprToken* Node;
    bool Close;
  };
  std::vector<Pending> stack;
  // One allocation for the conditions of ordinary depth.
  stack.reserve(8);
  stack.push_back({Node, false});
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    TBRNExprToken* node = pending.Node;
    if (pending.Close) {
      CloseQualifiedDatabase(node);
      continue;
    }
    // Arguments are pushed in reverse so the first is popped, and released, first.
    const auto pushArguments = [&] {
      const auto arguments = node->Arguments();
      for (auto it = arguments.rbegin(); it != arguments.rend(); ++it)
        if (*it) stack.push_back({*it, false});
    };
    switch (node->Kind) {
      case tkOperator:
        // Right is pushed before left, so the left operand is released first.
        if (node->Right()) stack.push_back({node->Right(), false});
        if (node->Left()) stack.push_back({node->Left(), false});
        break;
      case tkUnaryOperator:
        if (node->Left()) stack.push_back({node->Left(), false});
        break;
      case tkPredicate:
      case tkRowValue:
        pushArguments();
        break;
      case tkFunction:
        // The close entry is pushed before the arguments, so it is popped after all of them. For
        // user functions f(a, g(b)) the order is a, g, b, close g, close f.
        if (node->Operation == opUserFunction) stack.push_back({node, true});
        pushArguments();
        break;
      case tkQuery:
        // A query nested in the condition is released through ReleaseQuery.
        ReleaseQuery(node);
        break;
      default:
        break;
    }
  }
}

}  // namespace brn
