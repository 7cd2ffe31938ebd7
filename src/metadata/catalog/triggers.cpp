/*
 * Implements catalog triggers: the UPDATE OF column list, the WHEN condition, the body text, and
 * the per-table collection that groups triggers by firing event. A trigger owns a TBRNTriggerExpr
 * condition and a TBRNTriggerRoutine body. Both compile through the catalog expression machinery,
 * binding OldRow and NewRow references to row variables in the body's parse tree and filling the
 * trigger's shared lists of row columns, functions and procedures. The body must be compiled
 * before the condition, because the condition links into the body's tree. TBRNTriggers builds its
 * twelve non-owning event lists on first request and refills the built ones whenever membership
 * changes.
 */
#include "metadata/catalog/triggers.h"

#include <stdexcept>

#include "foundation/core/memory_stream.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/table_holder.h"
#include "metadata/core/ddl_text.h"
#include "metadata/core/referrer_helpers.h"
#include "sql/parser/expr_parser.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token.h"

namespace brn {

namespace {

TBRNColumns* columnsOf(TBRNConfigObject* table) {
  return ColumnsOf(table);
}

// The text after its first line (after the first CR LF); empty without one.
std::string withoutFirstLine(const std::string& text) {
  const size_t at = text.find("\r\n");
  // For example, "TRIGGER x\r\nBEGIN END" gives "BEGIN END"; adding 2 skips both the CR and the
  // LF.
  return at == std::string::npos ? std::string() : text.substr(at + 2);
}

// Binds a qualified column reference of the trigger's condition or body:
// OldRow and NewRow become row-qualified references bound to the row the
// event has (in rowList); one the event lacks stays unbound, so the
// validator refuses it. Answers false for any other qualifier.
bool bindTriggerRow(const TBRNTrigger& trigger, const TBRNExprToken* rowList, TBRNExprToken* node) {
  // The match ignores case, so "oldrow.Amount" binds just like "OldRow.Amount".
  const bool oldRow = TextEqualsIgnoreCase(node->SchemaName, "OldRow");
  const bool newRow = TextEqualsIgnoreCase(node->SchemaName, "NewRow");
  if (!oldRow && !newRow) return false;
  // The node is turned into a row column reference before the event check. Even a row the event
  // lacks is then no longer resolved as a schema name; a null Link marks it unbound.
  node->Kind = tkRowColumnReference;
  node->Operation = opNone;
  node->Link = nullptr;
  const bool accepted = oldRow ? trigger.HasOldRow() : trigger.HasNewRow();
  // Without a row list (no parsed body), the node stays unbound but the answer is still true, so
  // the base resolver never sees an OldRow or NewRow reference.
  if (!accepted || rowList == nullptr) return true;
  // Variant 0 marks the old-row variable and 1 the new-row one; for example, NewRow.Amount links
  // to the row argument whose Variant is 1.
  const int32_t wanted = oldRow ? 0 : 1;
  for (TBRNExprToken* row : rowList->Arguments()) {
    // There is no break here, so if several row arguments carry the wanted variant, the last one
    // wins.
    if (row != nullptr && row->Kind == tkRowVariable && row->Variant == wanted) node->Link = row;
  }
  return true;
}

const TBRNExprToken* rowListOf(const TBRNExprToken* root) {
  // The body's row variables are the root's second argument; a root with fewer than two arguments
  // yields null.
  return root != nullptr && root->ArgumentCount() > 1 ? root->Argument(1) : nullptr;
}

void addRowColumn(TBRNTrigger& trigger, const TBRNExprToken* node) {
  // Only bound row references count, so a reference to a row the event lacks records no
  // dependency.
  if (node == nullptr || node->Kind != tkRowColumnReference || node->Link == nullptr) return;
  TBRNColumns* columns = trigger.GetTableColumns();
  // Index is a position in the owning table's columns; an index out of range adds nothing instead
  // of failing.
  if (columns == nullptr || node->Index < 0 || node->Index >= columns->Count()) return;
  // The linked row chooses the list: Variant 0 goes to the old-row columns, any other variant to
  // the new-row ones.
  TBRNSelectedColumns* list =
      node->Link->Variant == 0 ? trigger.OldRowColumns.get() : trigger.NewRowColumns.get();
  if (list != nullptr) list->AddObject(columns->GetItem(node->Index));
}

}  // namespace

// ---------------------------------------------------------------------------
// TBRNTriggerColumn

TBRNTriggerColumn::TBRNTriggerColumn(TBRNCatalog* catalog) : TBRNColumnReference(catalog) {}

TBRNTrigger* TBRNTriggerColumn::GetTrigger() const {
  // A trigger column's owner is the TBRNTriggerColumns list, and that list's owner is the trigger
  // (set in the TBRNTrigger constructor); any other chain gives null.
  return Owner != nullptr ? dynamic_cast<TBRNTrigger*>(Owner->Owner) : nullptr;
}

TBRNColumns* TBRNTriggerColumn::lookupColumns() const {
  // Columns resolve against the table owning the trigger, so a column whose trigger is in no
  // collection resolves against nothing.
  TBRNTrigger* trigger = GetTrigger();
  return trigger != nullptr ? trigger->GetTableColumns() : nullptr;
}

TBRNConfigObject* TBRNTriggerColumn::holderObject() const {
  return GetTrigger();
}

bool TBRNTriggerColumn::isSameKind(const TBRNColumnReference& other) const {
  // Any TBRNTriggerColumn, or a subclass of it, counts as the same kind.
  return dynamic_cast<const TBRNTriggerColumn*>(&other) != nullptr;
}

std::string TBRNTriggerColumn::GetObjectTypeName() const {
  return "trigger column";
}

TBRNTriggerColumn* TBRNTriggerColumns::GetItem(int32_t index) const {
  return static_cast<TBRNTriggerColumn*>(TBRNCatalogObjects::GetItem(index));
}

std::string TBRNTriggerColumns::GetObjectTypeName() const {
  return "trigger column";
}

// ---------------------------------------------------------------------------
// TBRNTriggerExpr

TBRNTriggerExpr::TBRNTriggerExpr(TBRNTrigger* trigger)
    : TBRNCatalogExpr(trigger), Trigger(trigger) {
  SetCatalog(trigger->Catalog);
}

std::string TBRNTriggerExpr::GetKindName() const {
  // Names the text in messages; for example, trigger Audit gives "Audit trigger condition".
  return Trigger->Name + " trigger condition";
}

TBRNConfigObject* TBRNTriggerExpr::GetOwnerTable() const {
  return Trigger->GetTable();
}

TBRNParseFlags TBRNTriggerExpr::GetParseFlags() const {
  TBRNParseFlags flags = kCatalogExprFlags;
  // Only the conditions of ERROR triggers may use exception handling syntax.
  if (Trigger->ActionTime == kTriggerError) flags |= pcExceptionHandling;
  return flags;
}

TBRNExprToken* TBRNTriggerExpr::Parse() {
  // The rows the condition names are the body's.
  Trigger->Definition->Compile();
  // The base parse resolves row references through ResolveRowIdentifier, which reads the
  // Definition->Root that the compile above has filled.
  return TBRNCatalogExpr::Parse();
}

void TBRNTriggerExpr::GetContextTableName(const TBRNExprToken*, std::string& Name) {
  TBRNConfigObject* table = Trigger->GetTable();
  Name = table != nullptr ? table->Name : std::string();
}

void TBRNTriggerExpr::ResolveRowIdentifier(TBRNExprToken* Node) {
  // The rows come from the body's root, not from this expression's own tree, since the condition
  // declares no rows.
  if (!bindTriggerRow(*Trigger, rowListOf(Trigger->Definition->Root), Node))
    TBRNCatalogExpr::ResolveRowIdentifier(Node);
}

void TBRNTriggerExpr::AddColumnDependency(TBRNExprToken* Node) {
  // The condition's row columns go into the same OldRowColumns and NewRowColumns lists that the
  // body fills.
  addRowColumn(*Trigger, Node);
}

void TBRNTriggerExpr::GetExpectedType(int32_t& dataType, int32_t& subType) const {
  // The condition must evaluate to a boolean.
  dataType = dtBoolean;
  subType = 0;
}

// ---------------------------------------------------------------------------
// TBRNTriggerRoutine

TBRNTriggerRoutine::TBRNTriggerRoutine(TBRNTrigger* trigger)
    : TBRNCatalogRoutine(trigger), Trigger(trigger) {
  SetCatalog(trigger->Catalog);
}

int64_t TBRNTriggerRoutine::GetVersionStamp() const {
  // The body's syntax version is the trigger's stamp, which LoadFromStream reads or takes from the
  // record's format version.
  return Trigger->VersionStamp;
}

std::string TBRNTriggerRoutine::GetKindName() const {
  return Trigger->Name + " trigger";
}

TBRNConfigObject* TBRNTriggerRoutine::GetOwnerTable() const {
  return Trigger->GetTable();
}

TBRNParseFlags TBRNTriggerRoutine::GetParseFlags() const {
  TBRNParseFlags flags =
      Trigger->ActionTime == kTriggerError ? kErrorTriggerRoutineFlags : kTriggerRoutineFlags;
  const int64_t stamp = GetVersionStamp();
  // A stamp of zero parses with the current syntax; a nonzero stamp older than
  // kRoutineSyntaxVersion adds pcLiteralNames.
  if (stamp != 0 && stamp < kRoutineSyntaxVersion) flags |= pcLiteralNames;
  return flags;
}

TBRNExprToken* TBRNTriggerRoutine::ParseWith(TBRNExprParser& parser, TBRNParseFlags flags) {
  TBRNExprToken* root = parser.ParseTriggerRoutine(flags);
  // The text names no event: the trigger gives it, as a CREATE TRIGGER
  // statement would have.
  if (root != nullptr) root->Operation = TBRNExprOperation(Trigger->GetEventOperation());
  return root;
}

void TBRNTriggerRoutine::GetContextTableName(const TBRNExprToken*, std::string& Name) {
  TBRNConfigObject* table = Trigger->GetTable();
  Name = table != nullptr ? table->Name : std::string();
}

void TBRNTriggerRoutine::ResolveRowIdentifier(TBRNExprToken* Node) {
  // Unlike the condition, the body takes its rows from its own root.
  if (!bindTriggerRow(*Trigger, rowListOf(Root), Node)) TBRNCatalogExpr::ResolveRowIdentifier(Node);
}

void TBRNTriggerRoutine::AddColumnDependency(TBRNExprToken* Node) {
  addRowColumn(*Trigger, Node);
}

void TBRNTriggerRoutine::AddFunctionDependency(TBRNExprToken* Node) {
  // Only user function calls count. The name is looked up in the catalog's default schema alone,
  // and nothing is recorded without a catalog or a default schema.
  if (Node == nullptr || Node->Operation != opUserFunction || !Trigger->ReferencedFunctions) return;
  TBRNCatalog* catalog = Trigger->Catalog;
  if (catalog == nullptr || catalog->DefaultSchema == nullptr) return;
  Trigger->ReferencedFunctions->AddObject(
      catalog->DefaultSchema->Functions->FindByName(Node->Name, true));
}

void TBRNTriggerRoutine::AddProcedureDependency(TBRNExprToken* Node) {
  // Every node passed here is treated as a procedure call and looked up by name in the default
  // schema.
  if (Node == nullptr || !Trigger->ReferencedProcedures) return;
  TBRNCatalog* catalog = Trigger->Catalog;
  if (catalog == nullptr || catalog->DefaultSchema == nullptr) return;
  Trigger->ReferencedProcedures->AddObject(
      catalog->DefaultSchema->Procedures->FindByName(Node->Name, true));
}

void TBRNTriggerRoutine::AfterCompile() {
  // Parsing adds an object once per reference. Sorting by ID and dropping duplicates leaves one
  // entry each for RegisterReferenceTo to test.
  SortUniqueByID(Trigger->OldRowColumns.get());
  SortUniqueByID(Trigger->NewRowColumns.get());
  SortUniqueByID(Trigger->ReferencedFunctions.get());
  SortUniqueByID(Trigger->ReferencedProcedures.get());
}

void TBRNTriggerRoutine::AfterUncompile() {
  // The lists hold only what the last compile found, so they are emptied with the tree; the
  // condition's row columns go too, since they share these lists.
  Trigger->OldRowColumns->Clear();
  Trigger->NewRowColumns->Clear();
  Trigger->ReferencedFunctions->Clear();
  Trigger->ReferencedProcedures->Clear();
}

// ---------------------------------------------------------------------------
// TBRNTrigger

TBRNTrigger::TBRNTrigger(TBRNCatalog* catalog)
    : TBRNCatalogObject(catalog),
      TriggerColumns(std::make_unique<TBRNTriggerColumns>(catalog)),
      OldRowColumns(std::make_unique<TBRNSelectedColumns>(Config)),
      NewRowColumns(std::make_unique<TBRNSelectedColumns>(Config)),
      ReferencedFunctions(std::make_unique<TBRNSelectedConfigObjects>(Config)),
      ReferencedProcedures(std::make_unique<TBRNSelectedConfigObjects>(Config)) {
  // The owner must be set before any trigger column resolves, since GetTrigger walks Owner->Owner.
  TriggerColumns->Owner = this;
  // The texts are made after the lists they fill, and each holds a raw pointer back to this
  // trigger.
  Condition = std::make_unique<TBRNTriggerExpr>(this);
  Definition = std::make_unique<TBRNTriggerRoutine>(this);
  VersionStamp = CurrentFormatVersion();
}

TBRNTrigger::~TBRNTrigger() {
  // The texts empty the dependency lists when they let go of their trees.
  Condition.reset();
  // Members are destroyed in reverse declaration order, which would free the four dependency lists
  // before the texts; resetting the texts first keeps those lists alive while they are emptied.
  Definition.reset();
}

void TBRNTrigger::RaiseInvalidActionTime() const {
  RaiseMetadataError("The trigger action time is invalid");
}

void TBRNTrigger::RaiseInvalidActionType() const {
  RaiseMetadataError("The trigger action type is invalid");
}

// An unknown time gives an empty string, so BuildDefinition writes no time word for it.
std::string TBRNTrigger::GetActionTimeName(int32_t time) {
  switch (time) {
    case kTriggerBefore:
      return "Before";
    case kTriggerAfter:
      return "After";
    case kTriggerError:
      return "Error";
    default:
      return std::string();
  }
}

// An unknown type gives an empty string.
std::string TBRNTrigger::GetActionTypeName(int32_t type) {
  switch (type) {
    case kTriggerInsert:
      return "Insert";
    case kTriggerUpdate:
      return "Update";
    case kTriggerDelete:
      return "Delete";
    case kTriggerAll:
      return "All";
    case kTriggerLoadUpdate:
      return "Load Update";
    default:
      return std::string();
  }
}

TBRNTriggers* TBRNTrigger::GetTriggers() const {
  return dynamic_cast<TBRNTriggers*>(Owner);
}

// A trigger's table is the owner of the collection holding it; a trigger in no TBRNTriggers has
// none.
TBRNConfigObject* TBRNTrigger::GetTable() const {
  TBRNTriggers* triggers = GetTriggers();
  return triggers != nullptr ? triggers->Owner : nullptr;
}

TBRNColumns* TBRNTrigger::GetTableColumns() const {
  return columnsOf(GetTable());
}

int64_t TBRNTrigger::CurrentFormatVersion() const {
  const int64_t version = GetVersion();
  return version != 0 ? version : kNewestFormatVersion;
}

int32_t TBRNTrigger::GetEventOperation() const {
  static constexpr TBRNExprOperation kEvents[3][5] = {
      {opBeforeInsert, opBeforeUpdate, opBeforeDelete, opBeforeAll, opBeforeLoadUpdate},
      {opAfterInsert, opAfterUpdate, opAfterDelete, opAfterAll, opAfterLoadUpdate},
      {opErrorInsert, opErrorUpdate, opErrorDelete, opErrorAll, opErrorLoadUpdate}};
  // The range check keeps the lookup in bounds; for example, ActionTime 2 (After) with ActionType
  // 3 (Delete) gives kEvents[1][2], opAfterDelete.
  if (ActionTime < kTriggerBefore || ActionTime > kTriggerError || ActionType < kTriggerInsert ||
      ActionType > kTriggerLoadUpdate)
    return opNone;
  return kEvents[ActionTime - 1][ActionType - 1];
}

bool TBRNTrigger::HasOldRow() const {
  return ActionType != kTriggerInsert;
}

bool TBRNTrigger::HasNewRow() const {
  return ActionType != kTriggerDelete;
}

void TBRNTrigger::SetActionTime(int32_t value) {
  // Setting the same value does not mark the trigger modified, so its version stamp stays as it
  // is.
  if (ActionTime == value) return;
  ActionTime = value;
  SetModified(true);
}

void TBRNTrigger::SetActionType(int32_t value) {
  if (ActionType == value) return;
  ActionType = value;
  SetModified(true);
}

std::string TBRNTrigger::BuildDefinition(bool includeDescription) {
  // This table is indexed by ActionType - 1; for example, 5 gives "LOAD UPDATE".
  static constexpr const char* kTypeWords[] = {"INSERT", "UPDATE", "DELETE", "ALL", "LOAD UPDATE"};
  std::string text =
      "TRIGGER " + QuoteString(Name, '"') + " " + UpperCaseText(GetActionTimeName(ActionTime)) +
      " " +
      (ActionType >= kTriggerInsert && ActionType <= kTriggerLoadUpdate ? kTypeWords[ActionType - 1]
                                                                        : "");
  // The column list is written for UPDATE only, so any columns held by other types stay out of the
  // text.
  if (ActionType == kTriggerUpdate && TriggerColumns->Count() > 0)
    text += " OF " + TriggerColumns->GetCreateSQL(false, false);
  TBRNConfigObject* table = GetTable();
  text += " ON " + QuoteString(table != nullptr ? table->Name : std::string(), '"');
  const std::string condition = TrimTrailingBlanks(Condition->SQL);
  if (!condition.empty()) text += "\r\nWHEN " + condition;
  // The body's first line is its own "TRIGGER name" header, which the fuller header built above
  // replaces; a body without a CR LF contributes nothing.
  text += "\r\n" + withoutFirstLine(TrimTrailingBlanks(Definition->SQL));
  // A CREATE statement carries the description; ComputeDifference adds it to an ALTER statement
  // only when it changed.
  if (includeDescription && !Description.empty())
    text += "\r\nDESCRIPTION " + QuoteString(TrimTrailingBlanks(Description), '\'');
  return text;
}

void TBRNTrigger::SetModified(bool value) {
  // Only marking modified restamps the trigger; clearing the flag leaves the stamp unchanged.
  if (value) VersionStamp = CurrentFormatVersion();
  TBRNCatalogObject::SetModified(value);
}

void TBRNTrigger::SetSystem(bool value) {
  TBRNCatalogObject::SetSystem(value);
  // The flag is passed on so the UPDATE OF columns match their trigger; SetTransient and
  // SetTemporary below do the same.
  TriggerColumns->SetSystem(value);
}

void TBRNTrigger::SetTransient(bool value) {
  TBRNCatalogObject::SetTransient(value);
  TriggerColumns->SetTransient(value);
}

void TBRNTrigger::SetTemporary(bool value) {
  TBRNCatalogObject::SetTemporary(value);
  TriggerColumns->SetTemporary(value);
}

std::string TBRNTrigger::GetObjectTypeName() const {
  return "trigger";
}

TBRNConfigObject* TBRNTrigger::GetRootObject() {
  TBRNConfigObject* table = GetTable();
  // A trigger without a table is its own root.
  return table != nullptr ? table : this;
}

void TBRNTrigger::RegisterReferenceTo(TBRNConfigObject* target) {
  if (target == nullptr) return;
  // Compiling first makes the dependency lists reflect the current texts before they are tested.
  Compile();
  if (dynamic_cast<TBRNColumn*>(target) != nullptr) {
    // The UPDATE OF columns register their own references; the trigger itself refers to a column
    // only if a row reference in the condition or body names it.
    TriggerColumns->RegisterReferenceTo(target);
    if (SelectionHolds(OldRowColumns.get(), target) || SelectionHolds(NewRowColumns.get(), target))
      AddReferrerOnce(target, this);
    return;
  }
  // Any other target counts only if it is in the lists of called functions or procedures.
  if (SelectionHolds(ReferencedFunctions.get(), target) ||
      SelectionHolds(ReferencedProcedures.get(), target))
    AddReferrerOnce(target, this);
}

void TBRNTrigger::ReplaceReferencedID(TBRNConfigObject* target, int32_t newID) {
  if (target == nullptr) return;
  // Compiled first, so the dependency lists hold current entries before IDs are replaced in them.
  Compile();
  TriggerColumns->ReplaceReferencedID(target, newID);
  OldRowColumns->ReplaceReferencedID(target, newID);
  NewRowColumns->ReplaceReferencedID(target, newID);
  ReferencedFunctions->ReplaceReferencedID(target, newID);
  ReferencedProcedures->ReplaceReferencedID(target, newID);
}

void TBRNTrigger::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  if (target == nullptr) return;
  Compile();
  TBRNExprTokenKind kind;
  // The list holding the target picks which token kind to rename. Row columns are checked before
  // functions, and functions before procedures; a target in none of them changes nothing.
  if (SelectionHolds(OldRowColumns.get(), target) || SelectionHolds(NewRowColumns.get(), target)) {
    kind = tkRowColumnReference;
  } else if (SelectionHolds(ReferencedFunctions.get(), target)) {
    kind = tkFunction;
  } else if (SelectionHolds(ReferencedProcedures.get(), target)) {
    kind = tkRoutineCall;
  } else {
    return;
  }
  const std::string oldName = target->GetName();
  // An empty condition has no text to rename in.
  if (!Condition->SQL.empty()) Condition->RenameInText(kind, oldName, newName);
  Definition->RenameInText(kind, oldName, newName);
  // Marking modified also restamps the trigger with the catalog's version.
  SetModified(true);
}

