// Name resolution: columns of queries and of a context table, qualified
// names, dynamic parameters, and the names of procedural code (variables,
// routine parameters, cursors, statements, labels) in hand-built blocks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/text/exception.h"
#include "sql/parser/parse_flags.h"
#include "sql/tree/query_layout.h"
#include "sql/validator/query_fixture.h"
#include "sql/validator/validator_fixture.h"

namespace brn::testing {
namespace {

using ::testing::HasSubstr;

// Options for full query text: the query flags and an empty context table, so a bare column can
// bind only to a FROM item. When validation fails, the run's Result holds the error text that
// callers compare.
RunOptions queryOptions() {
  RunOptions options;
  options.Flags = kQueryFlags;
  options.ContextTable = "";
  options.Print = false;
  return options;
}

// Pre-order walk: the node, then Left, then Right, then each argument in order. Null children are
// skipped, so the empty index and COLLATE slots that references carry are harmless. The expected
// strings below depend on this visiting order.
void forEachNode(const TBRNExprToken* node, const std::function<void(const TBRNExprToken*)>& f) {
  if (!node) return;
  f(node);
  forEachNode(node->Left(), f);
  forEachNode(node->Right(), f);
  for (const TBRNExprToken* argument : node->Arguments()) forEachNode(argument, f);
}

// "name->binding" for every column reference in walk order; the binding is
// the FROM item's correlation name (and "=table" when it has one).
std::string Bindings(std::string_view text) {
  ValidationRun run(text, queryOptions());
  // With no tree the error text stands in for the picture, so one string comparison covers both
  // outcomes.
  if (!run.Owner.Root) return run.Result;
  std::string out;
  forEachNode(run.Owner.Root, [&](const TBRNExprToken* n) {
    if (n->Kind != tkColumnReference) return;
    if (!out.empty()) out += " ";
    // The qualifier the query wrote is kept in SchemaName and shown before the name, e.g. "O.ID".
    out += n->SchemaName.empty() ? n->Name : n->SchemaName + "." + n->Name;
    out += "->";
    // An unbound reference shows "nil" and no type, so a lost binding is visible in the text.
    if (!n->Link) {
      out += "nil";
    } else {
      // A FROM item with a correlation name prints as "Alias=Table", e.g. "O=Orders"; without one
      // only the table name is shown.
      out +=
          n->Link->GetAlias().empty() ? n->Link->Name : n->Link->GetAlias() + "=" + n->Link->Name;
      out += ":" + DataTypeName(n->DataType, n->SubType);
    }
  });
  return out;
}

TEST(NameResolution, ColumnsBindToFromItems) {
  struct Case {
    const char* Text;
    const char* Expected;
  };
  // Each expected string lists every column reference in walk order. In the fifth case the
  // qualifier Orders matches the correlation name given to Customers, so it binds there rather
  // than to the table Orders, which is named O.
  const Case cases[] = {
      {"SELECT ID, Amount FROM Orders WHERE CustomerID = 5",
       "ID->Orders:Integer Amount->Orders:Decimal CustomerID->Orders:Integer"},
      {"SELECT O.ID, C.Name FROM Orders O, Customers C WHERE C.ID = O.CustomerID",
       "O.ID->O=Orders:Integer C.Name->C=Customers:VarChar C.ID->C=Customers:Integer "
       "O.CustomerID->O=Orders:Integer"},
      // An unqualified name present in two FROM items is ambiguous.
      {"SELECT City, ID FROM Orders, Customers",
       "error 1:14 Invalid expression ID found, the referenced column is ambiguous"},
      // A qualifier is a correlation name first, a table name only then.
      {"SELECT Customers.City FROM Customers C", "Customers.City->C=Customers:VarChar"},
      {"SELECT Orders.City FROM Customers Orders, Orders O",
       "Orders.City->Orders=Customers:VarChar"},
      // A subquery sees the columns of the query around it.
      {"SELECT ID FROM Customers WHERE ID IN (SELECT CustomerID FROM Orders WHERE City = 'x')",
       "ID->Customers:Integer ID->Customers:Integer CustomerID->Orders:Integer "
       "City->Customers:VarChar"},
      {"SELECT 1 FROM Customers C WHERE C.ID IN (SELECT C.ID FROM Orders)",
       "C.ID->C=Customers:Integer C.ID->C=Customers:Integer"},
  };
  // Streaming the text names the failing case among the several that share this loop.
  for (const Case& c : cases) EXPECT_EQ(Bindings(c.Text), c.Expected) << c.Text;
}

TEST(NameResolution, SubqueriesAreMarkedCorrelatedOnlyWhenTheyLookOutward) {
  // Answers the operation of the last non-root query node the walk meets, or opNone when there is
  // no subquery.
  const auto subqueryOperation = [](std::string_view text) {
    ValidationRun run(text, queryOptions());
    TBRNExprOperation operation = opNone;
    forEachNode(run.Owner.Root, [&](const TBRNExprToken* n) {
      if (n->Kind == tkQuery && n != run.Owner.Root) operation = n->Operation;
    });
    return operation;
  };
  // City exists only in Customers, so the inner WHERE reaches the outer query and the subquery
  // becomes opCorrelated. In the second call ID exists in Orders and binds there, so it stays
  // opSubquery.
  EXPECT_EQ(subqueryOperation("SELECT ID FROM Customers WHERE ID IN (SELECT CustomerID FROM "
                              "Orders WHERE City = 'x')"),
            opCorrelated);
  EXPECT_EQ(
      subqueryOperation(
          "SELECT ID FROM Customers WHERE ID IN (SELECT CustomerID FROM Orders WHERE ID = 1)"),
      opSubquery);
}

TEST(NameResolution, ScalarSubqueryStandingAloneInWhereIsComparedWithTrue) {
  ValidationRun run("SELECT ID FROM Customers WHERE (SELECT CustomerID FROM Orders) AND ID > 1",
                    queryOptions());
  ASSERT_NE(run.Owner.Root, nullptr) << run.Result;
  // The condition concerns Customers alone: it moved to its own conditions.
  const TBRNExprToken* conditions = run.Owner.Root->Argument(qpFrom)->Argument(0)->Argument(1);
  // The whole AND stays one condition: its left side is the rewritten subquery and its right side
  // is the comparison.
  ASSERT_EQ(conditions->ArgumentCount(), 1);
  const TBRNExprToken* condition = conditions->Argument(0);
  ASSERT_EQ(condition->Kind, tkOperator);
  // The bare subquery was wrapped as "subquery = TRUE", a Boolean equality.
  const TBRNExprToken* truth = condition->Left();
  EXPECT_EQ(truth->Operation, opEqual);
  EXPECT_EQ(truth->DataType, dtBoolean);
  ASSERT_EQ(truth->Left()->Kind, tkQuery);
  EXPECT_EQ(truth->Left()->Operation, opSubquery);
  // The subquery's Parent was moved to the new equality node, so walking upward from the subquery
  // reaches the comparison.
  EXPECT_EQ(truth->Left()->Parent, truth);
  EXPECT_EQ(truth->Right()->Text, "TRUE");
  // The rest of the outer condition is validated as before.
  EXPECT_EQ(condition->Right()->Operation, opGreater);
}

TEST(NameResolution, UnresolvedNamesAndTheirErrors) {
  // Columns are one-based: "SELECT " has 7 characters, so X starts at column 8. The unknown
  // qualifier X is reported rather than a missing column.
  EXPECT_EQ(Bindings("SELECT X.ID FROM Customers C"),
            "error 1:8 Expected column name expression but instead found X.ID");
  // "SELECT ID FROM Customers WHERE " is 31 characters long, so Nope starts at 1:32.
  EXPECT_EQ(Bindings("SELECT ID FROM Customers WHERE Nope.ID = 1"),
            "error 1:32 Expected column name expression but instead found Nope.ID");
  // The owner reports an unknown column of the context table.
  EXPECT_EQ(Bindings("SELECT Nope FROM Customers"), "error 1:8 column Nope does not exist");

  // Outside a query and without a context table a bare name can only have
  // meant a variable.
  RunOptions bare;
  // Default flags and no context table, so no query or table scope exists for Amount.
  bare.ContextTable = "";
  EXPECT_EQ(Validated("Amount + 1", bare),
            "error 1:1 Expected array variable name, array variable element name, or variable "
            "name expression but instead found Amount");
  RunOptions orders;
  orders.ContextTable = "Orders";
  // With Orders as the context table, bare names bind to its columns. The picture shows the type
  // of each operator's result, e.g. Integer for "Amount * 2" and Decimal around it.
  EXPECT_EQ(Validated("Amount * 2 > CustomerID", orders),
            "((Amount * 2:Integer):Decimal > CustomerID):Boolean");
  ValidationRun run("Amount * 2 > CustomerID", orders);
  // The owner records the context-table columns used, in the order they are referenced.
  EXPECT_THAT(run.Owner.ColumnDependencies, ::testing::ElementsAre("Amount", "CustomerID"));
}

// ---- Dynamic parameters ------------------------------------------------------

// The statement's parameter definitions: "Name:Type" in list order.
std::string ResolvedParameters(std::string_view text) {
  ValidationRun run(text, queryOptions());
  if (!run.Owner.Root) return run.Result;
  std::string out;
  // The root's qpParameters slot holds one definition per marker.
  for (const TBRNExprToken* p : run.Owner.Root->Argument(qpParameters)->Arguments()) {
    if (!out.empty()) out += " ";
    // A definition with no inferred type prints as "Null" rather than going through DataTypeName.
    out += p->Name + ":" +
           (p->DataType == dtNull ? std::string("Null") : DataTypeName(p->DataType, p->SubType));
    // Only a direction other than opParamIn is printed, as its numeric operation code.
    if (p->Operation != opParamIn) out += "(direction " + std::to_string(p->Operation) + ")";
  }
  return out;
}

TEST(NameResolution, DynamicParametersAreNumberedAndTyped) {
  struct Case {
    const char* Text;
    const char* Expected;
  };
  // Markers are numbered in text order even when nested: in the second case the subquery's marker
  // is Parameter1 and the outer one is Parameter2. Each type comes from the operand the marker
  // meets, e.g. NOT gives Boolean. When no operand has a type ("? = ?", BETWEEN or LIKE with only
  // markers, or "- ?"), validation fails at the first marker: 1:32, or 1:34 for "- ?", where the
  // message quotes the whole unary expression.
  const Case cases[] = {
      {"SELECT ID FROM Customers WHERE ID = ? AND Name = ?",
       "Parameter1:Integer Parameter2:VarChar"},
      {"SELECT ID FROM Customers WHERE ID IN (SELECT CustomerID FROM Orders WHERE Amount > ?) "
       "AND ? < ID",
       "Parameter1:Decimal Parameter2:Integer"},
      // A marker in a subquery belongs to the statement query.
      {"SELECT ID FROM Customers WHERE ID IN (SELECT CustomerID FROM Orders WHERE Amount > ?)",
       "Parameter1:Decimal"},
      {"SELECT ID FROM Customers WHERE ? LIKE 'a%' OR Name LIKE ?",
       "Parameter1:VarChar Parameter2:VarChar"},
      {"SELECT ID FROM Customers WHERE ? IN (1, ?) AND NOT ?",
       "Parameter1:Integer Parameter2:Integer Parameter3:Boolean"},
      {"SELECT ID FROM Customers WHERE ? = ?",
       "error 1:32 Invalid expression ? found, dynamic parameter type cannot be inferred"},
      {"SELECT ID FROM Customers WHERE ? BETWEEN ? AND ?",
       "error 1:32 Invalid expression ? found, dynamic parameter type cannot be inferred"},
      {"SELECT ID FROM Customers WHERE ? LIKE ?",
       "error 1:32 Invalid expression ? found, dynamic parameter type cannot be inferred"},
      {"SELECT ID FROM Customers WHERE - ? < 1",
       "error 1:34 Invalid expression - ? found, dynamic parameter type cannot be inferred"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvedParameters(c.Text), c.Expected) << c.Text;

  // The marker is linked to its definition and carries its type.
  ValidationRun run("SELECT ID FROM Customers WHERE Name = ?", queryOptions());
  ASSERT_NE(run.Owner.Root, nullptr) << run.Result;
  const TBRNExprToken* params = run.Owner.Root->Argument(qpParameters);
  EXPECT_EQ(params->Index, 1);
  const TBRNExprToken* marker = nullptr;
  forEachNode(run.Owner.Root, [&](const TBRNExprToken* n) {
    if (n->Kind == tkDynamicParamReference) marker = n;
  });
  ASSERT_NE(marker, nullptr);
  // The marker's Link points at its definition in the parameter list.
  EXPECT_EQ(marker->Link, params->Argument(0));
  // A VarChar column gives the marker the type code dtChar.
  EXPECT_EQ(marker->DataType, dtChar);
  // A definition of a varying type keeps size 0 (any length may be bound).
  EXPECT_EQ(marker->Size, 0);

  RunOptions bare;
  // Only dynamic parameters are enabled and there is no query, so no parameter list exists. The
  // marker at 1:5 then refers to nothing.
  bare.Flags = pcDynamicParams;
  EXPECT_EQ(
      Validated("i = ?", bare),
      "error 1:5 Invalid expression ? found, the referenced dynamic parameter does not exist");
}

// ---- Procedural names (hand-built blocks) --------------------------------------

TBRNExprToken* makeNode(TBRNExprTokenKind kind, TBRNExprOperation operation = opNone,
                        std::string name = "") {
  // Nodes are allocated here and become owned by whatever tree they are added to. Every node is
  // placed at 1:1, which is why procedural errors report "1:1".
  auto* node = new TBRNExprToken;
  node->Kind = kind;
  node->Operation = operation;
  node->Name = std::move(name);
  node->Line = 1;
  node->Column = 1;
  return node;
}

// A block with one declaration list; Declare adds a declaration of the
// given names, Statements is the statement list.
struct Block {
  TBRNExprToken* Node = nullptr;
  TBRNExprToken* Declarations = nullptr;
  TBRNExprToken* Statements = nullptr;

  Block() = default;
  // Argument 0 is the declaration list and argument 1 the statement list. The Labels test relies
  // on that order when it adds statements directly to the outer block.
  explicit Block(TBRNExprOperation operation, std::string label = "") {
    Node = makeNode(tkBlock, operation, std::move(label));
    Declarations = makeNode(tkBlockSection);
    Statements = makeNode(tkBlockSection);
    Node->AddArgument(Declarations);
    Node->AddArgument(Statements);
  }
  // Each call adds one DECLARE statement that wraps the names in a list. It returns the first
  // name, so names must not be empty.
  TBRNExprToken* Declare(std::initializer_list<TBRNExprToken*> names) {
    TBRNExprToken* declaration = makeNode(tkRoutineStatement, opDeclare);
    TBRNExprToken* list = makeNode(tkList);
    for (TBRNExprToken* name : names) list->AddArgument(name);
    declaration->AddArgument(list);
    Declarations->AddArgument(declaration);
    return *names.begin();
  }
  TBRNExprToken* Add(TBRNExprToken* statement) {
    Statements->AddArgument(statement);
    return statement;
  }
};

// A reference as the parser makes it: a column reference with an optional
// index list and no COLLATE.
TBRNExprToken* reference(const std::string& name, bool indexed = false) {
  // The resolver expects two argument slots, the index list and COLLATE. Both are always present,
  // and an absent part is a null argument.
  TBRNExprToken* node = makeNode(tkColumnReference, opNone, name);
  if (indexed) {
    TBRNExprToken* index = makeNode(tkList);
    // The index is the Integer constant 1, just enough to make the reference an array element.
    TBRNExprToken* one = makeNode(tkConstant);
    one->Text = "1";
    one->SetDataType(dtInteger);
    index->AddArgument(one);
    node->AddArgument(index);
  } else {
    node->AddArgument(nullptr);
  }
  node->AddArgument(nullptr);
  return node;
}

class ProceduralNames : public ::testing::Test {
 public:
  // PROCEDURE P (X Integer, Y VarChar)
  // outer: BEGIN DECLARE X ARRAY; DECLARE C1 CURSOR FOR S1; DECLARE S2 STATEMENT;
  //   loop1: WHILE ... DO  -- body block (no BEGIN): DECLARE X Boolean; <statements> END WHILE
  // END
  ProceduralNames() : validator(true) {
    // The root holds the parameter list as argument 0 and the outer block as argument 1.
    routine.Reset(makeNode(tkProcedureName, opNone, "P"));
    TBRNExprToken* params = makeNode(tkList);
    paramX = makeNode(tkRoutineParam, opParamIn, "X");
    paramX->SetDataType(dtInteger);
    paramY = makeNode(tkRoutineParam, opParamIn, "Y");
    paramY->SetDataType(dtChar);
    params->AddArgument(paramX);
    params->AddArgument(paramY);
    routine->AddArgument(params);
    Block outer(opBeginBlock, "outer");
    outerBlock = outer.Node;
    routine->AddArgument(outer.Node);
    // X is declared three times: as a parameter, as this BigInt array in the outer block, and as a
    // Boolean variable in the loop body. This lets the tests check which declaration wins.
    arrayX = outer.Declare({makeNode(tkArrayVariable, opNone, "X")});
    arrayX->SetDataType(dtBigInt);
    cursor = makeNode(tkCursorDeclaration, opNone, "C1");
    // The cursor's first argument is empty. Its second is the statement name S1, which a statement
    // reference can find through the cursor declaration.
    cursor->AddArgument(nullptr);
    cursorStatement = makeNode(tkStatementName, opNone, "S1");
    cursor->AddArgument(cursorStatement);
    outer.Declare({cursor});
    statementS2 = outer.Declare({makeNode(tkStatementName, opNone, "S2")});
    whileStatement = outer.Add(makeNode(tkRoutineStatement, opWhile, "loop1"));
    // The loop body is a block without BEGIN, placed as the WHILE statement's argument.
    Block body(opNone);
    whileStatement->AddArgument(body.Node);
    variableX = body.Declare({makeNode(tkVariable, opNone, "X")});
    variableX->SetDataType(dtBoolean);
    // Block holds only pointers, so this copy shares the body's nodes and lists.
    inner = body;
    owner.ContextTable = "";
    // The validator is bound to the owner before any ValidateNode or ResolveLabel call. The owner
    // has no context table, so bare names can resolve only to procedural declarations.
    validator.SetExpression(owner);
  }

  // Runs F and answers the error message ("" when none was raised).
  std::string ErrorOf(const std::function<void()>& f) {
    try {
      // Only EBRNException is caught; any other exception propagates out of the test.
      f();
    } catch (const EBRNException& error) {
      return DescribeError(error);
    }
    return "";
  }

  ValidatorOwner owner{TypesCatalog()};
  TBRNExprValidator validator;
  TreeHolder routine;
  TBRNExprToken *paramX, *paramY, *outerBlock, *arrayX, *cursor, *cursorStatement, *statementS2,
      *whileStatement, *variableX;
  // Tests add their references to this innermost statement list, so lookup starts in the loop
  // body's scope.
  Block inner;
};

TEST_F(ProceduralNames, VariablesShadowParametersAndIndexesNeedArrays) {
  TBRNExprToken* x = inner.Add(reference("X"));
  TBRNExprToken* xIndexed = inner.Add(reference("X", true));
  TBRNExprToken* y = inner.Add(reference("Y"));
  // Plain X finds the nearest declaration, the body's Boolean variable, which hides both the array
  // and the parameter.
  validator.ValidateNode(x);
  EXPECT_EQ(x->Kind, tkVariableReference);
  EXPECT_EQ(x->Link, variableX);
  EXPECT_EQ(x->DataType, dtBoolean);
  // The inner plain variable cannot be indexed: the outer array is found.
  validator.ValidateNode(xIndexed);
  EXPECT_EQ(xIndexed->Kind, tkArrayElement);
  EXPECT_EQ(xIndexed->Link, arrayX);
  EXPECT_EQ(xIndexed->DataType, dtBigInt);
  // Y is declared only as a routine parameter.
  validator.ValidateNode(y);
  EXPECT_EQ(y->Kind, tkRoutineParamReference);
  EXPECT_EQ(y->Link, paramY);

  TBRNExprToken* unknown = inner.Add(reference("Z"));
  EXPECT_EQ(ErrorOf([&] { validator.ValidateNode(unknown); }),
            "error 1:1 Expected array variable name, array variable element name, or variable "
            "name expression but instead found Z");

  // References the parser already typed as variables.
  TBRNExprToken* variable = inner.Add(makeNode(tkVariableReference, opNone, "Y"));
  // A reference already typed as a variable still resolves to a parameter, and its kind is
  // rewritten.
  validator.ValidateNode(variable);
  EXPECT_EQ(variable->Kind, tkRoutineParamReference);
  EXPECT_EQ(variable->Link, paramY);
  TBRNExprToken* missing = inner.Add(makeNode(tkVariableReference, opNone, "Nope"));
  EXPECT_THAT(ErrorOf([&] { validator.ValidateNode(missing); }),
              HasSubstr("the referenced variable does not exist"));
  TBRNExprToken* missingParam = inner.Add(makeNode(tkRoutineParamReference, opNone, "Nope"));
  EXPECT_THAT(ErrorOf([&] { validator.ValidateNode(missingParam); }),
              HasSubstr("the referenced parameter does not exist"));
}

TEST_F(ProceduralNames, CursorsAndStatements) {
  // Lookup ignores case: "c1" finds C1 and "s2" finds S2.
  TBRNExprToken* c1 = inner.Add(makeNode(tkCursorReference, opNone, "c1"));
  TBRNExprToken* s1 = inner.Add(makeNode(tkStatementReference, opNone, "S1"));
  TBRNExprToken* s2 = inner.Add(makeNode(tkStatementReference, opNone, "s2"));
  validator.ValidateNode(c1);
  validator.ValidateNode(s1);
  validator.ValidateNode(s2);
  EXPECT_EQ(c1->Link, cursor);
  EXPECT_EQ(s1->Link, cursorStatement);
  EXPECT_EQ(s2->Link, statementS2);
  TBRNExprToken* c9 = inner.Add(makeNode(tkCursorReference, opNone, "C9"));
  TBRNExprToken* s9 = inner.Add(makeNode(tkStatementReference, opNone, "S9"));
  EXPECT_THAT(ErrorOf([&] { validator.ValidateNode(c9); }),
              HasSubstr("the referenced cursor does not exist"));
  EXPECT_THAT(ErrorOf([&] { validator.ValidateNode(s9); }),
              HasSubstr("the referenced statement does not exist"));
}

TEST_F(ProceduralNames, Labels) {
  struct Case {
    TBRNExprOperation Operation;
    const char* Label;
    // A pointer to the fixture member holding the expected target, read through this->* below.
    TBRNExprToken* ProceduralNames::*Target;  // nullptr: an error
    const char* Error;
  };
  // An unlabelled LEAVE or ITERATE goes to the enclosing WHILE, and label matching ignores case
  // (LOOP1). An unlabelled RETRY and LEAVE outer go to the BEGIN block. ITERATE is refused for a
  // block that does not loop.
  const Case cases[] = {
      {opLeave, "", &ProceduralNames::whileStatement, ""},
      {opIterate, "", &ProceduralNames::whileStatement, ""},
      {opIterate, "LOOP1", &ProceduralNames::whileStatement, ""},
      {opLeave, "outer", &ProceduralNames::outerBlock, ""},
      {opRetry, "", &ProceduralNames::outerBlock, ""},
      {opIterate, "outer", nullptr, "ITERATE not allowed in non-looping statement block"},
      {opLeave, "nope", nullptr, "the referenced label does not exist"},
  };
  for (const Case& c : cases) {
    // Each case's statement goes into the loop body, so every lookup starts inside the WHILE.
    TBRNExprToken* statement = inner.Add(makeNode(tkRoutineStatement, c.Operation, c.Label));
    const std::string error = ErrorOf([&] { validator.ResolveLabel(statement); });
    if (c.Target) {
      EXPECT_EQ(error, "") << c.Label;
      EXPECT_EQ(statement->Link, this->*c.Target) << int(c.Operation) << " " << c.Label;
    } else {
      EXPECT_THAT(error, HasSubstr(c.Error)) << c.Label;
    }
  }
  // Directly in a BEGIN block LEAVE leaves it and ITERATE is refused.
  TBRNExprToken* leave = makeNode(tkRoutineStatement, opLeave);
  TBRNExprToken* iterate = makeNode(tkRoutineStatement, opIterate);
  // Argument 1 is the outer block's statement list, so these statements sit outside the loop.
  outerBlock->Argument(1)->AddArgument(leave);
  outerBlock->Argument(1)->AddArgument(iterate);
  validator.ResolveLabel(leave);
  EXPECT_EQ(leave->Link, outerBlock);
  EXPECT_THAT(ErrorOf([&] { validator.ResolveLabel(iterate); }),
              HasSubstr("ITERATE not allowed in non-looping statement block"));
  // Outside every block.
  TBRNExprToken* stray = makeNode(tkRoutineStatement, opLeave);
  // The stray statement hangs directly under the routine node, with no block above it.
  routine->AddArgument(stray);
  EXPECT_THAT(ErrorOf([&] { validator.ResolveLabel(stray); }),
              HasSubstr("ITERATE or LEAVE not allowed outside of block"));
}

}  // namespace
}  // namespace brn::testing
