// The tables of every database's "Information" schema: their definitions
// and the producers that describe the objects of the "Default" schema to
// the calling user.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/types/data_types.h"
#include "foundation/values/odbc_type_info.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/routines.h"
#include "metadata/catalog/schema_differences.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/triggers.h"
#include "metadata/catalog/views.h"
#include "metadata/config/databases.h"
#include "metadata/config/privileges.h"
#include "metadata/config/users_roles.h"
#include "metadata/core/object_selections.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sessions/system_tables/system_tables.h"
#include "storage/rows/row_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

namespace {

// Column shapes: ci marks the case-insensitive binary collation.
constexpr TBRNSystemTableColumn text(const char* name, int32_t length) {
  // Character column with the ci flag set as its last field. RowWriter::Text cuts longer values to
  // the declared length: a 50-character name written to text("Name", 40) keeps its first 40
  // characters.
  return {name, dtChar, stDefault, length, 0, true};
}
// Like text, but leaves the ci flag at its default; FILTER_CONDITION of "SQLStatistics" is its
// only user.
constexpr TBRNSystemTableColumn textCs(const char* name, int32_t length) {
  return {name, dtChar, stDefault, length};
}
// Character large object with no declared length, so RowWriter::Text stores its values whole.
constexpr TBRNSystemTableColumn clob(const char* name) {
  return {name, dtLob, stClob};
}
// Large object with the ci flag. Every CreateSQL, PostCreateSQL, PreDropSQL, DropSQL and AlterSQL
// column uses this shape, while descriptions, attributes and expressions use clob.
constexpr TBRNSystemTableColumn clobCi(const char* name) {
  return {name, dtLob, stClob, 0, 0, true};
}
constexpr TBRNSystemTableColumn integer(const char* name) {
  return {name, dtInteger};
}
// Holds the ODBC code columns; RowWriter::SmallInt narrows its int32 argument to int16 before
// storing it.
constexpr TBRNSystemTableColumn smallint(const char* name) {
  return {name, dtSmallInt};
}
constexpr TBRNSystemTableColumn boolean(const char* name) {
  return {name, dtBoolean};
}
constexpr TBRNSystemTableColumn timestamp(const char* name) {
  return {name, dtTimestamp};
}
// Decimal column behind every Version; its value arrives through RowWriter::Decimal as an already
// scaled int64.
constexpr TBRNSystemTableColumn version(const char* name) {
  return {name, dtDecimal, stDefault, 0, 2};
}

// The type detail columns: Type, Collation, Length, Precision, Scale.
#define BRN_TYPE_DETAIL \
  text("Type", 30), text("Collation", 40), integer("Length"), integer("Precision"), integer("Scale")

// One row per object of the Default schema in dependency order, with the SQL to create and drop
// it. In the third list each entry pairs a name with the columns it covers; here that is one entry
// per identifying column.
const TBRNSystemTableDefinition schemaObjectsTable{
    "SchemaObjects",
    {text("ParentName", 40), text("ParentType", 30), text("Name", 40), text("Type", 30),
     clobCi("CreateSQL"), clobCi("PostCreateSQL"), clobCi("PreDropSQL"), clobCi("DropSQL")},
    {{"ParentName", {"ParentName"}},
     {"ParentType", {"ParentType"}},
     {"Name", {"Name"}},
     {"Type", {"Type"}}}};

// One row per entry of the schema's stored difference, with the SQL that alters it; the table
// stays empty while the schema holds no difference.
const TBRNSystemTableDefinition schemaDifferenceTable{
    "SchemaDifference",
    {text("ParentName", 40), text("ParentType", 30), text("Name", 40), text("Type", 30),
     clobCi("AlterSQL")},
    {{"ParentName", {"ParentName"}},
     {"ParentType", {"ParentType"}},
     {"Name", {"Name"}},
     {"Type", {"Type"}}}};

// One row per object and referrer pair, with the Dependent columns naming the referrer.
// ParentType, Type and DependentParentType hold 15 characters, so RowWriter::Text cuts longer kind
// names there, while DependentType holds 40.
const TBRNSystemTableDefinition dependenciesTable{
    "Dependencies",
    {text("ParentName", 40), text("ParentType", 15), text("Name", 40), text("Type", 15),
     text("DependentParentName", 40), text("DependentParentType", 15), text("DependentName", 40),
     text("DependentType", 40)},
    {{"ParentName", {"ParentName"}},
     {"ParentType", {"ParentType"}},
     {"Name", {"Name"}},
     {"Type", {"Type"}},
     {"DependentParentName", {"DependentParentName"}},
     {"DependentParentType", {"DependentParentType"}},
     {"DependentName", {"DependentName"}},
     {"DependentType", {"DependentType"}}}};

// Position 0 of every row is "__RowID", so the producer's indices run from Name at 1 to DropSQL at
// 20 in the order listed here.
const TBRNSystemTableDefinition tablesTable{"Tables",
                                            {text("Name", 40),
                                             clob("Description"),
                                             clob("Attributes"),
                                             version("Version"),
                                             boolean("ReadOnly"),
                                             boolean("Encrypted"),
                                             integer("RowSize"),
                                             integer("IndexPageSize"),
                                             integer("BlobBlockSize"),
                                             integer("PublishBlockSize"),
                                             integer("PublishCompression"),
                                             integer("MaxRowBufferSize"),
                                             integer("MaxIndexBufferSize"),
                                             integer("MaxBlobBufferSize"),
                                             integer("MaxPublishBufferSize"),
                                             boolean("Published"),
                                             timestamp("PublishedOn"),
                                             text("PublishID", 60),
                                             clobCi("CreateSQL"),
                                             clobCi("DropSQL")},
                                            {{"Name", {"Name"}}}};

// Same leading columns as Tables but without the publishing ones, so MaxRowBufferSize sits at 10
// here instead of 12.
const TBRNSystemTableDefinition temporaryTablesTable{
    "TemporaryTables",
    {text("Name", 40), clob("Description"), clob("Attributes"), version("Version"),
     boolean("ReadOnly"), boolean("Encrypted"), integer("RowSize"), integer("IndexPageSize"),
     integer("BlobBlockSize"), integer("MaxRowBufferSize"), integer("MaxIndexBufferSize"),
     integer("MaxBlobBufferSize")},
    {{"Name", {"Name"}}}};

// Builds the four-column grant table shared by the table, view, procedure and function privilege
// tables. writePrivileges fills it as Name 1, Privilege 2, GrantedTo 3 and GrantedBy 4.
TBRNSystemTableDefinition privilegesTable(const char* name) {
  return {name,
          {text("Name", 40), text("Privilege", 15), text("GrantedTo", 40), text("GrantedBy", 40)},
          {{"Name", {"Name"}}, {"GrantedTo", {"GrantedTo"}}}};
}
// Namespace-scope objects in one file are initialised in order of definition, so these exist
// before informationTables stores their addresses.
const TBRNSystemTableDefinition tablePrivilegesTable = privilegesTable("TablePrivileges");
const TBRNSystemTableDefinition viewPrivilegesTable = privilegesTable("ViewPrivileges");
const TBRNSystemTableDefinition procedurePrivilegesTable = privilegesTable("ProcedurePrivileges");
const TBRNSystemTableDefinition functionPrivilegesTable = privilegesTable("FunctionPrivileges");

// BRN_TYPE_DETAIL expands to five columns at 4 to 8. That puts BlobCompression at 9 and Nullable
// at 10, and the generated, identity and computed groups start at 13.
const TBRNSystemTableDefinition tableColumnsTable{
    "TableColumns",
    {text("TableName", 40),      text("Name", 40),
     clob("Description"),        BRN_TYPE_DETAIL,
     integer("BlobCompression"), boolean("Nullable"),
     integer("ErrorCode"),       clob("ErrorMessage"),
     boolean("Generated"),       text("GeneratedWhen", 15),
     clob("GenerateExpr"),       boolean("Identity"),
     integer("IdentitySeed"),    integer("IdentityIncrement"),
     boolean("Computed"),        clob("ComputeExpr"),
     clob("DefaultExpr"),        integer("OrdinalPos"),
     clobCi("CreateSQL"),        clobCi("DropSQL")},
    {{"TableName", {"TableName"}}, {"Name", {"Name"}}}};

// EnforcingIndex (5), the foreign key columns (6 to 9) and CheckExpr (10) are filled only for the
// constraint types that have them; for other types they stay NULL.
const TBRNSystemTableDefinition constraintsTable{
    "Constraints",
    {text("TableName", 40), text("Name", 40), clob("Description"), text("Type", 15),
     text("EnforcingIndex", 40), text("TargetTable", 40), text("TargetTableConstraint", 40),
     text("UpdateAction", 15), text("DeleteAction", 15), clob("CheckExpr"), integer("ErrorCode"),
     clob("ErrorMessage"), clobCi("CreateSQL"), clobCi("DropSQL")},
    {{"TableName", {"TableName"}},
     {"Name", {"Name"}},
     {"Type", {"Type"}},
     {"TargetTable", {"TargetTable"}}}};

// One row per column of each listed non-check constraint, with OrdinalPos counting from 0.
const TBRNSystemTableDefinition constraintColumnsTable{
    "ConstraintColumns",
    {text("TableName", 40), text("ConstraintName", 40), text("ColumnName", 40),
     integer("OrdinalPos")},
    {{"TableName", {"TableName"}},
     {"ConstraintName", {"ConstraintName"}},
     {"ColumnName", {"ColumnName"}}}};

// OwnerConstraint (5) is filled only for constraint-backed index types. IndexedWordLength,
// FilterTypeColumn and WordGenerator (6 to 8) are filled only for text indexes.
const TBRNSystemTableDefinition indexesTable{
    "Indexes",
    {text("TableName", 40), text("Name", 40), clob("Description"), text("Type", 15),
     text("OwnerConstraint", 40), integer("IndexedWordLength"), text("FilterTypeColumn", 40),
     text("WordGenerator", 40), clobCi("CreateSQL"), clobCi("DropSQL")},
    {{"TableName", {"TableName"}}, {"Name", {"Name"}}, {"Type", {"Type"}}}};

// Collation takes the index entry's own collation, and only for text-typed columns.
const TBRNSystemTableDefinition indexColumnsTable{
    "IndexColumns",
    {text("TableName", 40), text("IndexName", 40), text("ColumnName", 40), boolean("Descending"),
     text("Collation", 40), integer("OrdinalPos")},
    {{"TableName", {"TableName"}}, {"IndexName", {"IndexName"}}, {"ColumnName", {"ColumnName"}}}};

// OrdinalPos is the trigger's place in its table's trigger list, counted from 0.
const TBRNSystemTableDefinition triggersTable{
    "Triggers",
    {text("TableName", 40), text("Name", 40), clob("Description"), text("ActionTime", 15),
     text("ActionType", 15), clob("Condition"), clob("Definition"), boolean("Enabled"),
     integer("OrdinalPos"), clobCi("CreateSQL"), clobCi("DropSQL")},
    {{"TableName", {"TableName"}}, {"Name", {"Name"}}}};

// One row per column named by a trigger, with OrdinalPos counting from 0 within that trigger.
const TBRNSystemTableDefinition triggerColumnsTable{
    "TriggerColumns",
    {text("TableName", 40), text("TriggerName", 40), text("ColumnName", 40), integer("OrdinalPos")},
    {{"TableName", {"TableName"}},
     {"TriggerName", {"TriggerName"}},
     {"ColumnName", {"ColumnName"}}}};

// Definition, CreateSQL and DropSQL are filled only for the view's owner or an administrator;
// other viewers get NULL there.
const TBRNSystemTableDefinition viewsTable{
    "Views",
    {text("Name", 40), clob("Description"), clob("Attributes"), version("Version"),
     clob("Definition"), boolean("Updateable"), boolean("WithCheck"), clobCi("CreateSQL"),
     clobCi("DropSQL")},
    {{"Name", {"Name"}}}};

// Name takes the view's LoadedName; Definition is gated by ownership like in Views.
const TBRNSystemTableDefinition temporaryViewsTable{
    "TemporaryViews",
    {text("Name", 40), clob("Description"), clob("Definition"), boolean("Updateable")},
    {{"Name", {"Name"}}}};

// Origin at 3 moves the type detail to 4 to 8 and OrdinalPos to 9.
const TBRNSystemTableDefinition viewColumnsTable{
    "ViewColumns",
    {text("ViewName", 40), text("Name", 40), text("Origin", 120), BRN_TYPE_DETAIL,
     integer("OrdinalPos")},
    {{"ViewName", {"ViewName"}}, {"Name", {"Name"}}}};

// Columns 5 to 8 come from writeRoutine; CreateSQL and DropSQL (9, 10) are filled only for owners
// and administrators.
const TBRNSystemTableDefinition proceduresTable{
    "Procedures",
    {text("Name", 40), clob("Description"), clob("Attributes"), version("Version"),
     text("Implementation", 15), clob("Definition"), text("ModuleName", 60), integer("NumParams"),
     clobCi("CreateSQL"), clobCi("DropSQL")},
    {{"Name", {"Name"}}}};

// Parameter table shape for procedures and functions; ownerColumn names both the first column and
// its entry in the third list. With Mode at 4, the type detail starts at 5 and OrdinalPos lands at
// 10.
TBRNSystemTableDefinition paramsTable(const char* name, const char* ownerColumn) {
  return {name,
          {text(ownerColumn, 40), text("Name", 40), clob("Description"), text("Mode", 15),
           BRN_TYPE_DETAIL, integer("OrdinalPos")},
          {{ownerColumn, {ownerColumn}}, {"Name", {"Name"}}}};
}
const TBRNSystemTableDefinition procedureParamsTable =
    paramsTable("ProcedureParams", "ProcedureName");
const TBRNSystemTableDefinition functionParamsTable = paramsTable("FunctionParams", "FunctionName");

// The function result's type detail occupies 9 to 13, which is why CreateSQL and DropSQL sit at 14
// and 15.
const TBRNSystemTableDefinition functionsTable{
    "Functions",
    {text("Name", 40), clob("Description"), clob("Attributes"), version("Version"),
     text("Implementation", 15), clob("Definition"), text("ModuleName", 60), integer("NumParams"),
     BRN_TYPE_DETAIL, clobCi("CreateSQL"), clobCi("DropSQL")},
    {{"Name", {"Name"}}}};

#undef BRN_TYPE_DETAIL

// The ODBC catalog tables.
const TBRNSystemTableDefinition sqlTablesTable{
    "SQLTables",
    {text("TABLE_CAT", 40), text("TABLE_SCHEM", 40), text("TABLE_NAME", 40), text("TABLE_TYPE", 15),
     clob("REMARKS"), version("VERSION"), boolean("ENCRYPTED"), integer("ROW_SIZE"),
     integer("INDEX_PAGE_SIZE"), integer("BLOB_BLOCK_SIZE"), integer("PUBLISH_BLOCK_SIZE"),
     integer("PUBLISH_COMPRESSION"), integer("MAX_ROW_BUFFER_SIZE"),
     integer("MAX_INDEX_BUFFER_SIZE"), integer("MAX_BLOB_BUFFER_SIZE"),
     integer("MAX_PUBLISH_BUFFER_SIZE"), boolean("PUBLISHED"), timestamp("PUBLISHED_ON"),
     text("PUBLISHID", 60)},
    {{"ODBC", {"TABLE_TYPE", "TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME"}},
     {"TABLE_NAME", {"TABLE_NAME"}}}};

// GRANTOR, GRANTEE and PRIVILEGE sit at 4 to 6, not in the Name, Privilege, GrantedTo, GrantedBy
// order of the Information privilege tables. IS_GRANTABLE is never written.
const TBRNSystemTableDefinition sqlTablePrivilegesTable{
    "SQLTablePrivileges",
    {text("TABLE_CAT", 40), text("TABLE_SCHEM", 40), text("TABLE_NAME", 40), text("GRANTOR", 40),
     text("GRANTEE", 40), text("PRIVILEGE", 15), text("IS_GRANTABLE", 3)},
    {{"ODBC", {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "PRIVILEGE"}},
     {"TABLE_NAME", {"TABLE_NAME"}},
     {"GRANTEE", {"GRANTEE"}}}};

// OdbcType(5, ...) relies on this layout: DATA_TYPE at 5, TYPE_NAME to DECIMAL_DIGITS at 6 to 9,
// and SQL_DATA_TYPE to CHAR_OCTET_LENGTH at 14 to 16. Moving a column here shifts those fixed
// offsets.
const TBRNSystemTableDefinition sqlColumnsTable{
    "SQLColumns",
    {text("TABLE_CAT", 40),        text("TABLE_SCHEM", 40),
     text("TABLE_NAME", 40),       text("COLUMN_NAME", 40),
     smallint("DATA_TYPE"),        text("TYPE_NAME", 30),
     integer("COLUMN_SIZE"),       integer("BUFFER_LENGTH"),
     smallint("DECIMAL_DIGITS"),   smallint("NUM_PREC_RADIX"),
     smallint("NULLABLE"),         clob("REMARKS"),
     clob("COLUMN_DEF"),           smallint("SQL_DATA_TYPE"),
     smallint("SQL_DATETIME_SUB"), integer("CHAR_OCTET_LENGTH"),
     integer("ORDINAL_POSITION"),  text("IS_NULLABLE", 3),
     text("COLLATION", 40),        integer("BLOB_COMPRESSION"),
     boolean("GENERATED"),         text("GENERATED_WHEN", 15),
     clob("GENERATE_EXPR"),        boolean("IDENTITY"),
     integer("IDENTITY_SEED"),     integer("IDENTITY_INCREMENT"),
     boolean("COMPUTED"),          clob("COMPUTE_EXPR"),
     text("ORIGIN", 120)},
    {{"ODBC", {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "ORDINAL_POSITION"}},
     {"TABLE_NAME", {"TABLE_NAME"}},
     {"COLUMN_NAME", {"COLUMN_NAME"}}}};

// Registered with a producer that adds no rows.
const TBRNSystemTableDefinition sqlSpecialColumnsTable{
    "SQLSpecialColumns",
    {smallint("SCOPE"), text("COLUMN_NAME", 40), smallint("DATA_TYPE"), text("TYPE_NAME", 30),
     integer("COLUMN_SIZE"), integer("BUFFER_LENGTH"), smallint("DECIMAL_DIGITS"),
     smallint("PSEUDO_COLUMN")},
    {{"ODBC", {"SCOPE"}}, {"COLUMN_NAME", {"COLUMN_NAME"}}}};

// Registered with a producer that adds no rows, like SQLSpecialColumns.
const TBRNSystemTableDefinition sqlColumnPrivilegesTable{
    "SQLColumnPrivileges",
    {text("TABLE_CAT", 40), text("TABLE_SCHEM", 40), text("TABLE_NAME", 40),
     text("COLUMN_NAME", 40), text("GRANTOR", 40), text("GRANTEE", 40), text("PRIVILEGE", 15),
     text("IS_GRANTABLE", 3)},
    {{"ODBC", {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME"}},
     {"TABLE_NAME", {"TABLE_NAME"}},
     {"GRANTEE", {"GRANTEE"}}}};

// KEY_SEQ counts from 1, while the Information ConstraintColumns table counts OrdinalPos from 0.
const TBRNSystemTableDefinition sqlPrimaryKeysTable{
    "SQLPrimaryKeys",
    {text("TABLE_CAT", 40), text("TABLE_SCHEM", 40), text("TABLE_NAME", 40),
     text("COLUMN_NAME", 40), smallint("KEY_SEQ"), text("PK_NAME", 40), clob("REMARKS"),
     text("ENFORCING_INDEX", 40)},
    {{"ODBC", {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "KEY_SEQ"}},
     {"TABLE_NAME", {"TABLE_NAME"}},
     {"COLUMN_NAME", {"COLUMN_NAME"}},
     {"PK_NAME", {"PK_NAME"}}}};

// Primary key side at 1 to 4 and foreign key side at 5 to 8. "ODBC1" orders by the foreign key
// table and "ODBC2" by the primary key table, each ending with KEY_SEQ.
const TBRNSystemTableDefinition sqlForeignKeysTable{
    "SQLForeignKeys",
    {text("PKTABLE_CAT", 40), text("PKTABLE_SCHEM", 40), text("PKTABLE_NAME", 40),
     text("PKCOLUMN_NAME", 40), text("FKTABLE_CAT", 40), text("FKTABLE_SCHEM", 40),
     text("FKTABLE_NAME", 40), text("FKCOLUMN_NAME", 40), smallint("KEY_SEQ"),
     smallint("UPDATE_RULE"), smallint("DELETE_RULE"), text("FK_NAME", 40), text("PK_NAME", 40),
     smallint("DEFERRABILITY"), clob("REMARKS"), text("ENFORCING_INDEX", 40)},
    {{"ODBC1", {"FKTABLE_CAT", "FKTABLE_SCHEM", "FKTABLE_NAME", "KEY_SEQ"}},
     {"ODBC2", {"PKTABLE_CAT", "PKTABLE_SCHEM", "PKTABLE_NAME", "KEY_SEQ"}},
     {"PKTABLE_NAME", {"PKTABLE_NAME"}},
     {"PKCOLUMN_NAME", {"PKCOLUMN_NAME"}},
     {"FKTABLE_NAME", {"FKTABLE_NAME"}},
     {"FKCOLUMN_NAME", {"FKCOLUMN_NAME"}},
     {"FK_NAME", {"FK_NAME"}},
     {"PK_NAME", {"PK_NAME"}}}};

// ASC_OR_DESC is a fixed one-character column holding "A" or "D". INDEX_QUALIFIER, CARDINALITY,
// PAGES and FILTER_CONDITION are never written.
const TBRNSystemTableDefinition sqlStatisticsTable{
    "SQLStatistics",
    {text("TABLE_CAT", 40),
     text("TABLE_SCHEM", 40),
     text("TABLE_NAME", 40),
     smallint("NON_UNIQUE"),
     text("INDEX_QUALIFIER", 40),
     text("INDEX_NAME", 40),
     smallint("TYPE"),
     smallint("ORDINAL_POSITION"),
     text("COLUMN_NAME", 40),
     {"ASC_OR_DESC", dtChar, stFixed, 1},
     integer("CARDINALITY"),
     integer("PAGES"),
     textCs("FILTER_CONDITION", 60),
     text("COLLATION", 40),
     clob("REMARKS"),
     text("OWNER_CONSTRAINT", 40),
     integer("INDEXED_WORD_LENGTH"),
     text("FILTER_TYPE_COLUMN", 40),
     text("WORD_GENERATOR", 40)},
    {{"ODBC", {"NON_UNIQUE", "TYPE", "INDEX_QUALIFIER", "INDEX_NAME", "ORDINAL_POSITION"}},
     {"TABLE_NAME", {"TABLE_NAME"}},
     {"INDEX_NAME", {"INDEX_NAME"}},
     {"COLUMN_NAME", {"COLUMN_NAME"}}}};

// Lists procedures and functions alike from the schema's combined routine list; PROCEDURE_TYPE
// tells them apart.
const TBRNSystemTableDefinition sqlProceduresTable{
    "SQLProcedures",
    {text("PROCEDURE_CAT", 40), text("PROCEDURE_SCHEM", 40), text("PROCEDURE_NAME", 40),
     smallint("NUM_INPUT_PARAMS"), smallint("NUM_OUTPUT_PARAMS"), smallint("NUM_RESULT_SETS"),
     clob("REMARKS"), smallint("PROCEDURE_TYPE"), text("IMPLEMENTATION", 15), clob("DEFINITION"),
     text("MODULE_NAME", 60)},
    {{"ODBC", {"PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME"}},
     {"PROCEDURE_NAME", {"PROCEDURE_NAME"}}}};

// OdbcType(6, ...) relies on this layout: DATA_TYPE at 6 and SQL_DATA_TYPE to CHAR_OCTET_LENGTH at
// 15 to 17.
const TBRNSystemTableDefinition sqlProcedureColumnsTable{
    "SQLProcedureColumns",
    {text("PROCEDURE_CAT", 40),
     text("PROCEDURE_SCHEM", 40),
     text("PROCEDURE_NAME", 40),
     text("COLUMN_NAME", 40),
     smallint("COLUMN_TYPE"),
     smallint("DATA_TYPE"),
     text("TYPE_NAME", 30),
     integer("COLUMN_SIZE"),
     integer("BUFFER_LENGTH"),
     smallint("DECIMAL_DIGITS"),
     smallint("NUM_PREC_RADIX"),
     smallint("NULLABLE"),
     clob("REMARKS"),
     clob("COLUMN_DEF"),
     smallint("SQL_DATA_TYPE"),
     smallint("SQL_DATETIME_SUB"),
     integer("CHAR_OCTET_LENGTH"),
     integer("ORDINAL_POSITION"),
     text("IS_NULLABLE", 3),
     text("COLLATION", 40)},
    {{"ODBC", {"PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME", "COLUMN_TYPE"}},
     {"PROCEDURE_NAME", {"PROCEDURE_NAME"}},
     {"COLUMN_NAME", {"COLUMN_NAME"}}}};

// ---------------------------------------------------------------------------
// Producers

TBRNRowsetHost* rowsetHostOf(TBRNVirtualTableManager& manager) {
  // The row values need the manager as a TBRNRowsetHost. A manager that is not one throws before
  // any row is built, and no producer runs.
  auto* host = dynamic_cast<TBRNRowsetHost*>(&manager);
  if (host == nullptr) throw std::logic_error("A system table is filled through a table manager");
  return host;
}

// The filling context of one producer: the caller's rights and a row
// buffer over the manager's columns. Each row starts all NULL and is
// inserted through the manager's row operation. Character values are cut
// to their column's declared length.
class RowWriter {
 public:
  // Members are built in declaration order, so buffer_ already exists when values_ is built; the
  // body binds the two afterwards.
  RowWriter(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager)
      : Database(database),
        Schema(database.Catalog->DefaultSchema),
        manager_(manager),
        columns_(manager.GetColumns()),
        buffer_(manager.NewRowBuffer()),
        values_(manager.GetColumns(), rowsetHostOf(manager)) {
    TBRNLocalSessionManager* session = database.Session;
    // Without a session there is no caller and no administrator. Sees and OwnsTexts then return
    // false for every object, so each producer inserts no rows.
    Caller = session == nullptr ? nullptr : session->GetCallingUser();
    Administrator = session != nullptr && session->IsAdministratorUser(Caller);
    // Without a session OdbcVersion keeps 3, so OdbcType uses the current date and time codes.
    if (session != nullptr) OdbcVersion = session->GetODBCVersion();
    // Without a database DatabaseName stays empty, and that empty text goes into every ODBC
    // catalog column.
    if (database.Database != nullptr) DatabaseName = database.Database->Name;
    // values_ reaches the buffer only after this binding; every Text, Integer and similar setter
    // writes through it.
    values_.SetRow(buffer_.get());
  }
  // Unbinds values_ from the buffer before the members are destroyed, including the buffer_ it
  // points at.
  ~RowWriter() { values_.SetRow(nullptr); }
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Whether the calling user sees object (and with it all of its parts).
  bool Sees(TBRNPrivilegedConfigObject* object) const {
    // Administrators see every object. Others need a caller and the object's own visibility rule.
    // Producers check only the parent object, so its columns, indexes and other parts follow its
    // result.
    return Administrator || (Caller != nullptr && object->IsVisibleTo(Caller));
  }
  // Whether the calling user may read the definition texts of object.
  bool OwnsTexts(TBRNPrivilegedConfigObject* object) const {
    // The owner is compared by pointer with the calling user. A caller who sees an object without
    // owning it gets NULL in its definition and SQL text columns.
    return Administrator || (Caller != nullptr && object->GetOwner() == Caller);
  }
  std::string CollationName(int32_t collation) const {
    // Returns an empty name when there is no session; otherwise the session fills name for the
    // collation code.
    std::string name;
    if (Database.Session != nullptr) Database.Session->GetCollationName(collation, name);
    return name;
  }

  // Column 1 is the first defined column ("__RowID" is column 0).
  void Start() { values_.SetAllNull(); }
  void Text(int32_t index, const std::string& value) {
    // index is the row's column position, so 0 is "__RowID" and 1 is the first defined column.
    TBRNColumn* column = columns_->GetItem(index);
    // Only dtChar columns with a positive declared length are cut. A 45-character table name
    // written to text("TableName", 40) keeps its first 40 characters; large objects and
    // zero-length columns pass whole.
    if (column->DataType == dtChar && column->Length > 0 &&
        static_cast<int32_t>(value.size()) > column->Length) {
      values_.GetItem(index)->SetAsString(std::string_view(value).substr(0, column->Length));
    } else {
      values_.GetItem(index)->SetAsString(value);
    }
  }
  // NULL for an empty value.
  void TextOrNull(int32_t index, const std::string& value) {
    // An empty value is skipped rather than written, so the column keeps the NULL left by Start.
    // Writing a second row without Start would keep the first row's value here.
    if (!value.empty()) Text(index, value);
  }
  void Integer(int32_t index, int32_t value) { values_.GetItem(index)->SetAsInteger(value); }
  // The int16 cast keeps only the low 16 bits, so a value above 32767 does not survive.
  void SmallInt(int32_t index, int32_t value) {
    values_.GetItem(index)->SetAsSmallInt(static_cast<int16_t>(value));
  }
  void Boolean(int32_t index, bool value) { values_.GetItem(index)->SetAsBoolean(value); }
  // The value is stored as given, already scaled; nothing here applies a scale.
  void Decimal(int32_t index, int64_t scaled) { values_.GetItem(index)->SetAsDecimal(scaled); }
  void Timestamp(int32_t index, int64_t value) { values_.GetItem(index)->SetAsTimestamp(value); }
  // Inserts through the manager's trigger-running insert and discards the row number, version and
  // counter it reports. The buffer is reused for the next row, so each producer calls Start before
  // filling it again.
  void Insert() {
    int32_t row = 0;
    int32_t version = 0;
    int32_t counter = 0;
    manager_.InsertRowWithTriggers(values_, row, version, counter);
  }

  // Type, Collation, Length, Precision and Scale from first on; a function
  // result leaves the Scale of its integer types NULL.
  void TypeDetail(int32_t first, int32_t dataType, int32_t subType, int32_t length, int32_t scale,
                  int32_t collation, bool result) {
    const auto type = static_cast<TBRNDataTypeCode>(dataType);
    const auto sub = static_cast<TBRNDataSubType>(subType);
    // Type always gets a name; the other four columns stay NULL unless the type's case below fills
    // them.
    Text(first, DataTypeName(type, sub));
    switch (type) {
      // Example: a char column of length 30 gets its collation name and Length 30, while Precision
      // and Scale stay NULL.
      case dtChar:
        Text(first + 1, CollationName(collation));
        Integer(first + 2, length);
        break;
      // Byte strings report only their length.
      case dtBytes:
        Integer(first + 2, length);
        break;
      // Only character large objects have a collation; binary ones fill nothing beyond Type, and
      // neither fills Length.
      case dtLob:
        if (sub == stClob) Text(first + 1, CollationName(collation));
        break;
      // Integer types report only Scale, and only when result is false, so a function's integer
      // result shows NULL there.
      case dtSmallInt:
      case dtInteger:
      case dtBigInt:
        if (!result) Integer(first + 4, scale);
        break;
      // Floats report a fixed Precision of 16 and no Scale.
      case dtFloat:
        Integer(first + 3, 16);
        break;
      // Decimals report a fixed Precision of 19 with their own scale: scale 2 gives Precision 19,
      // Scale 2.
      case dtDecimal:
        Integer(first + 3, 19);
        Integer(first + 4, scale);
        break;
      // Every other type fills only Type.
      default:
        break;
    }
  }

  // The ODBC view of a type, with DATA_TYPE at first and the other type
  // columns where the ODBC catalog tables keep them: TYPE_NAME,
  // COLUMN_SIZE, BUFFER_LENGTH and DECIMAL_DIGITS right after it,
  // SQL_DATA_TYPE, SQL_DATETIME_SUB and CHAR_OCTET_LENGTH nine to eleven
  // columns after it.
  void OdbcType(int32_t first, int32_t dataType, int32_t subType, int32_t length, int32_t scale) {
    const auto type = static_cast<TBRNDataTypeCode>(dataType);
    const auto sub = static_cast<TBRNDataSubType>(subType);
    // The ODBC type code depends on the session's ODBC version, and every size, length and digit
    // function below is keyed on that code.
    const int16_t odbcType = ODBCDataType(type, sub, OdbcVersion);
    SmallInt(first, odbcType);
    // TYPE_NAME is the type's definition built with zero length and scale.
    Text(first + 1, DataTypeDefinition(type, sub, 0, 0));
    Integer(first + 2, ODBCColumnSize(odbcType, length));
    Integer(first + 3, ODBCBufferLength(odbcType, length));
    SmallInt(first + 4, ODBCDecimalDigits(odbcType, scale));
    // first + 9 and first + 10 land on SQL_DATA_TYPE and SQL_DATETIME_SUB; with first = 5 in
    // "SQLColumns" that is 14 and 15.
    SmallInt(first + 9, ODBCVerboseDataType(type, sub));
    SmallInt(first + 10, ODBCDateTimeSubCode(type, sub));
    // Only character and byte types get CHAR_OCTET_LENGTH; for all other types it stays NULL.
    if (type == dtChar || type == dtBytes) Integer(first + 11, ODBCBufferLength(odbcType, 0));
  }

  TBRNLocalDatabaseManager& Database;
  // Every producer reads only the catalog's Default schema through this pointer.
  TBRNSchema* Schema;
  // The catalog name of the ODBC tables.
  std::string DatabaseName;
  // The session's ODBC version: 2 selects the old date and time codes.
  int32_t OdbcVersion = 3;
  // Null when there is no session; Sees and OwnsTexts then rely on Administrator alone, which is
  // false too.
  TBRNUser* Caller = nullptr;
  bool Administrator = false;

 private:
  TBRNVirtualTableManager& manager_;
  TBRNColumns* columns_;
  // Owned row buffer that is reused for every row one producer inserts.
  std::unique_ptr<TBRNRowsetRow> buffer_;
  // The column values bound to buffer_, set NULL by Start and written by the typed setters.
  TBRNRowsetRowValues values_;
};

// Name, Description, Attributes and Version of a schema object.
void writeSchemaObject(RowWriter& writer, TBRNPrivilegedSchemaObject* object) {
  // Positions 1 to 4 match in Tables, TemporaryTables, Views, Procedures and Functions, so the
  // rest of each row starts at 5.
  writer.Text(1, object->Name);
  writer.TextOrNull(2, object->Description);
  writer.TextOrNull(3, object->Attributes);
  writer.Decimal(4, object->Version);
}

void produceTables(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  // Base tables are read in their schema list order, so rows come out in that order.
  TBRNBaseTables* tables = writer.Schema->BaseTables.get();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    TBRNBaseTable* table = tables->GetTable(i);
    // A table the caller cannot see produces no row.
    if (!writer.Sees(table)) continue;
    writer.Start();
    writeSchemaObject(writer, table);
    writer.Boolean(5, table->ReadOnly);
    writer.Boolean(6, table->Encrypted);
    writer.Integer(7, table->RowSize);
    writer.Integer(8, table->IndexPageSize);
    writer.Integer(9, table->BlobBlockSize);
    writer.Integer(10, table->PublishBlockSize);
    writer.Integer(11, table->PublishCompression);
    writer.Integer(12, table->MaxRowBufferSize);
    writer.Integer(13, table->MaxIndexBufferSize);
    writer.Integer(14, table->MaxBlobBufferSize);
    writer.Integer(15, table->MaxPublishBufferSize);
    writer.Boolean(16, table->Published);
    // PublishedOn and PublishID stay NULL for a table that is not published.
    if (table->Published) {
      writer.Timestamp(17, table->PublishedOn);
      writer.Text(18, table->PublishID);
    }
    // A table's CreateSQL and DropSQL go to every viewer; views and routines give them only to
    // owners and administrators.
    writer.Text(19, table->GetCreateSQL(true, false));
    writer.Text(20, table->GetDropSQL(true, false));
    writer.Insert();
  }
}

// Calls visit for every base table the calling user sees.
template <typename Visit>
void forEachVisibleTable(RowWriter& writer, Visit visit) {
  TBRNBaseTables* tables = writer.Schema->BaseTables.get();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    TBRNBaseTable* table = tables->GetTable(i);
    // Visibility is decided once per table, and visit never receives a hidden table or any of its
    // parts.
    if (writer.Sees(table)) visit(table);
  }
}

void produceTableColumns(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNColumns* columns = table->Columns.get();
    for (int32_t i = 0; i < columns->Count(); ++i) {
      TBRNColumn* column = columns->GetItem(i);
      // Internal columns are skipped, but i still counts them, so OrdinalPos is the position in
      // the full column list; if column 0 is the internal "__RowID", the first listed column has
      // OrdinalPos 1.
      if (column->Internal) continue;
      writer.Start();
      writer.Text(1, table->Name);
      writer.Text(2, column->Name);
      writer.TextOrNull(3, column->Description);
      writer.TypeDetail(4, column->DataType, column->SubType, column->Length, column->Scale,
                        column->Collation, false);
      if (column->DataType == dtLob) writer.Integer(9, column->BlobCompression);
      // Nullable is the negation of the column's NotNull flag.
      writer.Boolean(10, !column->NotNull);
      // The error code and message are written only when a not-null error code is set, that is,
      // non-zero.
      if (column->NotNullErrorCode != 0) {
        writer.Integer(11, column->NotNullErrorCode);
        writer.TextOrNull(12, column->NotNullErrorMessage);
      }
      // The branches exclude each other and are tested in this order. A generated column that is
      // not an identity gets Generated and "Always" with its expression; an identity, computed or
      // default column falls to a later branch.
      if (column->Generated && !column->IsIdentity()) {
        writer.Boolean(13, true);
        writer.Text(14, "Always");
        if (column->GeneratedExpr) writer.Text(15, column->GeneratedExpr->SQL);
      } else if (column->IsIdentity()) {
        writer.Boolean(13, true);
        writer.Text(14, column->IdentityByDefault ? "By Default" : "Always");
        writer.Boolean(16, true);
        writer.Integer(17, column->IdentitySeed);
        writer.Integer(18, column->IdentityIncrement);
      } else if (column->Computed) {
        writer.Boolean(19, true);
        if (column->ComputedExpr) writer.Text(20, column->ComputedExpr->SQL);
      } else if (column->HasDefault && column->DefaultExpr) {
        writer.Text(21, column->DefaultExpr->SQL);
      }
      writer.Integer(22, i);
      writer.Text(23, column->GetCreateSQL(true, false));
      writer.Text(24, column->GetDropSQL(true, false));
      writer.Insert();
    }
  });
}