void TBRNTrigger::ComputeDifference(int32_t kind, TBRNConfigObject* other, char) {
  // AlterSQL is cleared first so no earlier statement survives; an equal trigger leaves it empty.
  AlterSQL.clear();
  // When the helper answers true, the statement it built stands and nothing more is compared.
  if (CreateOrDropDifference(*this, kind, AlterSQL)) return;
  auto* trigger = dynamic_cast<TBRNTrigger*>(other);
  if (trigger == nullptr || IsEqual(trigger, false)) return;
  // The ALTER text is built from the other trigger, the wanted state, without its description.
  AlterSQL = "ALTER " + trigger->BuildDefinition(false);
  // The DESCRIPTION clause is written whenever the raw descriptions differ, even if only in
  // trailing blanks.
  if (Description != trigger->Description)
    AlterSQL += "\r\nDESCRIPTION " + QuoteString(TrimTrailingBlanks(trigger->Description), '\'');
}

int64_t TBRNTrigger::GetMemorySize() const {
  // Adds the trigger's own fields beyond the base size, the sizes its owned parts report, and the
  // bytes of the ALTER text.
  return TBRNCatalogObject::GetMemorySize() +
         int64_t(sizeof(TBRNTrigger) - sizeof(TBRNCatalogObject)) +
         TriggerColumns->GetMemorySize() + Condition->MemorySize() + Definition->MemorySize() +
         OldRowColumns->GetMemorySize() + NewRowColumns->GetMemorySize() +
         ReferencedFunctions->GetMemorySize() + ReferencedProcedures->GetMemorySize() +
         int64_t(AlterSQL.size());
}

