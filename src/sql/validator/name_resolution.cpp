// Name resolution: variables, routine parameters, dynamic parameters,
// cursors, statements, labels, catalog objects and column references. Names
// compare ignoring case. Catalog objects are bound by the owner.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/collation.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "sql/tree/compiled_expr.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "sql/tree/query_layout.h"
#include "sql/validator/expr_validator.h"
#include "sql/validator/validation_helpers.h"

namespace brn {

namespace {

using validation::argumentOrNil;

bool sameName(std::string_view A, std::string_view B) {
  return TextEqualsIgnoreCase(A, B);
}

// A block of more declarations than this is indexed by name on its first
// lookup; a smaller one is walked.
constexpr size_t kIndexedDeclarations = 16;

// A declared name as sameName compares it: case and trailing blanks ignored.
std::string declaredKey(std::string_view Name) {
  return UpperCaseBinary(Name.substr(0, size_t(TrimmedLength(Name))));
}

// The names one declaration declares, in order: argument 0 of a declaration
// lists them; a cursor declared FOR a statement name declares that name too
// (after the cursor's own).
template <typename Visit>
void forEachDeclaredName(TBRNExprToken* Declaration, Visit visit) {
  const TBRNExprToken* names = argumentOrNil(Declaration, 0);
  if (!names) return;
  for (TBRNExprToken* name : names->Arguments())
    if (name) visit(name, false);
  TBRNExprToken* first = argumentOrNil(names, 0);
  if (first && first->Kind == tkCursorDeclaration)
    if (TBRNExprToken* statement = argumentOrNil(first, 1)) visit(statement, true);
}

// Whether Name is the first name of its declaration's list.
bool isFirstName(const TBRNExprValidator::TDeclaredName& Entry) {
  return argumentOrNil(argumentOrNil(Entry.Declaration, 0), 0) == Entry.Name;
}

bool isSetOperand(const TBRNExprToken* Query) {
  const TBRNExprToken* setOperation = argumentOrNil(Query, qpSetOperation);
  return setOperation && setOperation->Operation != opNone;
}

// The name a FROM item is referred to by: its correlation name, else its
// table name.
const std::string& effectiveName(const TBRNExprToken* Item) {
  return Item->GetAlias().empty() ? Item->Name : Item->GetAlias();
}

}  // namespace

const std::vector<TBRNExprValidator::TDeclaredName>& TBRNExprValidator::DeclaredNamesOf(
    const TBRNExprToken* Block, std::string_view Name) {
  declaredFound_.clear();
  const TBRNExprToken* declarations = argumentOrNil(Block, 0);
  if (!declarations) return declaredFound_;
  if (size_t(declarations->ArgumentCount()) <= kIndexedDeclarations) {
    for (TBRNExprToken* declaration : declarations->Arguments()) {
      if (!declaration) continue;
      forEachDeclaredName(declaration, [&](TBRNExprToken* name, bool cursorStatement) {
        ++DeclarationNameProbes;
        if (sameName(name->Name, Name)) declaredFound_.push_back({declaration, name, cursorStatement});
      });
    }
    return declaredFound_;
  }
  const auto emplaced = declaredIndex_.try_emplace(Block);
  auto& names = emplaced.first->second;
  if (emplaced.second) {
    for (TBRNExprToken* declaration : declarations->Arguments()) {
      if (!declaration) continue;
      forEachDeclaredName(declaration, [&](TBRNExprToken* name, bool cursorStatement) {
        ++DeclarationNameProbes;
        names[declaredKey(name->Name)].push_back({declaration, name, cursorStatement});
      });
    }
  }
  ++DeclarationNameProbes;
  const auto found = names.find(declaredKey(Name));
  if (found != names.end()) declaredFound_ = found->second;
  return declaredFound_;
}

void TBRNExprValidator::ResolveVariable(TBRNExprToken* Node, bool Required) {
  const bool indexed = argumentOrNil(Node, 0) != nullptr;
  for (TBRNExprToken* block = EnclosingBlock(Node); block; block = EnclosingBlock(block)) {
    for (const TDeclaredName& entry : DeclaredNamesOf(block, Node->Name)) {
      if (entry.CursorStatement) continue;
      TBRNExprToken* name = entry.Name;
      if (name->Kind == tkArrayVariable) {
        Node->Kind = indexed ? tkArrayElement : tkArrayReference;
        Node->Link = name;
        return;
      }
      // A plain variable cannot be indexed: the search goes on for an array
      // of the same name further out.
      if (name->Kind == tkVariable && !indexed) {
        Node->Kind = tkVariableReference;
        Node->Link = name;
        return;
      }
    }
  }
  if (Required) RaiseInvalid(Node, "the referenced variable does not exist");
}

void TBRNExprValidator::ResolveRoutineParam(TBRNExprToken* Node, bool Required) {
  if (const TBRNExprToken* params = argumentOrNil(EnclosingRoutine(Node), 0)) {
    for (TBRNExprToken* param : params->Arguments()) {
      if (param && sameName(param->Name, Node->Name)) {
        Node->Link = param;
        return;
      }
    }
  }
  if (Required) RaiseInvalid(Node, "the referenced parameter does not exist");
}

void TBRNExprValidator::ResolveCursor(TBRNExprToken* Node) {
  for (TBRNExprToken* block = EnclosingBlock(Node); block; block = EnclosingBlock(block)) {
    for (const TDeclaredName& entry : DeclaredNamesOf(block, Node->Name)) {
      if (entry.CursorStatement || entry.Name->Kind != tkCursorDeclaration || !isFirstName(entry))
        continue;
      Node->Link = entry.Name;
      return;
    }
  }
  RaiseInvalid(Node, "the referenced cursor does not exist");
}

void TBRNExprValidator::ResolveStatement(TBRNExprToken* Node) {
  for (TBRNExprToken* block = EnclosingBlock(Node); block; block = EnclosingBlock(block)) {
    for (const TDeclaredName& entry : DeclaredNamesOf(block, Node->Name)) {
      // A cursor declared FOR a statement name declares that name too; its
      // declaration declares no other statement.
      const TBRNExprToken* first = argumentOrNil(argumentOrNil(entry.Declaration, 0), 0);
      const bool cursor = first && first->Kind == tkCursorDeclaration;
      if (cursor ? !entry.CursorStatement : entry.Name->Kind != tkStatementName) continue;
      Node->Link = entry.Name;
      return;
    }
  }
  RaiseInvalid(Node, "the referenced statement does not exist");
}

void TBRNExprValidator::ResolveLabel(TBRNExprToken* Node) {
  const std::string& label = Node->Name;
  const TBRNExprOperation operation = Node->Operation;
  for (TBRNExprToken* block = EnclosingBlock(Node); block;) {
    TBRNExprToken* outer = EnclosingBlock(block);
    if (operation == opRetry) {
      // RETRY starts the routine over: it binds to the outermost block.
      if (!outer) {
        Node->Link = block;
        return;
      }
      block = outer;
      continue;
    }
    if (block->Operation == opBeginBlock && (label.empty() || sameName(label, block->Name))) {
      if (operation == opLeave) {
        Node->Link = block;
        return;
      }
      RaiseInvalid(Node, "ITERATE not allowed in non-looping statement block");
    }
    TBRNExprToken* parent = block->Parent;
    if (parent &&
        (parent->Operation == opLoop || parent->Operation == opRepeatStatement ||
         parent->Operation == opWhile) &&
        (label.empty() || sameName(label, parent->Name))) {
      Node->Link = parent;
      return;
    }
    block = outer;
  }
  RaiseInvalid(Node, label.empty() ? "ITERATE or LEAVE not allowed outside of block"
                                   : "the referenced label does not exist");
}

void TBRNExprValidator::ResolveDynamicParam(TBRNExprToken* Node) {
  TBRNExprToken* query = EnclosingTopQuery(Node);
  TBRNExprToken* list = argumentOrNil(query, qpParameters);
  if (!list) RaiseInvalid(Node, "the referenced dynamic parameter does not exist");
  if (list->Index < 0) list->Index = 0;
  if (list->Index > list->ArgumentCount()) list->Index = list->ArgumentCount();
  auto* param = new TBRNExprToken;
  param->Kind = tkDynamicParam;
  param->Operation = ParamDirection;
  param->Name = "Parameter" + IntegerToString(NextParamNumber);
  param->Index = list->Index;
  param->CopyPosition(Node);
  list->InsertArgument(list->Index, param);
  ++list->Index;
  Node->Link = param;
  ++NextParamNumber;
}

void TBRNExprValidator::ResolveObjectName(TBRNExprToken* Node, TBRNExprTokenKind Kind) {
  if (Node->Kind != tkColumnReference || Node->Link || !Node->SchemaName.empty()) {
    CheckKind(Node, {Kind});
  } else if (!GetContextSchemaName(Node).empty() || !GetContextTableName(Node).empty()) {
    CheckKind(Node, {Kind});
  } else {
    // An unqualified name with nothing to bind to: inside a query it was
    // meant as a column, elsewhere as a variable.
    Node->Kind = tkNone;
    if (EnclosingQuery(Node)) RaiseKindExpected(Node, {Kind});
    RaiseKindExpected(Node, {tkArrayReference, tkArrayElement, tkVariableReference});
  }
  Owner->ResolveToken(Node, Kind);
}

void TBRNExprValidator::ResolveCollations(TBRNExprToken* Node) {
  for (TBRNExprToken* argument : Node->Arguments())
    if (argument && argument->Operation == opCollate)
      if (TBRNExprToken* name = argumentOrNil(argument, 0))
        ResolveObjectName(name, tkCollationName);
}

void TBRNExprValidator::ResolveRowIdentifier(TBRNExprToken* Node) {
  Owner->ResolveRowIdentifier(Node);
  if (Node->Kind == tkRowColumnReference && !Node->Link)
    RaiseInvalid(Node, "the column reference must be prefaced with a row identifier");
}

void TBRNExprValidator::ResolveColumnReference(TBRNExprToken* Node) {
  TBRNExprToken* query = EnclosingQuery(Node);
  const bool qualified = !Node->SchemaName.empty();
  // Pass 1 takes a qualifier as a correlation name (effective name of a FROM
  // item), from the node's query outward; pass 2 as a table name.
  int pass = 1;
  while (query && !Node->Link) {
    if (const TBRNExprToken* from = argumentOrNil(query, qpFrom)) {
      for (TBRNExprToken* item : from->Arguments()) {
        if (!item) continue;
        const bool match = !qualified  ? TableHasColumn(item, Node)
                           : pass == 1 ? sameName(effectiveName(item), Node->SchemaName)
                                       : sameName(item->Name, Node->SchemaName);
        if (!match) continue;
        // A bare name that two tables of one FROM clause both have could
        // mean either: refused rather than bound to the first.
        if (Node->Link) RaiseInvalid(Node, "the referenced column is ambiguous");
        Node->Link = item;
        if (qualified) break;
      }
    }
    if (Node->Link) break;
    const TBRNExprToken* parent = query->Parent;
    const bool mayLeave = parent && parent->Operation != opDerivedTable &&
                          (!parent->Parent || parent->Parent->Operation != opCreate) &&
                          !isSetOperand(query);
    TBRNExprToken* outer = mayLeave ? EnclosingQuery(query) : nullptr;
    if (outer) {
      query->Operation = opCorrelated;
      query = outer;
    } else if (pass == 1 && qualified) {
      // An unqualified name would find nothing new in a second pass.
      pass = 2;
      query = EnclosingQuery(Node);
    } else {
      break;
    }
  }
  if (qualified && !Node->Link) RaiseKindExpected(Node, {tkColumnReference});
}

}  // namespace brn