// Unknown constraint types give an empty name, which is written as empty text rather than NULL.
const char* constraintTypeName(int32_t type) {
  switch (type) {
    case kConstraintPrimaryKey:
      return "Primary Key";
    case kConstraintForeignKey:
      return "Foreign Key";
    case kConstraintUnique:
      return "Unique";
    case kConstraintCheck:
      return "Check";
    default:
      return "";
  }
}

void produceConstraints(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNConstraints* constraints = table->Constraints.get();
    for (int32_t i = 0; i < constraints->Count(); ++i) {
      // The cast relies on each item of a table's constraint list being a TBRNConstraint.
      auto* constraint = static_cast<TBRNConstraint*>(constraints->GetItem(i));
      if (constraint->Internal) continue;
      writer.Start();
      writer.Text(1, table->Name);
      writer.Text(2, constraint->Name);
      writer.TextOrNull(3, constraint->Description);
      writer.Text(4, constraintTypeName(constraint->ConstraintType));
      // Check constraints carry an expression at 10 and no enforcing index. Other types report
      // their enforcing index at 5 when they have one.
      if (constraint->ConstraintType == kConstraintCheck) {
        if (constraint->CheckExpr) writer.Text(10, constraint->CheckExpr->SQL);
      } else if (TBRNIndex* index = constraint->GetEnforcingIndex()) {
        writer.Text(5, index->Name);
      }
      // Only foreign keys fill the target table, target constraint and both action names; each
      // target is written only when it resolves.
      if (constraint->ConstraintType == kConstraintForeignKey) {
        if (TBRNConfigObject* target = constraint->GetTargetTable()) writer.Text(6, target->Name);
        if (TBRNConstraint* key = constraint->GetTargetConstraint()) writer.Text(7, key->Name);
        writer.Text(8, TBRNConstraint::GetActionName(constraint->UpdateAction));
        writer.Text(9, TBRNConstraint::GetActionName(constraint->DeleteAction));
      }
      // ErrorCode and ErrorMessage are written only for a non-zero constraint error code.
      if (constraint->ErrorCode != 0) {
        writer.Integer(11, constraint->ErrorCode);
        writer.TextOrNull(12, constraint->ErrorMessage);
      }
      writer.Text(13, constraint->GetCreateSQL(true, false));
      writer.Text(14, constraint->GetDropSQL(true, false));
      writer.Insert();
    }
  });
}