int32_t TBRNTrigger::GetObjectCount() const {
  return TBRNCatalogObject::GetObjectCount() + TriggerColumns->GetObjectCount();
}

void TBRNTrigger::ResetAllLinks() {
  TBRNCatalogObject::ResetAllLinks();
  TriggerColumns->ResetAllLinks();
}

void TBRNTrigger::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNCatalogObject::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNTrigger*>(source);
  if (other == nullptr) return;
  ActionTime = other->ActionTime;
  ActionType = other->ActionType;
  TriggerColumns->Assign(other->TriggerColumns.get(), copyState);
  Condition->Assign(other->Condition.get(), copyState);
  Definition->Assign(other->Definition.get(), copyState);
  // Compiled dependency lists are copied only when copying state; otherwise they are left as they
  // were.
  if (copyState) {
    OldRowColumns->Assign(other->OldRowColumns.get(), true);
    NewRowColumns->Assign(other->NewRowColumns.get(), true);
    ReferencedFunctions->Assign(other->ReferencedFunctions.get(), true);
    ReferencedProcedures->Assign(other->ReferencedProcedures.get(), true);
  }
  // The stamp is copied either way, so the body parses with the source's syntax version.
  VersionStamp = other->VersionStamp;
}

bool TBRNTrigger::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  auto* trigger = dynamic_cast<const TBRNTrigger*>(other);
  // Compares times, types, columns and both texts; the compiled lists, VersionStamp and Enabled
  // take no part.
  return trigger != nullptr && TBRNCatalogObject::IsEqual(other, compareIDs) &&
         ActionTime == trigger->ActionTime && ActionType == trigger->ActionType &&
         TriggerColumns->IsEqual(trigger->TriggerColumns.get(), compareIDs) &&
         Condition->Equals(trigger->Condition.get()) &&
         Definition->Equals(trigger->Definition.get());
}

