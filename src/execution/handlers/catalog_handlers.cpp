// CREATE, ALTER, DROP and RENAME of tables, views, indexes, text indexes,
// triggers and routines, ENABLE and DISABLE TRIGGER(S), and the helpers
// that apply the definition clauses of a statement node.
//
// Every helper that changes a table ORs its change bits into the table's
// AlterationFlags, which ALTER TABLE resets on its working copy before the
// first clause and the table executor reads; CREATE TABLE clears them
// again once the definition is complete.

#include "execution/handlers/catalog_handlers.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "execution/handlers/handler_frame.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/routines.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/triggers.h"
#include "metadata/catalog/views.h"
#include "metadata/config/config.h"
#include "metadata/config/databases.h"
#include "metadata/core/type_lists.h"
#include "metadata/modules/text_filters.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/ddl_frame.h"
#include "sessions/ddl/ddl_lookups.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// Guards queryStep. createTable reads the step and SetCreateTableQueryStep swaps it, possibly on
// different threads, so every access goes through this lock.
std::mutex queryStepMutex;
// The process-wide fill step for CREATE TABLE ... AS. It starts empty. While it is empty,
// createTable refuses an AS node that has a second child, before it creates any table.
TBRNCreateTableQueryStep queryStep;

// Answers a copy taken under the lock. The caller then runs the step with the mutex released, so a
// long fill never blocks another thread that installs a step.
TBRNCreateTableQueryStep currentQueryStep() {
  std::lock_guard<std::mutex> lock(queryStepMutex);
  return queryStep;
}

}  // namespace

// Installs step and answers the step it replaced. The parameter is taken by value, so after the
// swap it holds the old step. Example: installing A on an empty slot answers empty; installing B
// then answers A, and passing A back restores it.
TBRNCreateTableQueryStep SetCreateTableQueryStep(TBRNCreateTableQueryStep step) {
  std::lock_guard<std::mutex> lock(queryStepMutex);
  std::swap(queryStep, step);
  return step;
}