void produceConstraintColumns(TBRNLocalDatabaseManager& database,
                              TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNConstraints* constraints = table->Constraints.get();
    for (int32_t i = 0; i < constraints->Count(); ++i) {
      auto* constraint = static_cast<TBRNConstraint*>(constraints->GetItem(i));
      // Internal constraints and check constraints are skipped, so only key and unique constraints
      // list columns here.
      if (constraint->Internal || constraint->ConstraintType == kConstraintCheck) continue;
      TBRNConstraintColumns* columns = constraint->Columns.get();
      for (int32_t j = 0; j < columns->Count(); ++j) {
        TBRNConstraintColumn* entry = columns->GetItem(j);
        writer.Start();
        writer.Text(1, table->Name);
        writer.Text(2, constraint->Name);
        writer.Text(3, entry->GetColumn()->Name);
        // OrdinalPos counts from 0, so the second column of a two-column key gets 1.
        writer.Integer(4, j);
        writer.Insert();
      }
    }
  });
}

// Unknown index types give an empty name, written as empty text.
const char* indexTypeName(int32_t type) {
  switch (type) {
    case kIndexOrdinary:
      return "Index";
    case kIndexPrimaryKey:
      return "Primary Key";
    case kIndexForeignKey:
      return "Foreign Key";
    case kIndexUnique:
      return "Unique";
    case kIndexText:
      return "Text Index";
    default:
      return "";
  }
}