void TBRNTrigger::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNCatalogObject::SaveToStream(stream, structureOnly);
  stream.WriteInteger(ActionTime);
  stream.WriteInteger(ActionType);
  // Columns are written for UPDATE triggers only, and LoadFromStream reads them under the same
  // test, so the two must change together.
  if (ActionType == kTriggerUpdate) TriggerColumns->SaveToStream(stream, structureOnly);
  Condition->WriteToStream(stream);
  Definition->WriteToStream(stream);
  const int64_t version = storedVersion();
  // A stored version of 0 is treated as current; a record older than kFormatVersion204 has no
  // stamp written.
  if (version == 0 || version >= kFormatVersion204) stream.WriteInt64(VersionStamp);
}

void TBRNTrigger::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNCatalogObject::LoadFromStream(stream);
  ActionTime = readStoredInteger(stream);
  ActionType = readStoredInteger(stream);
  if (ActionType == kTriggerUpdate) {
    TriggerColumns->LoadFromStream(stream);
  } else {
    // Cleared so that a reloaded non-UPDATE trigger keeps no columns from before.
    TriggerColumns->Clear();
  }
  Condition->SetText(readStoredString(stream));
  Definition->SetText(readStoredString(stream));
  const int64_t version = storedVersion();
  if (version == 0 || version >= kFormatVersion204) {
    VersionStamp = readStoredInt64(stream);
    CheckVersion(VersionStamp);
  } else {
    // Older records carry no stamp, so the record's format version becomes the stamp.
    VersionStamp = version;
  }
}