namespace handlers {

namespace {

// Change bits of the clauses, as the table executor reads them.
constexpr int32_t kMaskAddColumn = 0x185;
// These masks are ORed into AlterationFlags. Several share bits: kMaskColumnKept equals
// kMaskRenameColumn, and kMaskColumnRewritten is kMaskColumnKept together with
// kMaskBlobCompression's bits.
constexpr int32_t kMaskMoveColumn = 0x85;
constexpr int32_t kMaskRenameColumn = 0x280;
constexpr int32_t kMaskDropColumn = 0x485;
constexpr int32_t kMaskColumnKept = 0x280;
constexpr int32_t kMaskColumnRewritten = 0x285;
constexpr int32_t kMaskBlobCompression = 0x5;
// kMaskNotNullOn, kMaskCheckReferrer and kMaskRenameConstraint hold the same value, so those three
// events set identical bits.
constexpr int32_t kMaskNotNullOn = 0x42000;
constexpr int32_t kMaskKeyReferrer = 0xA009;
constexpr int32_t kMaskCheckReferrer = 0x42000;
constexpr int32_t kMaskIndexReferrer = 0x809;
constexpr int32_t kMaskRestart = 0x40;
constexpr int32_t kMaskAddCheck = 0x22000;
constexpr int32_t kMaskAddForeignKeyInline = 0x6000;
constexpr int32_t kMaskAddKey = 0x6009;
constexpr int32_t kMaskInternalKeyRemoved = 0x10000;
// kMaskIndexFile's bits are also contained in kMaskKeyReferrer, kMaskIndexReferrer, kMaskAddKey
// and kMaskDropKey. Any of those masks therefore sets them as well.
constexpr int32_t kMaskIndexFile = 0x9;
constexpr int32_t kMaskRenameConstraint = 0x42000;
constexpr int32_t kMaskDropCheck = 0x82000;
constexpr int32_t kMaskDropKey = 0x12009;
constexpr int32_t kMaskDropPrimaryKey = 0x4000;

// Positions of the clauses in the statement nodes.
constexpr int32_t kColumnCompression = 1;
// Child indexes into a column definition node. Child answers nullptr for a clause the statement
// left out, and each use below tests for that before reading the clause.
constexpr int32_t kColumnValue = 2;
constexpr int32_t kColumnNotNull = 3;
constexpr int32_t kColumnConstraints = 4;
constexpr int32_t kColumnDescription = 5;
constexpr int32_t kColumnPosition = 6;
constexpr int32_t kColumnRestart = 7;
constexpr int32_t kConstraintColumns = 0;
// Child indexes into a constraint node. The target and its columns are read only for foreign keys,
// and the action clauses only by referentialAction.
constexpr int32_t kConstraintTarget = 1;
constexpr int32_t kConstraintTargetColumns = 2;
constexpr int32_t kConstraintOnUpdate = 3;
constexpr int32_t kConstraintOnDelete = 4;
constexpr int32_t kConstraintError = 5;
constexpr int32_t kConstraintDescription = 6;
// One slot serves three roles: the element list of CREATE TABLE, the alteration list of ALTER
// TABLE, and the column-name list of CREATE TABLE ... AS.
constexpr int32_t kTableElements = 3;

// LIKE copy options, in the order of their slots.
enum : int32_t {
  // Only the first three slots are read (by copyLikeColumns). A slot counts as given when its
  // child is present, whatever that child holds.
  kLikeIdentity = 0,
  kLikeDefaults,
  kLikeGenerated,
  kLikeConstraints,
  kLikeIndexes,
  kLikeTriggers,
};

// Bits only accumulate here; nothing in this file clears a single bit. Two clauses on the same
// column leave the union of their masks until AlterationFlags is reset as a whole.
void orMask(TBRNBaseTable* table, int32_t bits) {
  table->AlterationFlags |= bits;
}

// The cast is unchecked, so table->Catalog must really be a TBRNCatalog. Only resolveCollation's
// caller uses it, to reach the configuration's collations.
TBRNCatalog& catalogOf(TBRNBaseTable* table) {
  return *static_cast<TBRNCatalog*>(table->Catalog);
}

// Every name lookup of a column in this file goes through here. Constraint, index, trigger and
// foreign-key target column lists therefore all resolve names the same way, with true passed to
// FindByName.
TBRNColumn* findColumn(TBRNBaseTable* table, const std::string& name) {
  return static_cast<TBRNColumn*>(table->Columns->FindByName(name, true));
}

// The ID of the collation a COLLATE name stands for ("_CI", "_AI", "_KI"
// and "_WI" set their flags); a base name the configuration does not know
// raises its not-found error.
int32_t resolveCollation(TBRNCatalog& catalog, const std::string& name) {
  // The four flags are filled by ParseCollationName from the name's suffixes. Only baseName is
  // looked up in the configuration afterwards.
  std::string baseName;
  bool caseInsensitive = false;
  bool accentInsensitive = false;
  bool kanaInsensitive = false;
  bool widthInsensitive = false;
  ParseCollationName(name, baseName, caseInsensitive, accentInsensitive, kanaInsensitive,
                     widthInsensitive);
  TBRNConfig* config = catalog.GetConfiguration();
  // Without a configuration or its collation list, no name can be resolved, so this raises before
  // any lookup.
  if (config == nullptr || !config->Collations)
    throw std::logic_error("The configuration holds no collations");
  // The base collation's ID is taken first, and then each flag ORs its bit into that ID. Example:
  // "X_CI" looks up "X" and answers its ID with CaseInsensitiveBit set.
  int32_t collation = config->Collations->FindByName(baseName, true)->ID;
  if (caseInsensitive) IncludeBit(collation, CaseInsensitiveBit);
  if (accentInsensitive) IncludeBit(collation, AccentInsensitiveBit);
  if (kanaInsensitive) IncludeBit(collation, KanaInsensitiveBit);
  if (widthInsensitive) IncludeBit(collation, WidthInsensitiveBit);
  return collation;
}

// ---- Columns

void applyColumnDefinition(TBRNLocalExprEvaluator& evaluator, TBRNColumn* column,
                           TBRNExprToken* node) {
  // The base attributes are written unconditionally. alterColumn runs this on a fresh item, so any
  // attribute the new definition leaves out comes back at that item's defaults.
  column->SetName(node->Name);
  column->SetDataType(node->DataType);
  column->SetSubType(node->SubType);
  column->SetLength(node->Size);
  column->SetScale(node->Scale);
  column->SetCollation(node->Collation);
  // The compression clause holds its value as its first child, which is evaluated as an integer.
  if (TBRNExprToken* compression = Child(node, kColumnCompression))
    column->SetBlobCompression(ClauseInteger(evaluator, Child(compression, 0)));
  // The value clause's operation selects one of four behaviours. A value with any other operation
  // is ignored, and the column then has neither default nor generation.
  if (TBRNExprToken* value = Child(node, kColumnValue)) {
    switch (value->Operation) {
      case opComputed:
        column->SetComputed(true);
        column->ComputedExpr->SetText(value->Text);
        // Computed and generated columns become read-only, so rows cannot write a value the engine
        // derives.
        column->SetReadOnly(true);
        break;
      case opDefault:
        column->SetHasDefault(true);
        column->DefaultExpr->SetText(value->Text);
        break;
      case opGenerated:
        column->SetGenerated(true);
        column->GeneratedExpr->SetText(value->Text);
        column->SetReadOnly(true);
        break;
      case opGeneratedByDefault:
      // Both identity forms set Identity. Only the ALWAYS form (opGeneratedIdentity) becomes
      // read-only; BY DEFAULT stays writable and sets IdentityByDefault.
      case opGeneratedIdentity:
        column->SetIdentity(true);
        if (value->Operation == opGeneratedByDefault)
          column->SetIdentityByDefault(true);
        else
          column->SetReadOnly(true);
        // Seed and increment are each optional. When one is absent, the new item keeps its own
        // value for it.
        if (TBRNExprToken* seed = Child(value, 0))
          column->SetIdentitySeed(ClauseInteger(evaluator, seed));
        if (TBRNExprToken* increment = Child(value, 1))
          column->SetIdentityIncrement(ClauseInteger(evaluator, increment));
        break;
      default:
        break;
    }
  }
  // The presence of the NOT NULL clause alone sets NotNull. A custom error code and message are
  // read only when the clause has a first child.
  if (TBRNExprToken* notNull = Child(node, kColumnNotNull)) {
    column->SetNotNull(true);
    if (TBRNExprToken* code = Child(notNull, 0)) {
      column->SetNotNullErrorCode(ClauseInteger(evaluator, code));
      column->SetNotNullErrorMessage(ClauseText(evaluator, Child(notNull, 1)));
    }
  }
  if (TBRNExprToken* description = Child(node, kColumnDescription))
    column->SetDescription(ClauseText(evaluator, description));
}

void applyErrorClause(TBRNLocalExprEvaluator& evaluator, TBRNConstraint* constraint,
                      TBRNExprToken* clause) {
  // Without an ERROR clause, the constraint keeps its default code and message. With one, child 0
  // is the code and child 1 the message.
  if (clause == nullptr) return;
  constraint->SetErrorCode(ClauseInteger(evaluator, Child(clause, 0)));
  constraint->SetErrorMessage(ClauseText(evaluator, Child(clause, 1)));
}

void addConstraintColumn(TBRNConstraint* constraint, TBRNColumn* column) {
  // The unique_ptr owns the new entry until AddObject has taken it, so an exception from SetColumn
  // frees the entry. After AddObject, release hands it to the list. The same pattern recurs below
  // for every list item.
  std::unique_ptr<TBRNConstraintColumn> entry(
      static_cast<TBRNConstraintColumn*>(constraint->Columns->NewItem()));
  entry->SetColumn(column);
  constraint->Columns->AddObject(entry.get());
  entry.release();
}

void addIndexColumn(TBRNIndex* index, TBRNColumn* column) {
  // Only the column is set: collation and direction keep their defaults. Enforcing indexes built
  // through here therefore ignore any COLLATE or DESC of the constraint columns.
  std::unique_ptr<TBRNIndexColumn> entry(static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
  entry->SetColumn(column);
  index->Columns->AddObject(entry.get());
  entry.release();
}

// The enforcing index of a key or foreign key of a new table, named after
// the constraint (with a number appended when another index bears that
// name), on the constraint's columns. A key that ALTER TABLE adds gets its
// index from the alteration, which defines it and fills it from the rows.
void addConstraintIndex(TBRNBaseTable* table, TBRNConstraint* constraint) {
  std::unique_ptr<TBRNIndex> index(static_cast<TBRNIndex*>(table->Indexes->NewItem()));
  // The index takes the constraint's own name when the table has no index of that name; otherwise
  // it takes MakeUniqueName's variant of it.
  index->Name = table->Indexes->FindByName(constraint->Name, false) != nullptr
                    ? table->Indexes->MakeUniqueName(constraint->Name)
                    : constraint->Name;
  index->SetIndexType(constraint->GetEnforcingIndexType());
  for (int32_t i = 0; i < constraint->Columns->Count(); ++i)
    addIndexColumn(index.get(), constraint->Columns->GetItem(i)->GetColumn());
  // The index is added to the table before it is linked, so that after release the table owns it.
  // The links in both directions are set afterwards.
  table->Indexes->AddObject(index.get());
  TBRNIndex* added = index.release();
  added->SetOwnerConstraint(constraint);
  constraint->SetEnforcingIndex(added);
}

// Takes the enforcing index of a constraint out of the table and frees it.
void removeConstraintIndex(TBRNBaseTable* table, TBRNConstraint* constraint) {
  // A constraint that has no enforcing index leaves the table untouched.
  if (!constraint->HasEnforcingIndex()) return;
  TBRNIndex* index = constraint->GetEnforcingIndex();
  // The index is freed only while its Index field still points at its own slot in this table's
  // list. A stale or out-of-range position leaves the list as it is.
  if (index == nullptr || index->Index < 0 || index->Index >= table->Indexes->Count() ||
      table->Indexes->GetItem(index->Index) != index)
    return;
  // RemoveObject answers the removed object, which is deleted here because the list no longer owns
  // it.
  delete table->Indexes->RemoveObject(index->Index);
}

uint32_t referentialAction(const TBRNExprToken* action, uint32_t current) {
  // An absent ON UPDATE or ON DELETE clause keeps the current action. Example: a foreign key
  // without ON DELETE keeps constraint->DeleteAction unchanged.
  if (action == nullptr) return current;
  switch (action->Operation) {
    case opCascade:
      return kActionCascade;
    case opSetNull:
      return kActionSetNull;
    // SET DEFAULT arrives as opSetColumn and maps to kActionSetDefault.
    case opSetColumn:
      return kActionSetDefault;
    case opRestrict:
      return kActionRestrict;
    default:
      return current;
  }
}

// The target of a foreign key: the table itself when the REFERENCES name
// is its own (ownName: the stored name of a working copy), else a table of
// the Default schema visible to the user. The key is registered among the
// referencing constraints of the target's matching candidate key.
void applyForeignKeyTarget(TBRNLocalExprEvaluator& evaluator, TBRNBaseTable* table,
                           const std::string& ownName, TBRNConstraint* constraint,
                           TBRNExprToken* node) {
  const TBRNExprToken* targetName = Child(node, kConstraintTarget);
  // Foreign-key resolution cannot go on without a target name, so a missing one raises before any
  // state changes.
  if (targetName == nullptr) throw std::logic_error("A foreign key names no referenced table");
  TBRNBaseTable* target = table;
  // The name is compared with ownName rather than table->Name. Inside ALTER TABLE t the working
  // copy bears another name, so "REFERENCES t" resolves to the copy being defined and not to the
  // stored table.
  if (!TextEqualsIgnoreCase(targetName->Name, ownName)) {
    TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
    TBRNCatalog& catalog = *database.Catalog;
    // Other targets are looked up in the catalog's DefaultSchema for the current user, whatever
    // schema the table itself is in.
    target = static_cast<TBRNBaseTable*>(catalog.FindTable(catalog.DefaultSchema, targetName->Name,
                                                           database.GetCurrentUser(), true, true));
  }
  // The target is marked before the key is registered with it, so it is saved with its changed
  // list of referencing constraints.
  target->ReferencesChanged = true;
  target->SetModified(true);
  constraint->SetTargetTable(target);
  // The target column list is cleared and then rebuilt. When the statement names no target
  // columns, the list stays empty when FindCandidateKey is asked.
  constraint->TargetTableColumns->Clear();
  if (const TBRNExprToken* columns = Child(node, kConstraintTargetColumns)) {
    for (const TBRNExprToken* name : columns->Arguments()) {
      std::unique_ptr<TBRNTargetTableColumn> entry(
          static_cast<TBRNTargetTableColumn*>(constraint->TargetTableColumns->NewItem()));
      entry->SetColumn(findColumn(target, name->Name));
      constraint->TargetTableColumns->AddObject(entry.get());
      entry.release();
    }
  }
  TBRNConstraint* key = target->FindCandidateKey(constraint->TargetTableColumns.get());
  constraint->SetTargetConstraint(key);
  // Registers the foreign key in the candidate key's SourceConstraints, with this table as the
  // source. dropConstraint later reads that list to refuse dropping a key that is still
  // referenced.
  std::unique_ptr<TBRNSourceConstraint> source(
      static_cast<TBRNSourceConstraint*>(key->SourceConstraints->NewItem()));
  source->SetSourceTable(table);
  source->SetSourceConstraint(constraint);
  key->SourceConstraints->AddObject(source.get());
  source.release();
  // Actions are applied last. Each keeps the constraint's present action when its clause is
  // absent, so ALTER CONSTRAINT without ON UPDATE keeps the previous update action.
  constraint->SetUpdateAction(
      referentialAction(Child(node, kConstraintOnUpdate), constraint->UpdateAction));
  constraint->SetDeleteAction(
      referentialAction(Child(node, kConstraintOnDelete), constraint->DeleteAction));
}

// Takes a foreign key out of its target key's list of referencing
// constraints (nothing when it has none yet).
void detachForeignKey(TBRNConstraint* constraint) {
  // A zero TargetTableID means the key was never resolved, so there is neither a target to mark
  // nor a registration to undo.
  if (constraint->ConstraintType != kConstraintForeignKey || constraint->TargetTableID == 0) return;
  // The target is marked only when it is a base table. A target of another kind is not touched,
  // though its key registration is still removed below.
  if (auto* target = dynamic_cast<TBRNBaseTable*>(constraint->GetTargetTable())) {
    target->ReferencesChanged = true;
    target->SetModified(true);
  }
  // The target is marked even when no target constraint was resolved. The referencing list is left
  // alone only in that case.
  if (constraint->TargetConstraintID == 0) return;
  if (TBRNConstraint* key = constraint->GetTargetConstraint())
    key->RemoveSourceConstraint(constraint);
}

// The stored name a working copy stands for; the table's own name else.
struct TBRNDefinitionTarget {
  // The table the clauses change; for ALTER TABLE this is the working copy.
  TBRNBaseTable* Table;
  // The name that REFERENCES is compared with, so that a self-reference inside ALTER TABLE finds
  // the copy.
  std::string OwnName;
};

// A primary key replaces the internal "__PrimaryKey" (with its index).
void replaceInternalKey(TBRNBaseTable* table, bool altering) {
  // RemoveInternalPrimaryKey answers whether an internal key was removed. Bits are ORed only when
  // altering: CREATE TABLE builds the indexes itself and resets the flags before its commit.
  if (table->RemoveInternalPrimaryKey(false) && altering)
    orMask(table, kMaskInternalKeyRemoved | kMaskIndexFile);
}

void addColumnConstraints(TBRNLocalExprEvaluator& evaluator, const TBRNDefinitionTarget& target,
                          TBRNColumn* column, bool altering, TBRNExprToken* node) {
  const TBRNExprToken* list = Child(node, kColumnConstraints);
  if (list == nullptr) return;
  TBRNBaseTable* table = target.Table;
  // Each inline constraint becomes one constraint on this column. An unnamed one takes a type
  // prefix plus the column name; example: an unnamed CHECK on column price becomes "Check_price".
  for (TBRNExprToken* item : list->Arguments()) {
    std::unique_ptr<TBRNConstraint> constraint(
        static_cast<TBRNConstraint*>(table->Constraints->NewItem()));
    constraint->Name = item->Name;
    const bool unnamed = item->Name.empty();
    switch (item->Operation) {
      case opCheck:
        constraint->SetConstraintType(kConstraintCheck);
        if (unnamed) constraint->Name = "Check_" + column->Name;
        constraint->CheckExpr->SetText(item->Text);
        break;
      case opForeignKey:
        constraint->SetConstraintType(kConstraintForeignKey);
        if (unnamed) constraint->Name = "ForeignKey_" + column->Name;
        break;
      case opPrimaryKey:
        constraint->SetConstraintType(kConstraintPrimaryKey);
        if (unnamed) constraint->Name = "PrimaryKey";
        // The internal key is removed before the declared primary key is added, so the table never
        // holds both.
        replaceInternalKey(table, altering);
        break;
      case opUnique:
        constraint->SetConstraintType(kConstraintUnique);
        if (unnamed) constraint->Name = "UniqueKey_" + column->Name;
        break;
      default:
        throw std::logic_error("Unknown column constraint");
    }
    applyErrorClause(evaluator, constraint.get(), Child(item, kConstraintError));
    // A check names its columns through its condition, so only keys and foreign keys list this
    // column.
    if (item->Operation != opCheck) addConstraintColumn(constraint.get(), column);
    table->Constraints->AddObject(constraint.get());
    TBRNConstraint* added = constraint.release();
    // A check gets only its bits: it has no enforcing index and no target.
    if (item->Operation == opCheck) {
      orMask(table, kMaskAddCheck);
      continue;
    }
    // Primary, unique and foreign keys all OR the same bits. While creating, the enforcing index
    // is built now; while altering, it is left to the alteration.
    orMask(table, kMaskAddForeignKeyInline | kMaskIndexFile);
    if (!altering) addConstraintIndex(table, added);
    // The target is resolved after the constraint is in the table, so the key's registration
    // points at a constraint the table already owns.
    if (item->Operation == opForeignKey)
      applyForeignKeyTarget(evaluator, table, target.OwnName, added, item);
  }
}

void addColumn(TBRNLocalExprEvaluator& evaluator, const TBRNDefinitionTarget& target,
               TBRNExprToken* node, bool altering) {
  TBRNBaseTable* table = target.Table;
  std::unique_ptr<TBRNColumn> column(static_cast<TBRNColumn*>(table->Columns->NewItem()));
  applyColumnDefinition(evaluator, column.get(), node);
  const int32_t count = table->Columns->Count();
  // Without a position clause the column is appended, so position equals the current count.
  int32_t position = count;
  if (TBRNExprToken* at = Child(node, kColumnPosition)) {
    // The row-ID column keeps position 0.
    position = ClauseInteger(evaluator, at);
    if (position > count) position = count;
    if (position < 1) position = 1;
  }
  // A new column takes no value from a stored row position, which is the same marker
  // columnDifference gives a generated column whose expression changed.
  column->AlterSourcePosition = -1;
  table->Columns->InsertObject(position, column.get());
  TBRNColumn* added = column.release();
  // The column's own bits are ORed before its constraints add theirs.
  orMask(table, kMaskAddColumn);
  addColumnConstraints(evaluator, target, added, altering, node);
}

bool sameText(const std::unique_ptr<TBRNGeneratedColumnExpr>& a,
              const std::unique_ptr<TBRNGeneratedColumnExpr>& b) {
  // Two absent expressions count as equal, and one absent against one present as different.
  // Otherwise the SQL texts are compared with TextEqualsIgnoreCase.
  if (!a || !b) return !a && !b;
  return TextEqualsIgnoreCase(a->SQL, b->SQL);
}

bool sameText(const std::unique_ptr<TBRNComputedColumnExpr>& a,
              const std::unique_ptr<TBRNComputedColumnExpr>& b) {
  if (!a || !b) return !a && !b;
  return TextEqualsIgnoreCase(a->SQL, b->SQL);
}

bool holdsColumn(TBRNColumnReferences* references, int32_t columnID) {
  // Entries are matched by ColumnID, not by object, so entries of a working copy match the copy's
  // column of the same ID.
  for (int32_t i = 0; i < references->Count(); ++i)
    if (static_cast<TBRNColumnReference*>(references->GetItem(i))->ColumnID == columnID)
      return true;
  return false;
}

// Whether the selection holds the column (by identity or ID).
bool selects(TBRNConfigObjects* selection, const TBRNColumn* column) {
  // The ID test also matches an entry that is a different object for the same column.
  for (int32_t i = 0; i < selection->Count(); ++i)
    if (selection->GetItem(i) == column || selection->GetItem(i)->ID == column->ID) return true;
  return false;
}

// The change bits of a redefined column: whether its rows must be rewritten,
// its NOT NULL checked, and the keys, checks and indexes on it rebuilt.
int32_t columnDifference(TBRNBaseTable* table, TBRNColumn* changed, TBRNColumn* old) {
  // Shape compares type, subtype, length, size and scale. Example: Length 20 to 40 is a shape
  // change, which selects the rewrite bits and the referrer scans below.
  const bool sameShape = changed->DataType == old->DataType && changed->SubType == old->SubType &&
                         changed->Length == old->Length && changed->Size == old->Size &&
                         changed->Scale == old->Scale;
  const bool sameValues = changed->Generated == old->Generated &&
                          changed->Computed == old->Computed &&
                          sameText(changed->GeneratedExpr, old->GeneratedExpr) &&
                          sameText(changed->ComputedExpr, old->ComputedExpr);
  // Shape and values both unchanged gives kMaskColumnKept; anything else gives
  // kMaskColumnRewritten.
  int32_t mask = sameShape && sameValues ? kMaskColumnKept : kMaskColumnRewritten;
  // Compression counts only for LOB columns, and only when it differs.
  if (changed->DataType == dtLob && changed->BlobCompression != old->BlobCompression)
    mask |= kMaskBlobCompression;
  // Only turning NOT NULL on adds bits, since existing rows must then be checked. Turning it off
  // adds none.
  if (changed->NotNull && !old->NotNull) mask |= kMaskNotNullOn;
  // A collation change alone still scans the constraints. Indexes are scanned only on a shape or
  // value change, and their collations are synced later by alterColumn.
  if (!sameShape || !sameValues || changed->Collation != old->Collation) {
    for (int32_t i = 0; i < table->Constraints->Count(); ++i) {
      TBRNConstraint* constraint = table->Constraints->GetItem(i);
      if (constraint->ConstraintType == kConstraintCheck) {
        // A condition not compiled yet names no columns: it is checked anew.
        if (!constraint->ReferencedColumns || constraint->ReferencedColumns->Count() == 0 ||
            selects(constraint->ReferencedColumns.get(), old))
          mask |= kMaskCheckReferrer;
      } else if (holdsColumn(constraint->Columns.get(), old->ID)) {
        mask |= kMaskKeyReferrer;
      }
    }
  }
  if (!sameShape || !sameValues) {
    for (int32_t i = 0; i < table->Indexes->Count(); ++i) {
      TBRNIndex* index = table->Indexes->GetItem(i);
      // Constraint indexes are skipped here; their constraints already ORed kMaskKeyReferrer in
      // the loop above.
      if (index->IsConstraintIndex() || !holdsColumn(index->Columns.get(), old->ID)) continue;
      // Each ordinary index on the column is marked for rebuild, and its matching entries are told
      // the column's new type.
      index->RebuildNeeded = true;
      for (int32_t j = 0; j < index->Columns->Count(); ++j) {
        TBRNIndexColumn* entry = index->Columns->GetItem(j);
        if (entry->ColumnID == old->ID) entry->ColumnTypeChanged(changed);
      }
      mask |= kMaskIndexReferrer;
    }
  }
  // Only a generated column whose expression changed loses its source position. Example: a+1
  // becoming a+2 yields -1; every other change carries the old position over.
  if (changed->Generated && old->Generated && !sameText(changed->GeneratedExpr, old->GeneratedExpr))
    changed->AlterSourcePosition = -1;
  else
    changed->AlterSourcePosition = old->AlterSourcePosition;
  return mask;
}

// ALTER COLUMN ... AS: the column takes the new definition, keeping its ID
// and the value it takes from the stored row.
void alterColumn(TBRNLocalExprEvaluator& evaluator, const TBRNDefinitionTarget& target,
                 TBRNColumn* column, TBRNExprToken* node) {
  TBRNBaseTable* table = target.Table;
  std::unique_ptr<TBRNColumn> changed(static_cast<TBRNColumn*>(table->Columns->NewItem()));
  // The ID is copied first so that columnDifference can match referrers by ID.
  changed->ID = column->ID;
  applyColumnDefinition(evaluator, changed.get(), node);
  // The difference is computed while column still holds the old definition; after Assign there
  // would be nothing left to compare.
  orMask(table, columnDifference(table, changed.get(), column));
  // Index and the source position decided by columnDifference are saved and set again after
  // Assign. The column therefore keeps its place in the list whatever Assign copies.
  const int32_t index = column->Index;
  const int32_t source = changed->AlterSourcePosition;
  column->Assign(changed.get(), false);
  column->Index = index;
  column->AlterSourcePosition = source;
  // Index entries take the column's new collation here, which is why columnDifference does not
  // scan indexes on a collation-only change.
  table->SyncIndexCollations(column);
  // altering is false, so constraints declared in the new definition get their enforcing index
  // immediately, and a primary key there ORs no key-removal bits.
  addColumnConstraints(evaluator, target, column, false, node);
}

TBRNColumn* findAlterableColumn(TBRNBaseTable* table, const std::string& name) {
  // CheckNotSystem raises before any clause changes a column that it refuses.
  TBRNColumn* column = findColumn(table, name);
  column->CheckNotSystem();
  return column;
}

void renameColumn(TBRNBaseTable* table, TBRNExprToken* node) {
  TBRNColumn* column = findAlterableColumn(table, node->Name);
  // The new name is the name of child 0.
  const std::string newName = ChildName(node, 0);
  // The clash check runs first, and propagation runs while the column still bears its old name;
  // only then is the column itself renamed.
  table->Columns->CheckNewName(column, newName);
  column->PropagateRename(newName);
  column->SetName(newName);
  orMask(table, kMaskRenameColumn);
}

// The first object of the table itself that uses the column: a key, a
// check condition, an index, a trigger's column list, or a generated or
// computed column; nullptr when none does.
TBRNConfigObject* tableReferrerOf(TBRNBaseTable* table, TBRNColumn* column) {
  // The lambda treats an absent list as not using the column.
  const auto uses = [column](TBRNConfigObjects* list) {
    return list != nullptr && selects(list, column);
  };
  // Scans constraints, then indexes, then trigger column lists, then other columns. The first
  // match found is the one the drop error names.
  for (int32_t i = 0; i < table->Constraints->Count(); ++i) {
    TBRNConstraint* constraint = table->Constraints->GetItem(i);
    if (constraint->Columns && holdsColumn(constraint->Columns.get(), column->ID))
      return constraint;
    if (uses(constraint->ReferencedColumns.get())) return constraint;
  }
  for (int32_t i = 0; i < table->Indexes->Count(); ++i) {
    TBRNIndex* index = table->Indexes->GetItem(i);
    if (holdsColumn(index->Columns.get(), column->ID)) return index;
  }
  for (int32_t i = 0; i < table->Triggers->Count(); ++i) {
    TBRNTrigger* trigger = table->Triggers->GetItem(i);
    if (holdsColumn(trigger->TriggerColumns.get(), column->ID)) return trigger;
  }
  for (int32_t i = 0; i < table->Columns->Count(); ++i) {
    TBRNColumn* other = table->Columns->GetItem(i);
    // The column itself is skipped, so its own UsedColumns never block its drop.
    if (other != column && uses(other->UsedColumns.get())) return other;
  }
  return nullptr;
}

void dropColumn(TBRNBaseTable* table, TBRNExprToken* node) {
  TBRNColumn* column = findAlterableColumn(table, node->Name);
  // The working copy's own objects are checked here: the catalog's referrer
  // walk sees the stored table, not its copy.
  if (TBRNConfigObject* referrer = tableReferrerOf(table, column))
    column->RaiseStillReferenced(referrer, "dropped");
  // After the copy's own objects pass, the catalog's check covers objects outside the table.
  column->CheckNotReferenced("dropped");
  // The column is taken out at its current Index and freed.
  delete table->Columns->RemoveObject(column->Index);
  orMask(table, kMaskDropColumn);
}

// MOVE TO n: n limited to the column count and kept at 1 or above, so that
// the row-ID column stays first; the column then stands before the column
// that stood at n (at the end for the count).
void moveColumn(TBRNLocalExprEvaluator& evaluator, TBRNBaseTable* table, TBRNColumn* column,
                TBRNExprToken* node) {
  const int32_t count = table->Columns->Count();
  // The position clause is required here; it is evaluated before any change.
  int32_t position = ClauseInteger(evaluator, Child(node, kColumnPosition));
  if (position > count) position = count;
  if (position < 1) position = 1;
  const int32_t current = column->Index;
  // Moving a column to where it already stands changes nothing and ORs no bits.
  if (position == current) return;
  TBRNConfigObject* taken = table->Columns->RemoveObject(current);
  // Removing first shifts later columns down by one. Example: [rowid,a,b,c], moving a (index 1) TO
  // 3 removes it and inserts at 2, giving [rowid,b,a,c]; c TO 1 gives [rowid,c,a,b].
  table->Columns->InsertObject(position < current ? position : position - 1, taken);
  orMask(table, kMaskMoveColumn);
}

void alterColumnAttribute(TBRNLocalExprEvaluator& evaluator, const TBRNDefinitionTarget& target,
                          TBRNExprToken* node) {
  TBRNBaseTable* table = target.Table;
  TBRNColumn* column = findAlterableColumn(table, node->Name);
  // The item's operation selects the change. DROP DEFAULT, DESCRIPTION and SET ... (a default) OR
  // no bits; any unlisted operation is a full redefinition.
  switch (node->Operation) {
    case opDropDefault:
      column->SetHasDefault(false);
      break;
    case opMoveTo:
      moveColumn(evaluator, table, column, node);
      break;
    case opRestartWith: {
      // The seed is evaluated before the identity check, so a failing seed expression raises its
      // own error even on a column that is not an identity.
      const int32_t seed = ClauseInteger(evaluator, Child(node, kColumnRestart));
      if (!column->IsIdentity()) column->RaiseRestartNotIdentity();
      column->SetIdentitySeed(seed);
      column->SetRestartIdentity(true);
      orMask(table, kMaskRestart);
      break;
    }
    case opDescription:
      if (TBRNExprToken* description = Child(node, kColumnDescription))
        column->SetDescription(ClauseText(evaluator, description));
      break;
    case opSetColumn:
      column->SetHasDefault(true);
      // SET stores the value clause's text as the default expression; it is not evaluated here.
      column->DefaultExpr->SetText(Child(node, kColumnValue)->Text);
      break;
    default:
      alterColumn(evaluator, target, column, node);
      break;
  }
}

// ---- Table constraints

void applyConstraintDefinition(TBRNLocalExprEvaluator& evaluator, TBRNBaseTable* table,
                               TBRNConstraint* constraint, TBRNExprToken* node) {
  // Check is the default type and is kept only for opCheck; any unlisted operation raises.
  int32_t type = kConstraintCheck;
  std::string prefix;
  switch (node->Operation) {
    case opCheck:
      prefix = "Check_";
      break;
    case opForeignKey:
      type = kConstraintForeignKey;
      prefix = "ForeignKey_";
      break;
    case opUnique:
      type = kConstraintUnique;
      prefix = "UniqueKey_";
      break;
    case opPrimaryKey:
      // A primary key has no prefix because its unnamed name is fixed.
      type = kConstraintPrimaryKey;
      break;
    default:
      throw std::logic_error("Unknown table constraint");
  }
  constraint->SetConstraintType(type);
  std::string name = node->Name;
  // An unnamed key or check takes MakeUniqueName of its prefix over the table's constraints; an
  // unnamed primary key is always named "PrimaryKey".
  if (name.empty())
    name = type == kConstraintPrimaryKey ? std::string("PrimaryKey")
                                         : table->Constraints->MakeUniqueName(prefix);
  constraint->SetName(name);
  if (type == kConstraintCheck) {
    constraint->CheckExpr->SetText(node->Text);
  } else {
    // The column list is cleared before it is filled, so the definition alone decides the
    // constraint's columns.
    constraint->Columns->Clear();
    // Key columns are resolved by name in the table, in the order they are listed.
    if (const TBRNExprToken* columns = Child(node, kConstraintColumns))
      for (const TBRNExprToken* column : columns->Arguments())
        addConstraintColumn(constraint, findColumn(table, column->Name));
  }
  applyErrorClause(evaluator, constraint, Child(node, kConstraintError));
  if (TBRNExprToken* description = Child(node, kConstraintDescription))
    constraint->SetDescription(ClauseText(evaluator, description));
}

void addTableConstraint(TBRNLocalExprEvaluator& evaluator, const TBRNDefinitionTarget& target,
                        TBRNExprToken* node, bool altering) {
  TBRNBaseTable* table = target.Table;
  std::unique_ptr<TBRNConstraint> constraint(
      static_cast<TBRNConstraint*>(table->Constraints->NewItem()));
  applyConstraintDefinition(evaluator, table, constraint.get(), node);
  // The internal key goes before the declared primary key is added.
  if (constraint->ConstraintType == kConstraintPrimaryKey) replaceInternalKey(table, altering);
  table->Constraints->AddObject(constraint.get());
  TBRNConstraint* added = constraint.release();
  // A check added while creating ORs nothing, because createTable resets the flags before its
  // commit anyway.
  if (added->ConstraintType == kConstraintCheck) {
    if (altering) orMask(table, kMaskAddCheck);
    return;
  }
  // While altering, only bits are ORed and the alteration builds the index; while creating, it is
  // built here.
  if (altering) {
    orMask(table, kMaskAddKey);
  } else {
    addConstraintIndex(table, added);
  }
  // The target is resolved after the key is in the table, so a foreign key referencing a key
  // declared earlier in the same table finds it.
  if (added->ConstraintType == kConstraintForeignKey)
    applyForeignKeyTarget(evaluator, table, target.OwnName, added, node);
}

TBRNConstraint* findAlterableConstraint(TBRNBaseTable* table, const std::string& name) {
  auto* constraint = static_cast<TBRNConstraint*>(table->Constraints->FindByName(name, true));
  // System constraints and internal ones (such as the internal primary key) raise here, so they
  // cannot be altered, renamed or dropped by name.
  constraint->CheckNotSystem();
  if (constraint->Internal) constraint->RaiseSystemObject();
  return constraint;
}

// ALTER CONSTRAINT ... AS: the constraint keeps its ID, its enforcing index
// (columns rebuilt) and, for keys, the foreign keys that reference it.
void alterConstraint(TBRNLocalExprEvaluator& evaluator, const TBRNDefinitionTarget& target,
                     TBRNConstraint* constraint, TBRNExprToken* node) {
  TBRNBaseTable* table = target.Table;
  std::unique_ptr<TBRNConstraint> changed(
      static_cast<TBRNConstraint*>(table->Constraints->NewItem()));
  changed->ID = constraint->ID;
  // The definition is built into a fresh item, so nothing on the live constraint changes until the
  // checks below pass.
  applyConstraintDefinition(evaluator, table, changed.get(), node);
  // Changing the constraint's type raises before any bits are ORed or links are touched.
  constraint->CheckTypeUnchanged(changed->ConstraintType);
  orMask(table, constraint->CompareDefinition(changed.get()));
  // The old target registration is undone before Assign replaces the target. The foreign-key
  // resolution below registers the constraint again, so no duplicate entry is left in the key's
  // list.
  detachForeignKey(constraint);
  // The list position, enforcing index ID and, for keys, the referencing foreign keys are copied
  // into changed so that Assign keeps them.
  changed->Index = constraint->Index;
  changed->EnforcingIndexID = constraint->EnforcingIndexID;
  if (constraint->IsKey())
    changed->SourceConstraints->Assign(constraint->SourceConstraints.get(), false);
  constraint->Assign(changed.get(), false);
  if (constraint->ConstraintType == kConstraintCheck) return;
  // The enforcing index keeps its identity; only its columns are rebuilt from the new key columns.
  if (TBRNIndex* index = constraint->GetEnforcingIndex()) {
    index->Columns->Clear();
    for (int32_t i = 0; i < constraint->Columns->Count(); ++i)
      addIndexColumn(index, constraint->Columns->GetItem(i)->GetColumn());
    orMask(table, kMaskIndexFile);
  }
  if (constraint->ConstraintType == kConstraintForeignKey)
    applyForeignKeyTarget(evaluator, table, target.OwnName, constraint, node);
}

void renameConstraint(TBRNBaseTable* table, TBRNExprToken* node) {
  TBRNConstraint* constraint = findAlterableConstraint(table, node->Name);
  const std::string newName = ChildName(node, 0);
  // Only the constraint is renamed; its enforcing index keeps its name.
  table->Constraints->CheckNewName(constraint, newName);
  constraint->SetName(newName);
  orMask(table, kMaskRenameConstraint);
}

// DROP CONSTRAINT: with its enforcing index; a dropped primary key gives
// the table its internal key on "__RowID" again, index included, as a
// table created without a key has it.
void dropConstraint(TBRNBaseTable* table, TBRNExprToken* node) {
  TBRNConstraint* constraint = findAlterableConstraint(table, node->Name);
  // Foreign keys of other tables are listed with the key they reference.
  if (constraint->IsKey() && constraint->SourceConstraints &&
      constraint->SourceConstraints->Count() > 0) {
    TBRNSourceConstraint* source = constraint->SourceConstraints->GetItem(0);
    TBRNConfigObject* referrer = source->GetSourceConstraint();
    constraint->RaiseStillReferenced(referrer != nullptr ? referrer : source, "dropped");
  }
  constraint->CheckNotReferenced("dropped");
  const int32_t type = constraint->ConstraintType;
  // The bits are ORed before anything is removed, while the type can still be read.
  orMask(table, type == kConstraintCheck ? kMaskDropCheck : kMaskDropKey);
  if (type == kConstraintPrimaryKey) orMask(table, kMaskDropPrimaryKey);
  // The target registration is undone and the index freed before the constraint is deleted, since
  // both read the constraint.
  detachForeignKey(constraint);
  removeConstraintIndex(table, constraint);
  delete table->Constraints->RemoveObject(constraint->Index);
  // The replacement key is added only after the old one has left the list.
  if (type == kConstraintPrimaryKey) table->AddPrimaryKey(false);
}

// ---- LIKE

// Copies the columns of the LIKE source, each a plain column unless the
// INCLUDING option of what it has (identity, default, generation) was given.
// INCLUDING CONSTRAINTS, INDEXES and TRIGGERS are accepted and copy nothing
// more: the new table gets its own keys, indexes and triggers by name.
void copyLikeColumns(TBRNLocalExprEvaluator& evaluator, TBRNBaseTable* table, TBRNExprToken* like) {
  // Each option counts as given when its slot is present.
  const bool identity = Child(like, kLikeIdentity) != nullptr;
  const bool defaults = Child(like, kLikeDefaults) != nullptr;
  const bool generated = Child(like, kLikeGenerated) != nullptr;

  TBRNLocalDatabaseManager* database = &DatabaseOf(evaluator);
  bool opened = false;
  // A source in another database is opened with a shared lock, and closed on both the success and
  // the failure path.
  if (!like->GetDatabaseName().empty()) {
    TBRNLocalSessionManager& session = SessionOf(evaluator);
    auto* entry = static_cast<TBRNDatabaseContainer*>(
        session.Config->Databases->FindByName(like->GetDatabaseName(), true));
    database = session.GetDatabaseManager(entry);
    database->OpenDatabase(kBRNLockTypeShared);
    opened = true;
  }
  try {
    // The read bracket lives inside the try block, so it is released before CloseDatabase runs on
    // either path.
    TBRNCatalogReadBracket read(*database);
    TBRNSchema* schema = database->FindSchema(like->SchemaName);
    auto* source = static_cast<TBRNVirtualTable*>(
        database->Catalog->FindTable(schema, like->Name, database->GetCurrentUser(), true, true));
    for (int32_t i = 0; i < source->Columns->Count(); ++i) {
      TBRNColumn* original = source->Columns->GetItem(i);
      // Internal columns are not copied.
      if (original->Internal) continue;
      std::unique_ptr<TBRNColumn> column(static_cast<TBRNColumn*>(table->Columns->NewItem()));
      // ID 0 and Index -1 make the copy a new column of this table rather than the source's
      // column.
      column->Assign(original, false);
      column->ID = 0;
      column->Index = -1;
      // The branches exclude one another, so at most one of identity, default and generation is
      // stripped from any one column.
      if (column->IsIdentity() && !identity) {
        column->SetIdentity(false);
        column->SetIdentityByDefault(false);
        column->SetIdentitySeed(0);
        column->SetIdentityIncrement(1);
        column->SetReadOnly(false);
      } else if (column->HasDefault && !defaults) {
        column->SetHasDefault(false);
      } else if (column->Generated && !generated) {
        column->SetGenerated(false);
        column->SetReadOnly(false);
      }
      // Copied columns are appended after whatever the statement defined before the LIKE element.
      table->Columns->AddObject(column.get());
      column.release();
    }
  } catch (...) {
    if (opened) {
      try {
        // A failing close is swallowed, and the copy's exception is rethrown.
        database->CloseDatabase(false);
      } catch (...) {
        // The copy's failure is the one to report.
      }
    }
    throw;
  }
  if (opened) database->CloseDatabase(false);
}

// ---- Tables

template <typename TSetter>
void applyIntegerClause(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node, int32_t index,
                        TSetter&& setter) {
  // The setter runs only when the clause is present, so an absent clause leaves the table's value
  // as it was.
  if (TBRNExprToken* clause = Child(node, index)) setter(ClauseInteger(evaluator, clause));
}

// The storage clauses 4-16 of CREATE and ALTER TABLE, in their order.
void applyStorageClauses(TBRNLocalExprEvaluator& evaluator, TBRNBaseTable* table,
                         TBRNExprToken* node) {
  // Children 4 to 16 are read in order. ALTER TABLE runs this on the working copy and then
  // replaces the flags with GetPhysicalChanges.
  if (TBRNExprToken* description = Child(node, 4))
    table->SetDescription(ClauseText(evaluator, description));
  if (TBRNExprToken* version = Child(node, 5)) table->SetVersion(ClauseDecimal(evaluator, version));
  if (TBRNExprToken* readOnly = Child(node, 6))
    table->SetReadOnly(ClauseBoolean(evaluator, readOnly));
  if (TBRNExprToken* encrypted = Child(node, 7))
    table->SetEncrypted(ClauseBoolean(evaluator, encrypted));
  applyIntegerClause(evaluator, node, 8, [&](int32_t v) { table->SetIndexPageSize(v); });
  applyIntegerClause(evaluator, node, 9, [&](int32_t v) { table->SetBlobBlockSize(v); });
  applyIntegerClause(evaluator, node, 10, [&](int32_t v) { table->SetPublishBlockSize(v); });
  applyIntegerClause(evaluator, node, 11, [&](int32_t v) { table->SetPublishCompression(v); });
  applyIntegerClause(evaluator, node, 12, [&](int32_t v) { table->SetMaxRowBufferSize(v); });
  applyIntegerClause(evaluator, node, 13, [&](int32_t v) { table->SetMaxIndexBufferSize(v); });
  applyIntegerClause(evaluator, node, 14, [&](int32_t v) { table->SetMaxBlobBufferSize(v); });
  applyIntegerClause(evaluator, node, 15, [&](int32_t v) { table->SetMaxPublishBufferSize(v); });
  if (TBRNExprToken* attributes = Child(node, 16))
    table->SetAttributes(ClauseText(evaluator, attributes));
}

// The AS form: the columns of the query, renamed in order (after the
// row-ID column) by the names of the column list when one was given.
void defineResultColumns(TBRNLocalDatabaseManager& database, TBRNBaseTable* table,
                         TBRNExprToken* node) {
  // The query is child 0 of the AS clause. The result columns come from DefineResultTable.
  TBRNExprToken* query = Child(Child(node, 1), 0);
  database.Catalog->DefineResultTable(query, table, true, false);
  const TBRNExprToken* elements = Child(node, kTableElements);
  if (elements == nullptr) return;
  for (int32_t i = 0; i < elements->ArgumentCount(); ++i) {
    const TBRNExprToken* element = elements->Argument(i);
    // A list element gives its name through its first argument, or through itself when it has no
    // arguments.
    const TBRNExprToken* name = element->ArgumentCount() > 0 ? element->Argument(0) : element;
    // Names beyond the result columns are ignored. Example: a two-column query gives 3 columns
    // with the row ID, so a third name stops the loop at i 2.
    if (i + 1 >= table->Columns->Count()) break;
    // The offset i + 1 skips the row-ID column at position 0.
    TBRNColumn* column = table->Columns->GetItem(i + 1);
    table->Columns->CheckNewName(column, name->Name);
    column->SetName(name->Name);
  }
}

void defineTableElements(TBRNLocalExprEvaluator& evaluator, TBRNBaseTable* table,
                         TBRNExprToken* node) {
  // The row-ID column comes first, so declared columns start at position 1, which addColumn's
  // clamp keeps free.
  table->AddRowIDColumn();
  applyStorageClauses(evaluator, table, node);
  const TBRNDefinitionTarget target{table, table->Name};
  if (const TBRNExprToken* elements = Child(node, kTableElements)) {
    for (const TBRNExprToken* element : elements->Arguments()) {
      TBRNExprToken* item = Child(element, 0);
      // Elements without a child are skipped.
      if (item == nullptr) continue;
      // Column and constraint names are dispatched by token kind; any other element is taken as a
      // LIKE clause.
      if (item->Kind == tkColumnName)
        addColumn(evaluator, target, item, false);
      else if (item->Kind == tkConstraintName)
        addTableConstraint(evaluator, target, item, false);
      else
        copyLikeColumns(evaluator, table, item);
    }
  }
  table->Compile();
  table->Uncompile();
  // The primary key is ensured only after every element is applied, so a key declared anywhere in
  // the list is seen first.
  table->EnsurePrimaryKey();
  table->Validate();
}

// Drops a table that CREATE TABLE ... AS committed before its query step
// failed; the step's error is the one reported.
void dropCommittedTable(TBRNLocalDatabaseManager& database, TBRNBaseTable* table, bool temporary) {
  try {
    // A temporary table is dropped by its object, a stored one by its name.
    if (temporary)
      database.DropTemporaryTable(table);
    else
      database.DropTable(table->Name);
  } catch (...) {
    // The query step's failure is the one to report.
  }
}

void createTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  const TBRNExprToken* nameNode = Child(node, 0);
  if (nameNode == nullptr) throw std::logic_error("CREATE TABLE names no table");
  // Variant 1 of the name marks a temporary table; every create, commit, rollback and drop below
  // branches on it.
  const bool temporary = nameNode->Variant == 1;
  TBRNExprToken* as = Child(node, 1);
  TBRNExprToken* fromUpdates = Child(node, 2);
  TBRNCreateTableQueryStep step;
  // The step is checked before the table exists, so a refusal leaves nothing to roll back.
  if (as != nullptr && Child(as, 1) != nullptr) {
    step = currentQueryStep();
    if (!step)
      throw EBRNException(kBRNUnknownErrorCode,
                          FormatText("This statement cannot be executed by this engine yet (%s)",
                                     {"CREATE TABLE " + nameNode->Name}));
  }

  TBRNBaseTable* table = temporary ? database.CreateTemporaryTable(nameNode->Name, true)
                                   : database.CreateTable(nameNode->Name);
  try {
    // The three forms exclude one another. AS takes precedence over FROM UPDATES, and plain
    // element definitions come last.
    if (as != nullptr) {
      defineResultColumns(database, table, node);
    } else if (fromUpdates != nullptr) {
      database.Catalog->DefinePublishedUpdatesTable(table);
    } else {
      defineTableElements(evaluator, table, node);
    }
    // The bits gathered during definition are cleared before the commit.
    table->AlterationFlags = 0;
    if (temporary)
      database.CommitCreateTemporaryTable(table);
    else
      database.CommitCreateTable(table);
  } catch (...) {
    try {
      // Rollback errors are swallowed so that the definition's exception is the one rethrown.
      if (temporary)
        database.RollbackCreateTemporaryTable(table);
      else
        database.RollbackCreateTable(table);
    } catch (...) {
      // The definition's failure is the one to report.
    }
    throw;
  }

  // Forms without a step count as filled.
  bool filled = true;
  try {
    if (step) {
      // The step receives the query, child 0 of AS, and answers whether it filled the table.
      filled = step(evaluator, database, table, Child(as, 0));
    } else if (fromUpdates != nullptr) {
      // The manager is opened with a shared lock for the read and closed with the same arguments
      // on both paths.
      auto& manager = dynamic_cast<TBRNTableManager&>(
          *database.TableManagers->OpenManager(table, kBRNLockTypeShared));
      try {
        database.ReadUpdateFile(ChildName(fromUpdates, 0), ChildName(fromUpdates, 1),
                                TBRNStringsList(), manager);
      } catch (...) {
        try {
          manager.Close(false, true);
        } catch (...) {
          // The read's failure is the one to report.
        }
        throw;
      }
      manager.Close(false, true);
    }
  } catch (...) {
    // By now the table is committed, so any failure of the fill drops it again.
    dropCommittedTable(database, table, temporary);
    throw;
  }
  // A stopped fill leaves no half-filled table behind.
  if (!filled) {
    // A failure of this drop is not swallowed; it reaches the caller.
    if (temporary)
      database.DropTemporaryTable(table);
    else
      database.DropTable(table->Name);
  }
}

// Messages about the working copy name the table the user altered.
[[noreturn]] void raiseForStoredName(const EBRNException& error, const std::string& copyName,
                                     const std::string& storedName) {
  std::string message = error.ErrorMessage;
  // Each occurrence of "table <copy name>" in the message becomes "table <stored name>".
  const std::string from = "table " + copyName;
  const std::string to = "table " + storedName;
  for (size_t at = message.find(from); at != std::string::npos;
       at = message.find(from, at + to.size())) {
    const size_t end = at + from.size();
    // An occurrence followed by a letter, digit or underscore belongs to a longer name and is
    // kept. Example: with copy name C, the message "table C2" stays as it is.
    if (end < message.size() &&
        (std::isalnum(static_cast<unsigned char>(message[end])) != 0 || message[end] == '_')) {
      // The position is set so that the next search, which adds to.size(), starts at end, just
      // past the skipped text.
      at = end - to.size();
      continue;
    }
    message.replace(at, from.size(), to);
  }
  // Code, line and column are kept; only the message text changes.
  throw EBRNException(error.ErrorCode, message, error.ErrorLine, error.ErrorColumn);
}

void applyAlteration(TBRNLocalExprEvaluator& evaluator, const TBRNDefinitionTarget& target,
                     TBRNExprToken* alteration) {
  TBRNBaseTable* copy = target.Table;
  TBRNExprToken* item = Child(alteration, 0);
  if (item == nullptr) throw std::logic_error("An alteration names no column or constraint");
  // The item's token kind decides between column and constraint for every alteration.
  const bool column = item->Kind == tkColumnName;
  switch (alteration->Operation) {
    case opAdd:
      if (column)
        addColumn(evaluator, target, item, true);
      else
        addTableConstraint(evaluator, target, item, true);
      return;
    case opAlter:
      if (column) {
        alterColumnAttribute(evaluator, target, item);
      } else {
        TBRNConstraint* constraint = findAlterableConstraint(copy, item->Name);
        // For a constraint, DESCRIPTION changes only the description; any other operation
        // redefines the constraint.
        if (item->Operation == opDescription) {
          if (TBRNExprToken* description = Child(item, kConstraintDescription))
            constraint->SetDescription(ClauseText(evaluator, description));
        } else {
          alterConstraint(evaluator, target, constraint, item);
        }
      }
      return;
    case opDrop:
      if (column)
        dropColumn(copy, item);
      else
        dropConstraint(copy, item);
      return;
    case opRename:
      if (column)
        renameColumn(copy, item);
      else
        renameConstraint(copy, item);
      return;
    default:
      throw std::logic_error("Unknown table alteration");
  }
}

void alterTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  TBRNBaseTable* table = database.BeginAlterTable(ChildName(node, 0));
  // copy starts as nullptr, so the rollback receives nullptr when CreateWorkingCopy itself fails.
  TBRNBaseTable* copy = nullptr;
  try {
    copy = database.CreateWorkingCopy(table);
    // Reset before the storage clauses run; the bits then come from comparing the copy with the
    // stored table.
    copy->AlterationFlags = 0;
    applyStorageClauses(evaluator, copy, node);
    // The flags are replaced, not ORed: storage changes are measured by GetPhysicalChanges before
    // any alteration adds its own bits.
    copy->AlterationFlags = copy->GetPhysicalChanges(table);
    // OwnName is the stored name, so REFERENCES naming the altered table resolves to the copy.
    const TBRNDefinitionTarget target{copy, table->Name};
    if (const TBRNExprToken* alterations = Child(node, kTableElements)) {
      // Only EBRNException messages are rewritten; every other exception passes on unchanged to
      // the outer rollback.
      try {
        for (TBRNExprToken* alteration : alterations->Arguments())
          applyAlteration(evaluator, target, alteration);
      } catch (const EBRNException& error) {
        raiseForStoredName(error, copy->Name, table->Name);
      }
    }
    // Uncompiled, then compiled, after all alterations.
    copy->Uncompile();
    copy->Compile();
    // The copy's files are built from the stored rows, which the tables its
    // keys reference have already accepted; opening those tables would make
    // them look up keys that only the copy holds yet.
    TableManagerOf(database, copy).SuppressReferences = true;
    // SuppressReferences is set before AlterTable builds the copy's files.
    database.AlterTable(table, copy);
  } catch (...) {
    try {
      // A failed rollback is swallowed so that the alteration's exception is rethrown.
      database.RollbackAlterTable(table, copy);
    } catch (...) {
      // The alteration's failure is the one to report.
    }
    throw;
  }
}

void dropTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 0 names the table.
  DatabaseOf(evaluator).DropTable(ChildName(node, 0));
}

void renameTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 0 is the current name and child 1 the new one.
  DatabaseOf(evaluator).RenameTable(ChildName(node, 0), ChildName(node, 1));
}

// ---- Indexes and text indexes: name, ON table, column list, DESCRIPTION;
// a text index then INDEXED WORD LENGTH, FILTER TYPE COLUMN, WORD GENERATOR.

void addIndexColumns(TBRNBaseTable* table, TBRNIndex* index, const TBRNExprToken* columns) {
  // The list is cleared first, so ALTER INDEX replaces the columns entirely; without a column list
  // the index has none.
  index->Columns->Clear();
  if (columns == nullptr) return;
  for (const TBRNExprToken* item : columns->Arguments()) {
    std::unique_ptr<TBRNIndexColumn> entry(
        static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
    entry->SetColumn(findColumn(table, item->Name));
    // Children of an index column: nil, COLLATE, ASC or DESC.
    if (const TBRNExprToken* collate = Child(item, 1)) {
      // COLLATE arrives either as a collation-name token or as a node whose first child is the
      // name.
      const TBRNExprToken* name = collate->Kind == tkCollationName ? collate : Child(collate, 0);
      if (name != nullptr) entry->SetCollation(resolveCollation(catalogOf(table), name->Name));
    }
    // Only opDescending sets DESC; an absent or other order child leaves the column ascending.
    if (const TBRNExprToken* order = Child(item, 2);
        order != nullptr && order->Operation == opDescending)
      entry->SetDescending(true);
    index->Columns->AddObject(entry.get());
    entry.release();
  }
}

void applyIndexDefinition(TBRNLocalExprEvaluator& evaluator, TBRNBaseTable* table, TBRNIndex* index,
                          TBRNExprToken* node) {
  // The type is set on every define, so ALTER INDEX also makes the index ordinary. Child 2 holds
  // the columns and child 3 the description.
  index->SetIndexType(kIndexOrdinary);
  addIndexColumns(table, index, Child(node, 2));
  if (TBRNExprToken* description = Child(node, 3))
    index->SetDescription(ClauseText(evaluator, description));
}

void applyTextIndexDefinition(TBRNLocalExprEvaluator& evaluator, TBRNBaseTable* table,
                              TBRNIndex* index, TBRNExprToken* node) {
  index->SetIndexType(kIndexText);
  // Child 4 is the word length, read before the columns.
  if (TBRNExprToken* length = Child(node, 4))
    index->SetIndexedWordLength(ClauseInteger(evaluator, length));
  addIndexColumns(table, index, Child(node, 2));
  if (TBRNExprToken* description = Child(node, 3))
    index->SetDescription(ClauseText(evaluator, description));
  if (const TBRNExprToken* filter = Child(node, 5))
    index->SetFilterTypeColumn(filter->Name.empty() ? nullptr : findColumn(table, filter->Name));
  if (const TBRNExprToken* generator = Child(node, 6)) {
    TBRNWordGenerator* found = nullptr;
    // An empty generator name sets none; any other name is looked up in the session configuration.
    if (!generator->Name.empty())
      found = static_cast<TBRNWordGenerator*>(
          SessionOf(evaluator).Config->WordGenerators->FindByName(generator->Name, true));
    index->SetWordGenerator(found);
  }
  // The word length and the filter column are checked before the index is
  // built.
  index->Validate();
}

using TBRNIndexDefinition = void (*)(TBRNLocalExprEvaluator&, TBRNBaseTable*, TBRNIndex*,
                                     TBRNExprToken*);

template <TBRNIndexDefinition Apply>
void createIndex(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  TBRNBaseTable* table = nullptr;
  // Child 1 names the table and child 0 the index.
  TBRNIndex* index = database.CreateIndex(ChildName(node, 1), table, ChildName(node, 0));
  try {
    Apply(evaluator, table, index, node);
    database.CommitCreateIndex(table, index);
  } catch (...) {
    try {
      database.RollbackCreateIndex(table, index);
    } catch (...) {
      // The definition's failure is the one to report.
    }
    throw;
  }
}

template <TBRNIndexDefinition Apply>
void alterIndex(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  TBRNBaseTable* table = nullptr;
  TBRNIndex* index = database.AlterIndex(ChildName(node, 1), table, ChildName(node, 0));
  try {
    Apply(evaluator, table, index, node);
    database.CommitAlterIndex(table, index);
  } catch (...) {
    try {
      database.RollbackAlterIndex(table, index);
    } catch (...) {
      // The definition's failure is the one to report.
    }
    throw;
  }
}

void dropIndex(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 1 names the table and child 0 the index.
  DatabaseOf(evaluator).DropIndex(ChildName(node, 1), ChildName(node, 0));
}

void renameIndex(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 2 is the index's new name.
  DatabaseOf(evaluator).RenameIndex(ChildName(node, 1), ChildName(node, 0), ChildName(node, 2));
}

// ---- Triggers: name (its operation the event), OF columns, ON table, AT
// position, WHEN condition, DESCRIPTION; the node's text is the body.

struct TBRNTriggerEventCode {
  // The operation code of the trigger's name token.
  int32_t Code;
  // The action time (before, after, error) for the code.
  int32_t Time;
  // The action type (insert, update, delete, all, load update) for the code.
  int32_t Type;
};

// Fifteen entries: each of three times paired with each of five types, searched linearly.
constexpr TBRNTriggerEventCode kTriggerEvents[] = {
    {opBeforeInsert, kTriggerBefore, kTriggerInsert},
    {opBeforeUpdate, kTriggerBefore, kTriggerUpdate},
    {opBeforeDelete, kTriggerBefore, kTriggerDelete},
    {opBeforeAll, kTriggerBefore, kTriggerAll},
    {opBeforeLoadUpdate, kTriggerBefore, kTriggerLoadUpdate},
    {opAfterInsert, kTriggerAfter, kTriggerInsert},
    {opAfterUpdate, kTriggerAfter, kTriggerUpdate},
    {opAfterDelete, kTriggerAfter, kTriggerDelete},
    {opAfterAll, kTriggerAfter, kTriggerAll},
    {opAfterLoadUpdate, kTriggerAfter, kTriggerLoadUpdate},
    {opErrorInsert, kTriggerError, kTriggerInsert},
    {opErrorUpdate, kTriggerError, kTriggerUpdate},
    {opErrorDelete, kTriggerError, kTriggerDelete},
    {opErrorAll, kTriggerError, kTriggerAll},
    {opErrorLoadUpdate, kTriggerError, kTriggerLoadUpdate},
};

// Applies the definition and answers the position for the commit: the
// index n - 1 of AT n, else where the trigger is kept.
int32_t applyTriggerDefinition(TBRNLocalExprEvaluator& evaluator, TBRNBaseTable* table,
                               TBRNTrigger* trigger, TBRNExprToken* node) {
  const TBRNExprToken* name = Child(node, 0);
  bool known = false;
  // The loop does not stop at a match, so if codes repeated, the last match would win.
  for (const TBRNTriggerEventCode& event : kTriggerEvents) {
    if (event.Code != name->Operation) continue;
    trigger->SetActionTime(event.Time);
    trigger->SetActionType(event.Type);
    known = true;
  }
  if (!known) throw std::logic_error("Unknown trigger event");
  // The column list is cleared first, so ALTER TRIGGER without OF columns leaves none.
  trigger->TriggerColumns->Clear();
  if (const TBRNExprToken* columns = Child(node, 1)) {
    for (const TBRNExprToken* item : columns->Arguments()) {
      std::unique_ptr<TBRNTriggerColumn> entry(
          static_cast<TBRNTriggerColumn*>(trigger->TriggerColumns->NewItem()));
      entry->SetColumn(findColumn(table, item->Name));
      trigger->TriggerColumns->AddObject(entry.get());
      entry.release();
    }
  }
  // Without AT, the commit keeps the trigger where it is.
  int32_t position = TBRNLocalDatabaseManager::kKeepTriggerPosition;
  // AT is one-based and the commit takes a zero-based index. Example: AT 1 gives 0.
  if (TBRNExprToken* at = Child(node, 3)) position = ClauseInteger(evaluator, at) - 1;
  const TBRNExprToken* when = Child(node, 4);
  // Without WHEN the condition becomes empty text, so ALTER TRIGGER without WHEN drops an earlier
  // condition.
  trigger->Condition->SetText(when != nullptr ? when->Text : std::string());
  trigger->Definition->SetText(node->Text);
  if (TBRNExprToken* description = Child(node, 5))
    trigger->SetDescription(ClauseText(evaluator, description));
  // Marked modified after all fields are written.
  trigger->SetModified(true);
  return position;
}

void createTrigger(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  TBRNBaseTable* table = nullptr;
  // Child 2 names the table and child 0 the trigger; table is set through the out parameter.
  TBRNTrigger* trigger = database.CreateTrigger(ChildName(node, 2), table, ChildName(node, 0));
  try {
    const int32_t position = applyTriggerDefinition(evaluator, table, trigger, node);
    database.CommitCreateTrigger(table, trigger, position);
  } catch (...) {
    try {
      database.RollbackCreateTrigger(table, trigger);
    } catch (...) {
      // The definition's failure is the one to report.
    }
    throw;
  }
}

void alterTrigger(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  TBRNBaseTable* table = nullptr;
  // Same order as createTrigger, with the trigger looked up through AlterTrigger.
  TBRNTrigger* trigger = database.AlterTrigger(ChildName(node, 2), table, ChildName(node, 0));
  try {
    const int32_t position = applyTriggerDefinition(evaluator, table, trigger, node);
    database.CommitAlterTrigger(table, trigger, position);
  } catch (...) {
    try {
      database.RollbackAlterTrigger(table, trigger);
    } catch (...) {
      // The definition's failure is the one to report.
    }
    throw;
  }
}

void dropTrigger(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 2 names the table and child 0 the trigger.
  DatabaseOf(evaluator).DropTrigger(ChildName(node, 2), ChildName(node, 0));
}

void renameTrigger(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 3 is the trigger's new name.
  DatabaseOf(evaluator).RenameTrigger(ChildName(node, 2), ChildName(node, 0), ChildName(node, 3));
}

void enableTrigger(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  // With a trigger name, only that trigger is enabled; without one, all triggers of the table in
  // child 2.
  if (Child(node, 0) != nullptr)
    database.EnableTrigger(ChildName(node, 2), ChildName(node, 0));
  else
    database.EnableTriggers(ChildName(node, 2));
}

void disableTrigger(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  // Mirrors enableTrigger: one named trigger, or all triggers of the table.
  if (Child(node, 0) != nullptr)
    database.DisableTrigger(ChildName(node, 2), ChildName(node, 0));
  else
    database.DisableTriggers(ChildName(node, 2));
}

// ---- Views: name, AS query, WITH CHECK OPTION, DESCRIPTION, VERSION,
// ATTRIBUTES; the node's text is the query's.

void applySchemaObjectClauses(TBRNLocalExprEvaluator& evaluator, TBRNPrivilegedSchemaObject* object,
                              TBRNExprToken* node, int32_t first) {
  // Three consecutive children from first: description, version and attributes. Views pass 3 and
  // routines 1.
  if (TBRNExprToken* description = Child(node, first))
    object->SetDescription(ClauseText(evaluator, description));
  if (TBRNExprToken* version = Child(node, first + 1))
    object->SetVersion(ClauseDecimal(evaluator, version));
  if (TBRNExprToken* attributes = Child(node, first + 2))
    object->SetAttributes(ClauseText(evaluator, attributes));
}

void applyViewDefinition(TBRNLocalExprEvaluator& evaluator, TBRNLocalDatabaseManager& database,
                         TBRNView* view, TBRNExprToken* node) {
  // Columns and indexes are cleared so that ALTER VIEW defines them anew.
  view->Columns->Clear();
  view->Indexes->Clear();
  view->Definition->SetText(node->Text);
  TBRNExprToken* query = Child(node, 1);
  int32_t indexPosition = -1;
  // A query that CanBeSensitive accepts gives an updateable view with its own columns; any other
  // gets result-table columns and is not updateable.
  if (database.Catalog->CanBeSensitive(query, indexPosition)) {
    database.Catalog->DefineViewColumns(query, view);
    view->SetUpdateable(true);
  } else {
    database.Catalog->DefineResultTable(query, view, false, true);
    view->SetUpdateable(false);
  }
  // Child 2 is WITH CHECK OPTION, evaluated as a boolean.
  if (TBRNExprToken* check = Child(node, 2)) view->SetWithCheck(ClauseBoolean(evaluator, check));
  applySchemaObjectClauses(evaluator, view, node, 3);
}

void createView(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  // Child 0 names the view; commit or rollback follow the same pattern as the other definitions.
  TBRNView* view = database.CreateView(ChildName(node, 0));
  try {
    applyViewDefinition(evaluator, database, view, node);
    database.CommitCreateView(view);
  } catch (...) {
    try {
      database.RollbackCreateView(view);
    } catch (...) {
      // The definition's failure is the one to report.
    }
    throw;
  }
}

void alterView(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  // As createView, but the view comes from AlterView.
  TBRNView* view = database.AlterView(ChildName(node, 0));
  try {
    applyViewDefinition(evaluator, database, view, node);
    database.CommitAlterView(view);
  } catch (...) {
    try {
      database.RollbackAlterView(view);
    } catch (...) {
      // The definition's failure is the one to report.
    }
    throw;
  }
}

void dropView(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 0 names the view.
  DatabaseOf(evaluator).DropView(ChildName(node, 0));
}

void renameView(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 0 is the current name and child 1 the new one.
  DatabaseOf(evaluator).RenameView(ChildName(node, 0), ChildName(node, 1));
}

// ---- Functions and procedures: routine node, DESCRIPTION, VERSION,
// ATTRIBUTES; the node's text is the routine's.

void applyRoutineDefinition(TBRNLocalExprEvaluator& evaluator, TBRNRoutine* routine,
                            TBRNExprToken* node) {
  routine->Definition->SetText(node->Text);
  // Parameters, result and implementation all come from child 0, in that order; the clauses then
  // start at child 1.
  const TBRNExprToken* root = Child(node, 0);
  routine->DefineParams(root);
  routine->DefineResult(root);
  routine->DefineImplementation(root);
  applySchemaObjectClauses(evaluator, routine, node, 1);
}

template <typename TRoutine, TRoutine* (TBRNLocalDatabaseManager::*Begin)(const std::string&),
          void (TBRNLocalDatabaseManager::*Commit)(TRoutine*),
          void (TBRNLocalDatabaseManager::*Rollback)(TRoutine*)>
void defineRoutine(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Begin, Commit and Rollback are member pointers, so one body serves creating and altering both
  // functions and procedures.
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  TRoutine* routine = (database.*Begin)(ChildName(node, 0));
  try {
    applyRoutineDefinition(evaluator, routine, node);
    (database.*Commit)(routine);
  } catch (...) {
    try {
      (database.*Rollback)(routine);
    } catch (...) {
      // The definition's failure is the one to report.
    }
    throw;
  }
}

void createFunction(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Binds the function creation calls to defineRoutine.
  defineRoutine<TBRNFunction, &TBRNLocalDatabaseManager::CreateFunction,
                &TBRNLocalDatabaseManager::CommitCreateFunction,
                &TBRNLocalDatabaseManager::RollbackCreateFunction>(evaluator, node);
}

void alterFunction(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Binds the function alteration calls.
  defineRoutine<TBRNFunction, &TBRNLocalDatabaseManager::AlterFunction,
                &TBRNLocalDatabaseManager::CommitAlterFunction,
                &TBRNLocalDatabaseManager::RollbackAlterFunction>(evaluator, node);
}

void createProcedure(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Binds the procedure creation calls.
  defineRoutine<TBRNProcedure, &TBRNLocalDatabaseManager::CreateProcedure,
                &TBRNLocalDatabaseManager::CommitCreateProcedure,
                &TBRNLocalDatabaseManager::RollbackCreateProcedure>(evaluator, node);
}

void alterProcedure(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Binds the procedure alteration calls.
  defineRoutine<TBRNProcedure, &TBRNLocalDatabaseManager::AlterProcedure,
                &TBRNLocalDatabaseManager::CommitAlterProcedure,
                &TBRNLocalDatabaseManager::RollbackAlterProcedure>(evaluator, node);
}

void dropFunction(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 0 names the function.
  DatabaseOf(evaluator).DropFunction(ChildName(node, 0));
}

void renameFunction(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 0 is the current name and child 1 the new one.
  DatabaseOf(evaluator).RenameFunction(ChildName(node, 0), ChildName(node, 1));
}

void dropProcedure(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 0 names the procedure.
  DatabaseOf(evaluator).DropProcedure(ChildName(node, 0));
}

void renameProcedure(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Child 0 is the current name and child 1 the new one.
  DatabaseOf(evaluator).RenameProcedure(ChildName(node, 0), ChildName(node, 1));
}

template <TBRNObjectVerb Verb, TBRNObjectKind Kind, TBRNHandlerBody Body>
void setVerb(TBRNStatementHandlers& handlers) {
  // Registers Logged, parameterised by the verb's failure value and the body, rather than the body
  // itself; both are fixed at compile time.
  handlers.SetVerb(Verb, Kind, &Logged<VerbFailure(Verb, Kind), Body>);
}

}  // namespace