void produceIndexes(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNIndexes* indexes = table->Indexes.get();
    for (int32_t i = 0; i < indexes->Count(); ++i) {
      TBRNIndex* index = indexes->GetItem(i);
      if (index->Internal) continue;
      writer.Start();
      writer.Text(1, table->Name);
      writer.Text(2, index->Name);
      writer.TextOrNull(3, index->Description);
      writer.Text(4, indexTypeName(index->IndexType));
      // The range test takes every type whose code lies from kIndexPrimaryKey to kIndexUnique as
      // constraint-backed. Changing the order of those constants changes which indexes report an
      // owner constraint.
      if (index->IndexType >= kIndexPrimaryKey && index->IndexType <= kIndexUnique) {
        if (TBRNConfigObject* owner = index->GetOwnerConstraint()) writer.Text(5, owner->Name);
      } else if (index->IndexType == kIndexText) {
        writer.Integer(6, index->IndexedWordLength);
        if (TBRNColumn* filter = index->GetFilterTypeColumn()) writer.Text(7, filter->Name);
        // An empty word generator name is reported as "Default".
        writer.Text(8, index->WordGeneratorName.empty() ? std::string("Default")
                                                        : index->WordGeneratorName);
      }
      writer.Text(9, index->GetCreateSQL(true, false));
      writer.Text(10, index->GetDropSQL(true, false));
      writer.Insert();
    }
  });
}