void TBRNTrigger::Validate() {
  TBRNCatalogObject::Validate();
  // The valid times are 1 to 3 and the valid types 1 to 5, the same ranges GetEventOperation
  // checks.
  if (ActionTime < kTriggerBefore || ActionTime > kTriggerError) RaiseInvalidActionTime();
  if (ActionType < kTriggerInsert || ActionType > kTriggerLoadUpdate) RaiseInvalidActionType();
}

void TBRNTrigger::Compile() {
  // The body comes first because the condition binds its row references to the body's tree.
  Definition->Compile();
  // An empty condition is never compiled.
  if (!Condition->SQL.empty()) Condition->Compile();
}

void TBRNTrigger::Uncompile() {
  // The condition is uncompiled before the body, so it drops its links into the body's tree before
  // that tree goes.
  Condition->Uncompile();
  Definition->Uncompile();
}

std::string TBRNTrigger::GetCreateSQL(bool, bool) {
  return "CREATE " + BuildDefinition(true);
}

std::string TBRNTrigger::GetAlterSQL() {
  return AlterSQL;
}

std::string TBRNTrigger::GetDropSQL(bool, bool) {
  TBRNConfigObject* table = GetTable();
  // Without a table, the parent name from the base object is used.
  return "DROP TRIGGER " + QuoteString(Name, '"') + " FROM " +
         QuoteString(table != nullptr ? table->Name : GetParentName(), '"');
}

