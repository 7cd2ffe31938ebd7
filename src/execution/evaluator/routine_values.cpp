#include "execution/evaluator/routine_values.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/evaluator/statement_frames.h"
#include "execution/evaluator/statement_values.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/values/param_value.h"
#include "metadata/catalog/catalog_expr.h"
#include "metadata/catalog/routines.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/routine_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

namespace {

constexpr int32_t kParamList = 0;
constexpr int32_t kResultParam = 2;
constexpr int32_t kBodyPosition = 5;

TBRNExprToken* argumentOrNull(const TBRNExprToken* node, int32_t index) {
  if (node == nullptr || index >= node->ArgumentCount()) return nullptr;
  return node->Argument(index);
}

// The root of the routine whose tree holds node, when node calls that very
// routine (a function calling itself, or a procedure CALLing itself).
TBRNExprToken* selfCalledRoot(const TBRNExprToken* node) {
  TBRNExprToken* root = node->Parent;
  while (root != nullptr && root->Kind != tkFunctionName && root->Kind != tkProcedureName)
    root = root->Parent;
  if (root == nullptr) return nullptr;
  const TBRNExprTokenKind wanted = node->Kind == tkRoutineCall ? tkProcedureName : tkFunctionName;
  if (root->Kind != wanted || !TextEqualsIgnoreCase(root->Name, node->Name)) return nullptr;
  return root;
}

std::string routineMessage(const TBRNExprToken& node, const std::string& detail) {
  return FormatText("An error occurred with the %s routine at line %s and column %s (%s)",
                    {node.Name, IntegerToString(node.Line), IntegerToString(node.Column), detail});
}

// The rights of the routine's owner for the scope.
class OwnerRights {
 public:
  OwnerRights(TBRNLocalDatabaseManager& database, TBRNRoutine* routine) {
    if (routine == nullptr) return;
    database.PushUser(database.GetObjectOwner(routine));
    database_ = &database;
  }
  ~OwnerRights() {
    if (database_ != nullptr) database_->PopUser();
  }
  OwnerRights(const OwnerRights&) = delete;
  OwnerRights& operator=(const OwnerRights&) = delete;

 private:
  TBRNLocalDatabaseManager* database_ = nullptr;
};

// Saved parameter values given back, last saved first, on every exit.
class SavedParams {
 public:
  explicit SavedParams(TBRNLocalExprEvaluator& evaluator) : evaluator_(evaluator) {}
  ~SavedParams() {
    for (auto node = saved_.rbegin(); node != saved_.rend(); ++node) evaluator_.RestoreTokenValue(*node);
  }
  SavedParams(const SavedParams&) = delete;
  SavedParams& operator=(const SavedParams&) = delete;

  void Save(TBRNExprToken* node) {
    saved_.reserve(saved_.size() + 1);
    evaluator_.SaveTokenValue(node);
    saved_.push_back(node);
  }

 private:
  TBRNLocalExprEvaluator& evaluator_;
  std::vector<TBRNExprToken*> saved_;
};

// An activation of a routine whose body is running already: for its
// lifetime the nodes of the routine's tree have no run-time values, so that
// what it computes lands in values of its own; at its end these are freed
// (children before their holders, as a tree is unprepared) and every node
// gets back the value it owned and the value it viewed. Nothing happens
// for a routine whose body is not running.
class NestedActivation {
 public:
  NestedActivation(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* root) {
    const TBRNExprToken* body = argumentOrNull(root, kBodyPosition);
    if (body == nullptr || !evaluator.IsBlockRunning(body)) return;
    size_t count = 0;
    ForEachNode(root, [&count](TBRNExprToken*) { ++count; });
    nodes_.reserve(count);
    root_ = root;
    try {
      ForEachNode(root, [this](TBRNExprToken* node) {
        nodes_.push_back({node, nullptr, node->Value});
        nodes_.back().Own = node->ReleaseOwnValue();
      });
    } catch (...) {
      giveBack();
      throw;
    }
  }
  ~NestedActivation() { giveBack(); }
  NestedActivation(const NestedActivation&) = delete;
  NestedActivation& operator=(const NestedActivation&) = delete;

 private:
  // A node and what the outer activations had left on it.
  struct PutAside {
    TBRNExprToken* Node;
    std::unique_ptr<TBRNValue> Own;
    TBRNValue* View;
  };