void produceIndexColumns(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNIndexes* indexes = table->Indexes.get();
    for (int32_t i = 0; i < indexes->Count(); ++i) {
      TBRNIndex* index = indexes->GetItem(i);
      if (index->Internal) continue;
      TBRNIndexColumns* columns = index->Columns.get();
      for (int32_t j = 0; j < columns->Count(); ++j) {
        TBRNIndexColumn* entry = columns->GetItem(j);
        TBRNColumn* column = entry->GetColumn();
        writer.Start();
        writer.Text(1, table->Name);
        writer.Text(2, index->Name);
        writer.Text(3, column->Name);
        writer.Boolean(4, entry->Descending);
        // The collation comes from the index entry, not from the column, and is written only for
        // text-typed columns.
        if (IsTextDataType(column->DataType, column->SubType))
          writer.Text(5, writer.CollationName(entry->Collation));
        // OrdinalPos counts from 0 within the index.
        writer.Integer(6, j);
        writer.Insert();
      }
    }
  });
}

void produceTriggers(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNTriggers* triggers = table->Triggers.get();
    for (int32_t i = 0; i < triggers->Count(); ++i) {
      // Unlike columns, constraints and indexes, triggers have no Internal check, so every trigger
      // of a visible table is listed.
      auto* trigger = static_cast<TBRNTrigger*>(triggers->GetItem(i));
      writer.Start();
      writer.Text(1, table->Name);
      writer.Text(2, trigger->Name);
      writer.TextOrNull(3, trigger->Description);
      writer.Text(4, TBRNTrigger::GetActionTimeName(trigger->ActionTime));
      writer.Text(5, TBRNTrigger::GetActionTypeName(trigger->ActionType));
      // A condition whose SQL is empty leaves Condition NULL.
      if (trigger->Condition) writer.TextOrNull(6, trigger->Condition->SQL);
      if (trigger->Definition) writer.Text(7, trigger->Definition->SQL);
      writer.Boolean(8, trigger->Enabled);
      // OrdinalPos is the trigger's place in its table's list, from 0.
      writer.Integer(9, i);
      writer.Text(10, trigger->GetCreateSQL(true, false));
      writer.Text(11, trigger->GetDropSQL(true, false));
      writer.Insert();
    }
  });
}

void produceTriggerColumns(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNTriggers* triggers = table->Triggers.get();
    for (int32_t i = 0; i < triggers->Count(); ++i) {
      auto* trigger = static_cast<TBRNTrigger*>(triggers->GetItem(i));
      TBRNTriggerColumns* columns = trigger->TriggerColumns.get();
      for (int32_t j = 0; j < columns->Count(); ++j) {
        writer.Start();
        writer.Text(1, table->Name);
        writer.Text(2, trigger->Name);
        // The column name is resolved through the trigger column entry.
        writer.Text(3, columns->GetItem(j)->GetColumn()->Name);
        writer.Integer(4, j);
        writer.Insert();
      }
    }
  });
}

void produceViews(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  TBRNViews* views = writer.Schema->Views.get();
  for (int32_t i = 0; i < views->Count(); ++i) {
    TBRNView* view = views->GetView(i);
    if (!writer.Sees(view)) continue;
    // Ownership is decided once per view and gates the Definition and both SQL texts.
    const bool owner = writer.OwnsTexts(view);
    writer.Start();
    writeSchemaObject(writer, view);
    // Non-owners still see Updateable and WithCheck, but the definition stays NULL.
    if (owner && view->Definition) writer.Text(5, view->Definition->SQL);
    writer.Boolean(6, view->Updateable);
    writer.Boolean(7, view->WithCheck);
    if (owner) {
      writer.Text(8, view->GetCreateSQL(true, false));
      writer.Text(9, view->GetDropSQL(true, false));
    }
    writer.Insert();
  }
}

// Implementation, Definition, ModuleName and NumParams (columns 5 to 8).
void writeRoutine(RowWriter& writer, TBRNRoutine* routine, bool owner) {
  writeSchemaObject(writer, routine);
  // Every implementation other than kRoutineExternal is reported as "SQL".
  const bool external = routine->Implementation == kRoutineExternal;
  writer.Text(5, external ? "External" : "SQL");
  // The definition is written only for owners and only when the routine has one.
  if (owner && routine->Definition) writer.Text(6, routine->Definition->SQL);
  // ModuleName is written only for external routines; SQL routines leave it NULL.
  if (external) writer.Text(7, routine->ModuleName);
  // NumParams is the size of the Params list.
  writer.Integer(8, routine->Params->Count());
}

void produceProcedures(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  TBRNProcedures* procedures = writer.Schema->Procedures.get();
  for (int32_t i = 0; i < procedures->Count(); ++i) {
    TBRNRoutine* procedure = procedures->GetProcedure(i);
    if (!writer.Sees(procedure)) continue;
    // Ownership gates the definition written by writeRoutine and the SQL texts written at 9 and
    // 10.
    const bool owner = writer.OwnsTexts(procedure);
    writer.Start();
    writeRoutine(writer, procedure, owner);
    if (owner) {
      writer.Text(9, procedure->GetCreateSQL(true, false));
      writer.Text(10, procedure->GetDropSQL(true, false));
    }
    writer.Insert();
  }
}

void produceFunctions(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  TBRNFunctions* functions = writer.Schema->Functions.get();
  for (int32_t i = 0; i < functions->Count(); ++i) {
    TBRNRoutine* function = functions->GetFunction(i);
    if (!writer.Sees(function)) continue;
    const bool owner = writer.OwnsTexts(function);
    writer.Start();
    writeRoutine(writer, function, owner);
    // The result's type detail goes to 9 to 13. result = true leaves Scale NULL for integer result
    // types, and a function without a Result leaves all five NULL.
    if (const TBRNRoutineParam* result = function->Result.get()) {
      writer.TypeDetail(9, result->DataType, result->SubType, result->Length, result->Scale,
                        result->Collation, true);
    }
    if (owner) {
      writer.Text(14, function->GetCreateSQL(true, false));
      writer.Text(15, function->GetDropSQL(true, false));
    }
    writer.Insert();
  }
}

void produceTemporaryTables(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  TBRNTemporaryTables* tables = writer.Schema->TemporaryTables.get();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    // The cast relies on each item of the temporary table list being a TBRNBaseTable.
    auto* table = static_cast<TBRNBaseTable*>(tables->GetItem(i));
    // Materialised query results share the list without the Temporary flag.
    if (!table->GetTemporary() || !writer.Sees(table)) continue;
    writer.Start();
    writeSchemaObject(writer, table);
    // Same column values as Tables, but with positions shifted down by the missing publishing
    // columns.
    writer.Boolean(5, table->ReadOnly);
    writer.Boolean(6, table->Encrypted);
    writer.Integer(7, table->RowSize);
    writer.Integer(8, table->IndexPageSize);
    writer.Integer(9, table->BlobBlockSize);
    writer.Integer(10, table->MaxRowBufferSize);
    writer.Integer(11, table->MaxIndexBufferSize);
    writer.Integer(12, table->MaxBlobBufferSize);
    writer.Insert();
  }
}

// Calls write for every grant of every visible member of objects whose
// grantee still exists; a non-administrator gets only the grants made to him
// or to one of his roles.
template <typename Write>
void forEachListedGrant(RowWriter& writer, TBRNConfigObjects* objects, Write write) {
  for (int32_t i = 0; i < objects->Count(); ++i) {
    // The cast relies on each member of objects being a privileged object.
    auto* object = static_cast<TBRNPrivilegedConfigObject*>(objects->GetItem(i));
    // Grants of an object the caller cannot see are never listed, whoever received them.
    if (!writer.Sees(object)) continue;
    TBRNPrivileges* grants = object->Privileges.get();
    for (int32_t j = 0; j < grants->Count(); ++j) {
      auto* grant = static_cast<TBRNPrivilege*>(grants->GetItem(j));
      TBRNAuthorization* grantee = grant->GetGrantee();
      // A grant whose grantee no longer resolves is skipped, so write always gets a non-null
      // grantee.
      if (grantee == nullptr) continue;
      // Administrators get every grant; everyone else only grants that concern them.
      if (!writer.Administrator) {
        auto* role = dynamic_cast<TBRNRole*>(grantee);
        const bool own = grantee == writer.Caller;
        // A grant to a role is listed when the caller holds that role. For example, a grant to
        // role R appears for a user who has R and is hidden from one who does not.
        const bool held =
            role != nullptr && writer.Caller != nullptr && writer.Caller->HasRole(role);
        // A non-administrator with no caller matches neither case, so every grant is skipped.
        if (!own && !held) continue;
      }
      write(object, grant, grantee);
    }
  }
}

// One row per listed grant: Name, Privilege, GrantedTo, GrantedBy.
void writePrivileges(RowWriter& writer, TBRNConfigObjects* objects) {
  forEachListedGrant(
      writer, objects,
      [&](TBRNConfigObject* object, TBRNPrivilege* grant, TBRNAuthorization* grantee) {
        writer.Start();
        writer.Text(1, object->Name);
        writer.Text(2, PrivilegeName(grant->Kind));
        writer.Text(3, grantee->Name);
        // GrantedBy comes from the grant's grantor, which is not checked for null here.
        writer.Text(4, grant->GetGrantor()->Name);
        writer.Insert();
      });
}