// ---------------------------------------------------------------------------
// Collections

TBRNReferencedTriggers::TBRNReferencedTriggers(TBRNCatalog* catalog) : TBRNReferenceList(catalog) {}

TBRNTrigger* TBRNReferencedTriggers::GetItem(int32_t index) const {
  return static_cast<TBRNTrigger*>(TBRNCatalogObjects::GetItem(index));
}

// Changes to an event list do not mark anything modified and notify nothing.
void TBRNReferencedTriggers::SetModified(bool) {}

void TBRNReferencedTriggers::Changed() {}

TBRNTriggers::TBRNTriggers(TBRNCatalog* catalog) : TBRNCollection(catalog) {}

TBRNTriggers::~TBRNTriggers() {
  // The event lists only point at members: empty them before the members go.
  for (auto& list : eventLists_) list.reset();
}

TBRNTrigger* TBRNTriggers::GetItem(int32_t index) const {
  return static_cast<TBRNTrigger*>(TBRNCatalogObjects::GetItem(index));
}

namespace {

// Whether trigger fires at time (1-3) for event (0 insert, 1 update,
// 2 delete, 3 load).
bool firesFor(const TBRNTrigger* trigger, int32_t time, int32_t event) {
  if (trigger->ActionTime != time) return false;
  const int32_t type = trigger->ActionType;
  if (type == kTriggerAll) return true;
  // For example, event 1 (update) matches ActionType 2, while event 3 matches only LoadUpdate,
  // whose type 5 is not event + 1. An All trigger matches every event at its time.
  return event == 3 ? type == kTriggerLoadUpdate : type == event + 1;
}

}  // namespace