  void giveBack() noexcept {
    if (root_ == nullptr) return;
    auto release = [](TBRNExprToken* node) { node->FreeValue(); };
    try {
      // The tree as it is now: a query run may have added nodes.
      ForEachNodePostOrder(root_, release);
    } catch (...) {
      // Without memory for the walk: the nodes the tree had on entry,
      // each after the nodes below it.
      for (auto entry = nodes_.rbegin(); entry != nodes_.rend(); ++entry) release(entry->Node);
    }
    // Also a node a query run took out of the tree ends as it was.
    for (PutAside& entry : nodes_) {
      entry.Node->SetOwnValue(std::move(entry.Own));
      entry.Node->Value = entry.View;
    }
    root_ = nullptr;
  }

  TBRNExprToken* root_ = nullptr;
  // Every node of the tree on entry, parents before their children.
  std::vector<PutAside> nodes_;
};

// target becomes a copy of source, type and data.
void copyValue(TBRNContainedValue& target, const TBRNValue& source) {
  target.SetDataType(source.GetDataType());
  target.SetDataSubType(source.GetSubType());
  target.SetScale(source.GetScale());
  target.SetCollation(source.GetCollation());
  target.SetLength(source.GetLength());
  target.Assign(source);
}

bool takesInput(const TBRNValue& param) {
  const auto* value = dynamic_cast<const TBRNParamValue*>(&param);
  const int32_t direction = value != nullptr ? value->GetDirection() : pmInput;
  return direction == pmInput || direction == pmInputOutput || direction == pmNotSet;
}

bool givesOutput(const TBRNValue& param) {
  const auto* value = dynamic_cast<const TBRNParamValue*>(&param);
  const int32_t direction = value != nullptr ? value->GetDirection() : pmInput;
  return direction == pmOutput || direction == pmInputOutput;
}

}  // namespace

void RaiseRoutineNestingError() {
  throw EBRNException(kBRNRoutineErrorCode,
                      FormatText("Routines cannot be nested more than %s levels deep",
                                 {IntegerToString(GetMaxRoutineNesting())}));
}

TBRNRoutineValue::TBRNRoutineValue(TBRNLocalExprEvaluator* evaluator, TBRNExprToken* node)
    : Evaluator(evaluator), Node(node) {
  SetDataType(node->DataType);
  SetDataSubType(node->SubType);
  SetScale(node->Scale);
  SetCollation(node->Collation);
  SetLength(node->Size);
  SetRaiseOnTruncation(false);
}

TBRNRoutineValue::~TBRNRoutineValue() {
  try {
    Unprepare();
  } catch (...) {
    // The manager's close logs its own failure.
  }
}

void TBRNRoutineValue::Unprepare() {
  TBRNSchemaObjectManager* manager = std::exchange(manager_, nullptr);
  database_ = nullptr;
  if (manager != nullptr) manager->Close(false, true);
}

TBRNExprToken* TBRNRoutineValue::prepare(TBRNLocalDatabaseManager& database,
                                         TBRNRoutine*& routine) {
  routine = nullptr;
  if (TBRNExprToken* root = selfCalledRoot(Node)) return root;
  if (manager_ != nullptr && database_ != &database) Unprepare();
  if (manager_ == nullptr) {
    manager_ = database.OpenRoutineManager(Node->SchemaName, Node->Name);
    database_ = &database;
  }
  auto* manager = dynamic_cast<TBRNRoutineManager*>(manager_);
  if (manager == nullptr) throw std::logic_error("The routine's manager is no routine manager");
  routine = manager->GetRoutine();
  // An external routine's text declares its parameters as a SQL routine's
  // does; its module runs in place of a body.
  if (!routine->Definition->Compiled) routine->Definition->Compile();
  if (routine->Definition->Root == nullptr)
    throw EBRNException(kBRNRoutineErrorCode, "The routine has no body");
  return routine->Definition->Root;
}

void TBRNRoutineValue::callExternal(TBRNRoutine& routine,
                                    const std::vector<TBRNExprToken*>& paramNodes,
                                    TBRNExprToken* result) {
  // The module reads the parameters and writes the output ones and the
  // result, in the order the routine declares them.
  TBRNReferencedParamValues values;
  for (TBRNExprToken* param : paramNodes) values.Add(param->Value);
  if (result != nullptr) values.Add(result->Value);
  routine.OpenExternal();
  routine.CallExternal(values);
}