// The classes that name the privilege, view-column and parameter tables:
// each gives its table's definition and produces its rows.
struct TBRNTablePrivileges {
  // Returns a reference to the namespace-scope definition, so informationTables can store its
  // address.
  static const TBRNSystemTableDefinition& Definition() { return tablePrivilegesTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNViewPrivileges {
  static const TBRNSystemTableDefinition& Definition() { return viewPrivilegesTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNViewColumns {
  static const TBRNSystemTableDefinition& Definition() { return viewColumnsTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNProcedurePrivileges {
  static const TBRNSystemTableDefinition& Definition() { return procedurePrivilegesTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNProcedureParams {
  static const TBRNSystemTableDefinition& Definition() { return procedureParamsTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNFunctionPrivileges {
  static const TBRNSystemTableDefinition& Definition() { return functionPrivilegesTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNFunctionParams {
  static const TBRNSystemTableDefinition& Definition() { return functionParamsTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};

// Grants on the Default schema's base tables.
void TBRNTablePrivileges::Produce(TBRNLocalDatabaseManager& database,
                                  TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  writePrivileges(writer, writer.Schema->BaseTables.get());
}

// Grants on the Default schema's views.
void TBRNViewPrivileges::Produce(TBRNLocalDatabaseManager& database,
                                 TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  writePrivileges(writer, writer.Schema->Views.get());
}

// Grants on the Default schema's procedures.
void TBRNProcedurePrivileges::Produce(TBRNLocalDatabaseManager& database,
                                      TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  writePrivileges(writer, writer.Schema->Procedures.get());
}

// Grants on the Default schema's functions.
void TBRNFunctionPrivileges::Produce(TBRNLocalDatabaseManager& database,
                                     TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  writePrivileges(writer, writer.Schema->Functions.get());
}

void produceTemporaryViews(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  TBRNTemporaryViews* views = writer.Schema->TemporaryViews.get();
  for (int32_t i = 0; i < views->Count(); ++i) {
    TBRNView* view = views->GetView(i);
    if (!writer.Sees(view)) continue;
    writer.Start();
    // The name comes from LoadedName, not from Name as in Views.
    writer.Text(1, view->LoadedName);
    writer.TextOrNull(2, view->Description);
    // The definition is shown only to the owner or an administrator.
    if (writer.OwnsTexts(view) && view->Definition) writer.Text(3, view->Definition->SQL);
    writer.Boolean(4, view->Updateable);
    writer.Insert();
  }
}

void TBRNViewColumns::Produce(TBRNLocalDatabaseManager& database,
                              TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  TBRNViews* views = writer.Schema->Views.get();
  for (int32_t i = 0; i < views->Count(); ++i) {
    TBRNView* view = views->GetView(i);
    if (!writer.Sees(view)) continue;
    TBRNColumns* columns = view->Columns.get();
    for (int32_t j = 0; j < columns->Count(); ++j) {
      TBRNColumn* column = columns->GetItem(j);
      // Internal columns are skipped, but j still counts them, so OrdinalPos (9) is the position
      // in the full column list.
      if (column->Internal) continue;
      writer.Start();
      writer.Text(1, view->Name);
      writer.Text(2, column->Name);
      // Origin is always written, as plain text and never as NULL from here.
      writer.Text(3, column->Origin);
      writer.TypeDetail(4, column->DataType, column->SubType, column->Length, column->Scale,
                        column->Collation, false);
      writer.Integer(9, j);
      writer.Insert();
    }
  }
}

// Unknown modes, including kParamModeResult, return nullptr, and writeParams then leaves Mode
// NULL; kParamModeNone gives "Unknown".
const char* paramModeName(int32_t mode) {
  switch (mode) {
    case kParamModeNone:
      return "Unknown";
    case kParamModeIn:
      return "In";
    case kParamModeOut:
      return "Out";
    case kParamModeInOut:
      return "InOut";
    default:
      return nullptr;
  }
}

// One row per parameter of every visible member of routines.
void writeParams(RowWriter& writer, TBRNConfigObjects* routines) {
  for (int32_t i = 0; i < routines->Count(); ++i) {
    // The cast relies on each member of routines being a TBRNRoutine.
    auto* routine = static_cast<TBRNRoutine*>(routines->GetItem(i));
    if (!writer.Sees(routine)) continue;
    TBRNRoutineParams* params = routine->Params.get();
    for (int32_t j = 0; j < params->Count(); ++j) {
      TBRNRoutineParam* param = params->GetParam(j);
      writer.Start();
      writer.Text(1, routine->Name);
      writer.Text(2, param->Name);
      writer.TextOrNull(3, param->Description);
      if (const char* mode = paramModeName(param->Mode)) writer.Text(4, mode);
      // The type detail starts at 5, after Mode; integer parameters keep their Scale because
      // result is false.
      writer.TypeDetail(5, param->DataType, param->SubType, param->Length, param->Scale,
                        param->Collation, false);
      // OrdinalPos is the parameter's position in the Params list, from 0.
      writer.Integer(10, j);
      writer.Insert();
    }
  }
}

void TBRNProcedureParams::Produce(TBRNLocalDatabaseManager& database,
                                  TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  writeParams(writer, writer.Schema->Procedures.get());
}

void TBRNFunctionParams::Produce(TBRNLocalDatabaseManager& database,
                                 TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  writeParams(writer, writer.Schema->Functions.get());
}

// A kind word with the first letter of each word upper-cased ("temporary
// table" gives "Temporary Table").
std::string kindName(std::string word) {
  // Upper-cases a lowercase ASCII letter at the start or right after a space; other characters
  // pass unchanged. "foreign key" becomes "Foreign Key".
  bool start = true;
  for (char& c : word) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // start is set from the character just processed, so only the letter right after each space is
    // affected.
    start = c == ' ';
  }
  return word;
}

// Whether a non-administrator sees object: privileged objects by their
// grants, parts of objects always (their owner was checked already).
bool seesReferrer(const RowWriter& writer, TBRNConfigObject* object) {
  // Parts of objects, such as columns and indexes, are not privileged objects and always pass.
  // Privileged objects go through Sees.
  auto* privileged = dynamic_cast<TBRNPrivilegedConfigObject*>(object);
  return privileged == nullptr || writer.Sees(privileged);
}

void produceSchemaObjects(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  TBRNSchema* schema = writer.Schema;
  // The object list is built on first use and kept on the schema, so later calls reuse it.
  if (!schema->SchemaObjects) schema->SchemaObjects = TBRNSchemaObjects::CreateForSchema(schema);
  TBRNSchemaObjects* objects = schema->SchemaObjects.get();
  // Sorted on every call, so rows come out in dependency order even when the list has changed
  // since it was built.
  objects->SortByDependencies();
  for (int32_t i = 0; i < objects->Count(); ++i) {
    TBRNConfigObject* object = objects->GetItem(i);
    if (!seesReferrer(writer, object)) continue;
    writer.Start();
    writer.Text(1, schema->Name);
    // Every object here is a direct member of the schema, so the parent is always the schema
    // itself.
    writer.Text(2, "Schema");
    writer.Text(3, object->Name);
    writer.Text(4, kindName(object->GetObjectTypeName()));
    // The first argument is false for objects in a reference cycle and true for all others.
    writer.Text(5, object->GetCreateSQL(!object->IsInReferenceCycle(), false));
    // Empty post-create and pre-drop texts leave their columns NULL.
    writer.TextOrNull(6, object->GetPostCreateSQL());
    writer.TextOrNull(7, object->GetPreDropSQL());
    writer.Text(8, object->GetDropSQL(true, false));
    writer.Insert();
  }
}

void produceSchemaDifference(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  TBRNSchemaDifference* difference = writer.Schema->SchemaDifference.get();
  // Without a stored difference the table stays empty.
  if (difference == nullptr) return;
  for (int32_t i = 0; i < difference->Count(); ++i) {
    TBRNConfigObject* entry = difference->GetItem(i);
    if (!seesReferrer(writer, entry)) continue;
    writer.Start();
    writer.Text(1, entry->GetParentName());
    writer.Text(2, kindName(entry->GetParentTypeName()));
    writer.Text(3, entry->Name);
    writer.Text(4, kindName(entry->GetObjectTypeName()));
    writer.Text(5, entry->GetAlterSQL());
    writer.Insert();
  }
}

// One row per referrer of object.
void writeDependencies(RowWriter& writer, TBRNConfigObject* object) {
  // Referrers are built before they are read; GetReferrers may still return null, and then the
  // object adds no rows.
  object->BuildReferrers();
  TBRNSelectedConfigObjects* referrers = object->GetReferrers();
  if (referrers == nullptr) return;
  for (int32_t i = 0; i < referrers->Count(); ++i) {
    TBRNConfigObject* referrer = referrers->GetItem(i);
    // Referrers the caller cannot see are left out, while the object itself was already checked by
    // the caller of this function.
    if (!seesReferrer(writer, referrer)) continue;
    writer.Start();
    // Columns 1 to 4 describe the object and 5 to 8 its referrer; every kind name goes through
    // kindName.
    writer.Text(1, object->GetParentName());
    writer.Text(2, kindName(object->GetParentTypeName()));
    writer.Text(3, object->Name);
    writer.Text(4, kindName(object->GetObjectTypeName()));
    writer.Text(5, referrer->GetParentName());
    writer.Text(6, kindName(referrer->GetParentTypeName()));
    writer.Text(7, referrer->Name);
    writer.Text(8, kindName(referrer->GetObjectTypeName()));
    writer.Insert();
  }
}

// The table or view, its columns after "__RowID", and the indexes that
// keep pass (constraints of base tables come between the two).
template <typename KeepIndex>
void writeTableDependencies(RowWriter& writer, TBRNVirtualTable* table, KeepIndex keep) {
  writeDependencies(writer, table);
  TBRNColumns* columns = table->Columns.get();
  // Starts at 1 to skip "__RowID" at position 0.
  for (int32_t i = 1; i < columns->Count(); ++i) writeDependencies(writer, columns->GetItem(i));
  // GetConstraints may return null, and then no constraint dependencies are listed.
  if (TBRNConstraints* constraints = table->GetConstraints()) {
    for (int32_t i = 0; i < constraints->Count(); ++i)
      writeDependencies(writer, constraints->GetItem(i));
  }
  TBRNIndexes* indexes = table->Indexes.get();
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    TBRNIndex* index = indexes->GetItem(i);
    if (keep(index)) writeDependencies(writer, index);
  }
}

void produceDependencies(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    writeTableDependencies(writer, table, [](TBRNIndex* index) {
      // Base tables keep only ordinary and text indexes; indexes of the other types are left out
      // of this table.
      return index->IndexType == kIndexOrdinary || index->IndexType == kIndexText;
    });
  });
  TBRNViews* views = writer.Schema->Views.get();
  for (int32_t i = 0; i < views->Count(); ++i) {
    TBRNView* view = views->GetView(i);
    // Views keep every index.
    if (writer.Sees(view)) writeTableDependencies(writer, view, [](TBRNIndex*) { return true; });
  }
  // Routines come from the schema's combined routine list, so procedures and functions are both
  // covered.
  TBRNRoutines* routines = writer.Schema->GetAllRoutines();
  for (int32_t i = 0; i < routines->Count(); ++i) {
    auto* routine = static_cast<TBRNRoutine*>(routines->GetItem(i));
    if (writer.Sees(routine)) writeDependencies(writer, routine);
  }
}

// ---------------------------------------------------------------------------
// The ODBC catalog tables. The catalog columns (TABLE_CAT, PKTABLE_CAT,
// FKTABLE_CAT, PROCEDURE_CAT) hold the database's name; the schema columns
// and INDEX_QUALIFIER, CARDINALITY, PAGES, FILTER_CONDITION, IS_GRANTABLE
// and a parameter's COLUMN_DEF stay NULL.

// Every table and view of the "Default" schema the calling user sees, base
// tables first.
template <typename Visit>
void forEachVisibleTableOrView(RowWriter& writer, Visit visit) {
  // AllTables holds base tables and views; the cast relies on each item being a TBRNVirtualTable.
  TBRNVirtualTables* tables = writer.Schema->AllTables.get();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    auto* table = static_cast<TBRNVirtualTable*>(tables->GetItem(i));
    // The second argument is null for anything that is not a base table, which is how visitors
    // tell views apart.
    if (writer.Sees(table)) visit(table, dynamic_cast<TBRNBaseTable*>(table));
  }
}

// The classes that name the ODBC catalog tables: each gives its table's
// definition and produces its rows.
struct TBRNODBCTables {
  // Definition returns a reference to the namespace-scope definition, so informationTables can
  // store its address.
  static const TBRNSystemTableDefinition& Definition() { return sqlTablesTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNODBCTablePrivileges {
  static const TBRNSystemTableDefinition& Definition() { return sqlTablePrivilegesTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNODBCColumns {
  static const TBRNSystemTableDefinition& Definition() { return sqlColumnsTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNODBCSpecialColumns {
  static const TBRNSystemTableDefinition& Definition() { return sqlSpecialColumnsTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNODBCColumnPrivileges {
  static const TBRNSystemTableDefinition& Definition() { return sqlColumnPrivilegesTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNODBCPrimaryKeys {
  static const TBRNSystemTableDefinition& Definition() { return sqlPrimaryKeysTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNODBCForeignKeys {
  static const TBRNSystemTableDefinition& Definition() { return sqlForeignKeysTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNODBCStatistics {
  static const TBRNSystemTableDefinition& Definition() { return sqlStatisticsTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNODBCProcedures {
  static const TBRNSystemTableDefinition& Definition() { return sqlProceduresTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};
struct TBRNODBCProcedureColumns {
  static const TBRNSystemTableDefinition& Definition() { return sqlProcedureColumnsTable; }
  static void Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager);
};

void TBRNODBCTables::Produce(TBRNLocalDatabaseManager& database, TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTableOrView(writer, [&](TBRNVirtualTable* table, TBRNBaseTable* base) {
    writer.Start();
    // TABLE_CAT takes the database name; TABLE_SCHEM at 2 is never written.
    writer.Text(1, writer.DatabaseName);
    writer.Text(3, table->Name);
    writer.Text(4, base != nullptr ? "TABLE" : "VIEW");
    writer.TextOrNull(5, table->Description);
    // Views leave Version and all storage and publishing columns (6 to 19) NULL.
    if (base != nullptr) {
      writer.Decimal(6, base->Version);
      writer.Boolean(7, base->Encrypted);
      writer.Integer(8, base->RowSize);
      writer.Integer(9, base->IndexPageSize);
      writer.Integer(10, base->BlobBlockSize);
      writer.Integer(11, base->PublishBlockSize);
      writer.Integer(12, base->PublishCompression);
      writer.Integer(13, base->MaxRowBufferSize);
      writer.Integer(14, base->MaxIndexBufferSize);
      writer.Integer(15, base->MaxBlobBufferSize);
      writer.Integer(16, base->MaxPublishBufferSize);
      writer.Boolean(17, base->Published);
      // PUBLISHED_ON and PUBLISHID stay NULL for unpublished tables.
      if (base->Published) {
        writer.Timestamp(18, base->PublishedOn);
        writer.Text(19, base->PublishID);
      }
    }
    writer.Insert();
  });
}

void TBRNODBCTablePrivileges::Produce(TBRNLocalDatabaseManager& database,
                                      TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  // Walks AllTables, so grants on views appear here as well as grants on base tables. The same
  // visibility and grantee filter as the Information privilege tables applies.
  forEachListedGrant(
      writer, writer.Schema->AllTables.get(),
      [&](TBRNConfigObject* object, TBRNPrivilege* grant, TBRNAuthorization* grantee) {
        writer.Start();
        writer.Text(1, writer.DatabaseName);
        writer.Text(3, object->Name);
        writer.Text(4, grant->GetGrantor()->Name);
        writer.Text(5, grantee->Name);
        writer.Text(6, PrivilegeName(grant->Kind));
        writer.Insert();
      });
}

void TBRNODBCColumns::Produce(TBRNLocalDatabaseManager& database,
                              TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTableOrView(writer, [&](TBRNVirtualTable* table, TBRNBaseTable* base) {
    // A view is any entry that is not a base table.
    const bool view = base == nullptr;
    TBRNColumns* columns = table->Columns.get();
    for (int32_t i = 0; i < columns->Count(); ++i) {
      TBRNColumn* column = columns->GetItem(i);
      // Internal columns are skipped, but i still counts them, so ORDINAL_POSITION is the position
      // in the full column list.
      if (column->Internal) continue;
      const bool text = IsTextDataType(column->DataType, column->SubType);
      writer.Start();
      writer.Text(1, writer.DatabaseName);
      writer.Text(3, table->Name);
      writer.Text(4, column->Name);
      writer.OdbcType(5, column->DataType, column->SubType, column->Length, column->Scale);
      // NUM_PREC_RADIX is 10 for every column, whatever its type.
      writer.SmallInt(10, 10);
      // NULLABLE is 0 for a NOT NULL table column, 1 for a nullable one and 2 for every view
      // column, the ODBC codes for no nulls, nullable and unknown.
      writer.SmallInt(11, view ? 2 : (column->NotNull ? 0 : 1));
      writer.TextOrNull(12, column->Description);
      // Unlike TableColumns, the default is written whenever one exists, even alongside generated,
      // identity or computed settings.
      if (column->HasDefault && column->DefaultExpr) writer.Text(13, column->DefaultExpr->SQL);
      writer.Integer(17, i);
      // View columns always report "YES", matching NULLABLE 2.
      writer.Text(18, !view && column->NotNull ? "NO" : "YES");
      // COLLATION is written only for text-typed columns, from the column's own collation.
      if (text) writer.Text(19, writer.CollationName(column->Collation));
      if (column->DataType == dtLob) writer.Integer(20, column->BlobCompression);
      // Same mutually exclusive branches as TableColumns, shifted to 21 to 28.
      if (column->Generated && !column->IsIdentity()) {
        writer.Boolean(21, true);
        writer.Text(22, "Always");
        if (column->GeneratedExpr) writer.Text(23, column->GeneratedExpr->SQL);
      } else if (column->IsIdentity()) {
        writer.Boolean(21, true);
        writer.Text(22, column->IdentityByDefault ? "By Default" : "Always");
        writer.Boolean(24, true);
        writer.Integer(25, column->IdentitySeed);
        writer.Integer(26, column->IdentityIncrement);
      } else if (column->Computed) {
        writer.Boolean(27, true);
        if (column->ComputedExpr) writer.Text(28, column->ComputedExpr->SQL);
      }
      // ORIGIN is filled only for view columns.
      if (view) writer.Text(29, column->Origin);
      writer.Insert();
    }
  });
}

// The catalog offers no row identifiers or column grants to ODBC clients:
// "SQLSpecialColumns" and "SQLColumnPrivileges" are always empty.
// Their producers add no rows.
void TBRNODBCSpecialColumns::Produce(TBRNLocalDatabaseManager&, TBRNVirtualTableManager&) {}
// Registered so the table exists, but it adds no rows.
void TBRNODBCColumnPrivileges::Produce(TBRNLocalDatabaseManager&, TBRNVirtualTableManager&) {}

void TBRNODBCPrimaryKeys::Produce(TBRNLocalDatabaseManager& database,
                                  TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNConstraints* constraints = table->Constraints.get();
    for (int32_t i = 0; i < constraints->Count(); ++i) {
      auto* constraint = static_cast<TBRNConstraint*>(constraints->GetItem(i));
      // Only non-internal primary key constraints are listed.
      if (constraint->Internal || constraint->ConstraintType != kConstraintPrimaryKey) continue;
      // The enforcing index is looked up once per constraint and may be null, leaving
      // ENFORCING_INDEX NULL.
      TBRNIndex* index = constraint->GetEnforcingIndex();
      TBRNConstraintColumns* columns = constraint->Columns.get();
      for (int32_t j = 0; j < columns->Count(); ++j) {
        writer.Start();
        writer.Text(1, writer.DatabaseName);
        writer.Text(3, table->Name);
        writer.Text(4, columns->GetItem(j)->GetColumn()->Name);
        // KEY_SEQ counts from 1: a two-column key gives 1 and 2.
        writer.SmallInt(5, j + 1);
        writer.Text(6, constraint->Name);
        writer.TextOrNull(7, constraint->Description);
        if (index != nullptr) writer.Text(8, index->Name);
        writer.Insert();
      }
    }
  });
}

// The ODBC rule code of a referential action.
int32_t odbcRule(uint32_t action) {
  // Maps the engine's actions to the ODBC rule codes 0 to 4 for cascade, restrict, set null, no
  // action and set default.
  switch (action) {
    case kActionCascade:
      return 0;
    case kActionRestrict:
      return 1;
    case kActionSetNull:
      return 2;
    case kActionNoAction:
      return 3;
    case kActionSetDefault:
      return 4;
    default:
      // Any other action is reported as 3, the same code as no action.
      return 3;
  }
}

// SQL_NOT_DEFERRABLE: every constraint is checked at once.
constexpr int32_t kNotDeferrable = 7;

void TBRNODBCForeignKeys::Produce(TBRNLocalDatabaseManager& database,
                                  TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNConstraints* constraints = table->Constraints.get();
    for (int32_t i = 0; i < constraints->Count(); ++i) {
      auto* constraint = static_cast<TBRNConstraint*>(constraints->GetItem(i));
      if (constraint->Internal || constraint->ConstraintType != kConstraintForeignKey) continue;
      // ODBC lists only the foreign keys that reference a primary key.
      TBRNConstraint* key = constraint->GetTargetConstraint();
      // A foreign key with no resolved target constraint, or one whose target is not a primary
      // key, gives no rows.
      if (key == nullptr || key->ConstraintType != kConstraintPrimaryKey) continue;
      // The target table may be null; PKTABLE_NAME then stays NULL, while the rest of the row is
      // still written.
      TBRNConfigObject* target = constraint->GetTargetTable();
      TBRNIndex* index = constraint->GetEnforcingIndex();
      TBRNConstraintColumns* columns = constraint->Columns.get();
      // Target columns pair with the foreign key columns by position. A key (a, b) that references
      // (x, y) gives a with x at KEY_SEQ 1 and b with y at KEY_SEQ 2.
      TBRNTargetTableColumns* targets = constraint->TargetTableColumns.get();
      for (int32_t j = 0; j < columns->Count(); ++j) {
        writer.Start();
        writer.Text(1, writer.DatabaseName);
        if (target != nullptr) writer.Text(3, target->Name);
        // When the target list is shorter than the key's column list, PKCOLUMN_NAME stays NULL for
        // the extra positions.
        if (j < targets->Count()) writer.Text(4, targets->GetItem(j)->GetColumn()->Name);
        // Both the primary and the foreign key side report the same database as catalog.
        writer.Text(5, writer.DatabaseName);
        writer.Text(7, table->Name);
        writer.Text(8, columns->GetItem(j)->GetColumn()->Name);
        writer.SmallInt(9, j + 1);
        writer.SmallInt(10, odbcRule(constraint->UpdateAction));
        writer.SmallInt(11, odbcRule(constraint->DeleteAction));
        writer.Text(12, constraint->Name);
        writer.Text(13, key->Name);
        // DEFERRABILITY is the same constant for every row.
        writer.SmallInt(14, kNotDeferrable);
        writer.TextOrNull(15, constraint->Description);
        if (index != nullptr) writer.Text(16, index->Name);
        writer.Insert();
      }
    }
  });
}

// SQL_INDEX_OTHER: the statistics type of every index.
constexpr int32_t kIndexOther = 3;

void TBRNODBCStatistics::Produce(TBRNLocalDatabaseManager& database,
                                 TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleTable(writer, [&](TBRNBaseTable* table) {
    TBRNIndexes* indexes = table->Indexes.get();
    for (int32_t i = 0; i < indexes->Count(); ++i) {
      TBRNIndex* index = indexes->GetItem(i);
      if (index->Internal) continue;
      const int32_t type = index->IndexType;
      // Only primary key and unique indexes count as unique (NON_UNIQUE 0). Foreign key, ordinary
      // and text indexes report 1.
      const bool unique = type == kIndexPrimaryKey || type == kIndexUnique;
      TBRNConfigObject* owner = nullptr;
      // Same code range rule as produceIndexes: only types from kIndexPrimaryKey to kIndexUnique
      // look up an owner constraint.
      if (type >= kIndexPrimaryKey && type <= kIndexUnique) owner = index->GetOwnerConstraint();
      // The filter column is looked up only for text indexes, once per index.
      TBRNColumn* filter = type == kIndexText ? index->GetFilterTypeColumn() : nullptr;
      TBRNIndexColumns* columns = index->Columns.get();
      for (int32_t j = 0; j < columns->Count(); ++j) {
        TBRNIndexColumn* entry = columns->GetItem(j);
        TBRNColumn* column = entry->GetColumn();
        writer.Start();
        writer.Text(1, writer.DatabaseName);
        writer.Text(3, table->Name);
        writer.SmallInt(4, unique ? 0 : 1);
        writer.Text(6, index->Name);
        // TYPE is the same constant for every index, whatever its kind.
        writer.SmallInt(7, kIndexOther);
        // ORDINAL_POSITION counts from 1, unlike OrdinalPos in IndexColumns.
        writer.SmallInt(8, j + 1);
        writer.Text(9, column->Name);
        // A descending entry gives "D" and any other "A", which fits the fixed one-character
        // column.
        writer.Text(10, entry->Descending ? "D" : "A");
        if (IsTextDataType(column->DataType, column->SubType))
          writer.Text(14, writer.CollationName(entry->Collation));
        writer.TextOrNull(15, index->Description);
        if (owner != nullptr) writer.Text(16, owner->Name);
        if (type == kIndexText) {
          writer.Integer(17, index->IndexedWordLength);
          if (filter != nullptr) writer.Text(18, filter->Name);
          // An empty word generator name is reported as "Default", as in Indexes.
          writer.Text(19, index->WordGeneratorName.empty() ? std::string("Default")
                                                           : index->WordGeneratorName);
        }
        writer.Insert();
      }
    }
  });
}

// Every routine of the schema's routine list the calling user sees.
template <typename Visit>
void forEachVisibleRoutine(RowWriter& writer, Visit visit) {
  // The schema's combined routine list, so procedures and functions are visited in one pass.
  TBRNRoutines* routines = writer.Schema->GetAllRoutines();
  for (int32_t i = 0; i < routines->Count(); ++i) {
    auto* routine = static_cast<TBRNRoutine*>(routines->GetItem(i));
    if (writer.Sees(routine)) visit(routine);
  }
}

void TBRNODBCProcedures::Produce(TBRNLocalDatabaseManager& database,
                                 TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleRoutine(writer, [&](TBRNRoutine* routine) {
    const bool external = routine->Implementation == kRoutineExternal;
    writer.Start();
    writer.Text(1, writer.DatabaseName);
    writer.Text(3, routine->Name);
    // Parameter counts go through SmallInt and are narrowed to int16.
    writer.SmallInt(4, routine->GetInputParamCount());
    writer.SmallInt(5, routine->GetOutputParamCount());
    // NUM_RESULT_SETS is always 0.
    writer.SmallInt(6, 0);
    writer.TextOrNull(7, routine->Description);
    // PROCEDURE_TYPE is 2 when the routine is a TBRNFunction and 1 otherwise, the ODBC codes for
    // function and procedure.
    writer.SmallInt(8, dynamic_cast<TBRNFunction*>(routine) != nullptr ? 2 : 1);
    writer.Text(9, external ? "External" : "SQL");
    // The definition is shown only to the owner or an administrator.
    if (writer.OwnsTexts(routine) && routine->Definition) writer.Text(10, routine->Definition->SQL);
    if (external) writer.Text(11, routine->ModuleName);
    writer.Insert();
  });
}

// The ODBC COLUMN_TYPE of a parameter direction.
int32_t odbcParamType(int32_t mode) {
  // Maps parameter modes to the ODBC codes for input (1), input-output (2), output (4) and return
  // value (5).
  switch (mode) {
    case kParamModeIn:
      return 1;
    case kParamModeOut:
      return 4;
    case kParamModeInOut:
      return 2;
    case kParamModeResult:
      return 5;
    default:
      // kParamModeNone and any other mode give 0, the ODBC code for an unknown parameter type.
      return 0;
  }
}

// One "SQLProcedureColumns" row: a parameter, or a function's result.
void writeOdbcProcedureColumn(RowWriter& writer, const TBRNRoutine* routine,
                              const TBRNRoutineParam* param, int32_t position) {
  const auto type = static_cast<TBRNDataTypeCode>(param->DataType);
  writer.Start();
  writer.Text(1, writer.DatabaseName);
  writer.Text(3, routine->Name);
  writer.Text(4, param->Name);
  writer.SmallInt(5, odbcParamType(param->Mode));
  // With DATA_TYPE at 6, OdbcType also fills 7 to 10 and 15 to 17.
  writer.OdbcType(6, param->DataType, param->SubType, param->Length, param->Scale);
  writer.SmallInt(11, 10);
  // NULLABLE is always 1 and IS_NULLABLE always "YES" for parameters and results.
  writer.SmallInt(12, 1);
  writer.TextOrNull(13, param->Description);
  // position is 0-based: a function with two parameters lists them at 0 and 1 and its result at 2.
  writer.Integer(18, position);
  writer.Text(19, "YES");
  // COLLATION is written only for text-typed parameters.
  if (IsTextDataType(type, param->SubType)) writer.Text(20, writer.CollationName(param->Collation));
  writer.Insert();
}

void TBRNODBCProcedureColumns::Produce(TBRNLocalDatabaseManager& database,
                                       TBRNVirtualTableManager& manager) {
  RowWriter writer(database, manager);
  forEachVisibleRoutine(writer, [&](TBRNRoutine* routine) {
    TBRNRoutineParams* params = routine->Params.get();
    // Parameters are written first, each at its index in Params.
    for (int32_t j = 0; j < params->Count(); ++j)
      writeOdbcProcedureColumn(writer, routine, params->GetParam(j), j);
    // A function's result follows its parameters, at the next position.
    const TBRNRoutineParam* result = routine->Result.get();
    // The result is listed only when its mode is kParamModeResult; routines without a Result add
    // only their parameter rows.
    if (result != nullptr && result->Mode == kParamModeResult)
      writeOdbcProcedureColumn(writer, routine, result, params->Count());
  });
}

using DatabaseProducer = void (*)(TBRNLocalDatabaseManager&, TBRNVirtualTableManager&);

// Pairs a table definition with the producer that fills it; the definition is read through the
// pointer when the table is registered.
struct InformationTable {
  const TBRNSystemTableDefinition* Definition;
  DatabaseProducer Producer;
};

// The registration order of the Information tables.
const InformationTable informationTables[] = {
    {&schemaObjectsTable, produceSchemaObjects},
    {&schemaDifferenceTable, produceSchemaDifference},
    {&dependenciesTable, produceDependencies},
    {&tablesTable, produceTables},
    {&temporaryTablesTable, produceTemporaryTables},
    {&TBRNTablePrivileges::Definition(), TBRNTablePrivileges::Produce},
    {&tableColumnsTable, produceTableColumns},
    {&constraintsTable, produceConstraints},
    {&constraintColumnsTable, produceConstraintColumns},
    {&indexesTable, produceIndexes},
    {&indexColumnsTable, produceIndexColumns},
    {&triggersTable, produceTriggers},
    {&triggerColumnsTable, produceTriggerColumns},
    {&viewsTable, produceViews},
    {&temporaryViewsTable, produceTemporaryViews},
    {&TBRNViewPrivileges::Definition(), TBRNViewPrivileges::Produce},
    {&TBRNViewColumns::Definition(), TBRNViewColumns::Produce},
    {&proceduresTable, produceProcedures},
    {&TBRNProcedurePrivileges::Definition(), TBRNProcedurePrivileges::Produce},
    {&TBRNProcedureParams::Definition(), TBRNProcedureParams::Produce},
    {&functionsTable, produceFunctions},
    {&TBRNFunctionPrivileges::Definition(), TBRNFunctionPrivileges::Produce},
    {&TBRNFunctionParams::Definition(), TBRNFunctionParams::Produce},
    {&TBRNODBCTables::Definition(), TBRNODBCTables::Produce},
    {&TBRNODBCTablePrivileges::Definition(), TBRNODBCTablePrivileges::Produce},
    {&TBRNODBCColumns::Definition(), TBRNODBCColumns::Produce},
    {&TBRNODBCSpecialColumns::Definition(), TBRNODBCSpecialColumns::Produce},
    {&TBRNODBCColumnPrivileges::Definition(), TBRNODBCColumnPrivileges::Produce},
    {&TBRNODBCPrimaryKeys::Definition(), TBRNODBCPrimaryKeys::Produce},
    {&TBRNODBCForeignKeys::Definition(), TBRNODBCForeignKeys::Produce},
    {&TBRNODBCStatistics::Definition(), TBRNODBCStatistics::Produce},
    {&TBRNODBCProcedures::Definition(), TBRNODBCProcedures::Produce},
    {&TBRNODBCProcedureColumns::Definition(), TBRNODBCProcedureColumns::Produce},
};

}  // namespace

// Registers every Information table with the given database, in the order of informationTables.
void RegisterInformationTables(TBRNLocalDatabaseManager& database) {
  // Each callback holds this raw pointer, so the database manager must outlive every callback
  // AddInformationTable keeps.
  TBRNLocalDatabaseManager* owner = &database;
  for (const InformationTable& table : informationTables) {
    DatabaseProducer produce = table.Producer;
    // The lambda captures the pointer and the producer by value, so it does not depend on this
    // loop's variables after the call returns.
    AddInformationTable(
        database, *table.Definition, false,
        [owner, produce](TBRNVirtualTableManager& manager) { produce(*owner, manager); });
  }
}

}  // namespace brn