void TBRNTriggers::fillEventList(size_t slot) {
  TBRNReferencedTriggers* list = eventLists_[slot].get();
  // The list is cleared so a refill does not duplicate its members.
  list->Clear();
  const int32_t event = int32_t(slot / 3);
  // For example, slot 7 gives event 7 / 3 = 2 (delete) and time 7 % 3 + 1 = 2 (after).
  const int32_t time = int32_t(slot % 3) + 1;
  for (int32_t i = 0; i < Count(); ++i) {
    if (firesFor(GetItem(i), time, event)) list->AddObject(GetItem(i));
  }
}

TBRNReferencedTriggers* TBRNTriggers::GetEventTriggers(int32_t time, int32_t event) {
  if (time < kTriggerBefore || time > kTriggerError || event < 0 || event > 3)
    throw std::out_of_range("TBRNTriggers::GetEventTriggers: no such event");
  // For example, time 3 with event 1 gives slot 1 * 3 + 3 - 1 = 5.
  const size_t slot = size_t(event * 3 + time - 1);
  // A list is built on first request; after that, RebuildEventLists keeps it current.
  if (!eventLists_[slot]) {
    eventLists_[slot] = std::make_unique<TBRNReferencedTriggers>(Catalog);
    fillEventList(slot);
  }
  return eventLists_[slot].get();
}