void TBRNRoutineValue::run(TBRNLocalDatabaseManager& database) {
  TBRNRoutineNestingScope depth;
  if (!depth.Enter()) RaiseRoutineNestingError();
  TBRNRoutine* routine = nullptr;
  TBRNExprToken* root = prepare(database, routine);
  TBRNExprToken* params = argumentOrNull(root, kParamList);
  TBRNExprToken* result = argumentOrNull(argumentOrNull(root, kResultParam), 0);

  // The arguments as they are now: an argument that reads a parameter of
  // this very routine would read the fresh value once it is saved.
  std::vector<TBRNContainedValue> arguments(size_t(Node->ArgumentCount()));
  for (int32_t i = 0; i < Node->ArgumentCount(); ++i)
    if (TBRNExprToken* argument = Node->Argument(i); argument != nullptr && argument->Value)
      copyValue(arguments[size_t(i)], *argument->Value);

  std::vector<TBRNExprToken*> paramNodes;
  if (params != nullptr)
    for (TBRNExprToken* param : params->Arguments())
      if (param != nullptr) paramNodes.push_back(param);
  // The OUT and INOUT values by parameter position, taken while the
  // routine's values are still there; an argument of the caller may be a
  // node of the very tree whose values the activation replaces.
  std::vector<std::pair<size_t, std::unique_ptr<TBRNContainedValue>>> outputs;
  {
    NestedActivation activation(*Evaluator, root);
    SavedParams saved(*Evaluator);
    for (TBRNExprToken* param : paramNodes) {
      saved.Save(param);
      Evaluator->CreateTokenValue(param);
    }
    if (result != nullptr) {
      saved.Save(result);
      Evaluator->CreateTokenValue(result);
      result->Value->SetNull(true);
    }
    for (size_t i = 0; i < paramNodes.size(); ++i) {
      TBRNValue& param = *paramNodes[i]->Value;
      if (i >= arguments.size() || Node->Argument(int32_t(i)) == nullptr) {
        param.SetNull(true);
        continue;
      }
      if (takesInput(param)) param.Assign(arguments[i]);
    }

    {
      OwnerRights rights(database, routine);
      TBRNEvaluatorContext context;
      context.SetDatabaseManager(&database);
      if (TBRNLocalSessionManager* session = Evaluator->GetSession())
        context.BindSessionEvents(*session);
      TBRNEvaluationScope scope(*Evaluator, context);
      // Each activation stands or goes as one, nested in its caller's
      // statement or activation: a call that fails takes back what the
      // routine wrote, also when the caller catches the failure (see
      // TBRNStatementFrames).
      TBRNStatementFrames::TScope frame(Evaluator->StatementFrames());
      if (routine != nullptr && routine->Implementation == kRoutineExternal)
        callExternal(*routine, paramNodes, result);
      else
        Evaluator->ExecuteRoutine(root);
      frame.Complete();
    }

    for (size_t i = 0; i < paramNodes.size() && i < size_t(Node->ArgumentCount()); ++i) {
      const TBRNValue& param = *paramNodes[i]->Value;
      if (Node->Argument(int32_t(i)) == nullptr || !givesOutput(param)) continue;
      outputs.emplace_back(i, std::make_unique<TBRNContainedValue>());
      copyValue(*outputs.back().second, param);
    }
    if (result != nullptr && result->Value != nullptr)
      Assign(*result->Value);
    else
      SetNull(true);
  }

  for (const auto& [position, output] : outputs)
    if (TBRNExprToken* argument = Node->Argument(int32_t(position)); argument->Value != nullptr)
      argument->Value->Assign(*output);
}

void TBRNRoutineValue::Execute() {
  SetNull(true);
  TBRNLocalDatabaseManager* database = nullptr;
  if (TBRNEvaluatorContext* context = Evaluator->GetEvaluatorContext()) {
    database = context->CurrentDatabase;
  } else if (TBRNEvaluationContext* plain = Evaluator->GetContext()) {
    // A table's own context (a CHECK constraint, a trigger's WHEN
    // condition, a generated column or a DEFAULT): the function belongs
    // to the table's database.
    database = dynamic_cast<TBRNLocalDatabaseManager*>(plain->Environment);
  }
  if (database == nullptr) database = Evaluator->SessionContext().CurrentDatabase;
  try {
    if (database == nullptr)
      throw EBRNException(kBRNRoutineErrorCode,
                          FormatText("An attempt was made to execute the unprepared procedure %s",
                                     {Node->Name}));
    run(*database);
  } catch (const EBRNException& error) {
    throw EBRNException(error.ErrorCode, routineMessage(*Node, error.ErrorMessage), Node->Line,
                        Node->Column);
  } catch (const std::exception& error) {
    throw EBRNException(kBRNRoutineErrorCode, routineMessage(*Node, error.what()), Node->Line,
                        Node->Column);
  }
}

}  // namespace brn