void FillCatalogObjectHandlers(TBRNStatementHandlers& handlers) {
  // Registers 28 handlers. Text indexes get only CREATE and ALTER here.
  setVerb<ovCreate, okTable, createTable>(handlers);
  setVerb<ovAlter, okTable, alterTable>(handlers);
  setVerb<ovDrop, okTable, dropTable>(handlers);
  setVerb<ovRename, okTable, renameTable>(handlers);
  setVerb<ovCreate, okIndex, createIndex<applyIndexDefinition>>(handlers);
  setVerb<ovAlter, okIndex, alterIndex<applyIndexDefinition>>(handlers);
  setVerb<ovDrop, okIndex, dropIndex>(handlers);
  setVerb<ovRename, okIndex, renameIndex>(handlers);
  setVerb<ovCreate, okTextIndex, createIndex<applyTextIndexDefinition>>(handlers);
  setVerb<ovAlter, okTextIndex, alterIndex<applyTextIndexDefinition>>(handlers);
  setVerb<ovCreate, okTrigger, createTrigger>(handlers);
  setVerb<ovAlter, okTrigger, alterTrigger>(handlers);
  setVerb<ovDrop, okTrigger, dropTrigger>(handlers);
  setVerb<ovRename, okTrigger, renameTrigger>(handlers);
  setVerb<ovEnable, okTrigger, enableTrigger>(handlers);
  setVerb<ovDisable, okTrigger, disableTrigger>(handlers);
  setVerb<ovCreate, okView, createView>(handlers);
  setVerb<ovAlter, okView, alterView>(handlers);
  setVerb<ovDrop, okView, dropView>(handlers);
  setVerb<ovRename, okView, renameView>(handlers);
  setVerb<ovCreate, okFunction, createFunction>(handlers);
  setVerb<ovAlter, okFunction, alterFunction>(handlers);
  setVerb<ovDrop, okFunction, dropFunction>(handlers);
  setVerb<ovRename, okFunction, renameFunction>(handlers);
  setVerb<ovCreate, okProcedure, createProcedure>(handlers);
  setVerb<ovAlter, okProcedure, alterProcedure>(handlers);
  setVerb<ovDrop, okProcedure, dropProcedure>(handlers);
  setVerb<ovRename, okProcedure, renameProcedure>(handlers);
}

}  // namespace handlers
}  // namespace brn