TBRNReferencedTriggers* TBRNTriggers::GetBeforeInsertTriggers() {
  return GetEventTriggers(1, 0);
}
TBRNReferencedTriggers* TBRNTriggers::GetAfterInsertTriggers() {
  return GetEventTriggers(2, 0);
}
TBRNReferencedTriggers* TBRNTriggers::GetErrorInsertTriggers() {
  return GetEventTriggers(3, 0);
}
TBRNReferencedTriggers* TBRNTriggers::GetBeforeUpdateTriggers() {
  return GetEventTriggers(1, 1);
}
TBRNReferencedTriggers* TBRNTriggers::GetAfterUpdateTriggers() {
  return GetEventTriggers(2, 1);
}
TBRNReferencedTriggers* TBRNTriggers::GetErrorUpdateTriggers() {
  return GetEventTriggers(3, 1);
}
TBRNReferencedTriggers* TBRNTriggers::GetBeforeDeleteTriggers() {
  return GetEventTriggers(1, 2);
}
TBRNReferencedTriggers* TBRNTriggers::GetAfterDeleteTriggers() {
  return GetEventTriggers(2, 2);
}
TBRNReferencedTriggers* TBRNTriggers::GetErrorDeleteTriggers() {
  return GetEventTriggers(3, 2);
}
TBRNReferencedTriggers* TBRNTriggers::GetBeforeLoadTriggers() {
  return GetEventTriggers(1, 3);
}
TBRNReferencedTriggers* TBRNTriggers::GetAfterLoadTriggers() {
  return GetEventTriggers(2, 3);
}
TBRNReferencedTriggers* TBRNTriggers::GetErrorLoadTriggers() {
  return GetEventTriggers(3, 3);
}

void TBRNTriggers::RebuildEventLists() {
  // The lists stay the same objects (the table manager keeps them).
  for (size_t slot = 0; slot < eventLists_.size(); ++slot) {
    // Slots never requested stay empty and are filled from the members current when first asked
    // for.
    if (eventLists_[slot]) fillEventList(slot);
  }
}

std::string TBRNTriggers::GetObjectTypeName() const {
  return "trigger";
}

void TBRNTriggers::Changed() {
  // Base change handling runs first, then the built event lists are refilled from the updated
  // membership.
  TBRNCatalogObjects::Changed();
  RebuildEventLists();
}

int64_t TBRNTriggers::GetMemorySize() const {
  int64_t size = TBRNCatalogObjects::GetMemorySize();
  for (const auto& list : eventLists_) {
    // Only built event lists add to the size.
    if (list) size += list->GetMemorySize();
  }
  return size;
}

}  // namespace brn
