/*
 * Creates the local cursors and the query-result table managers that the table layer asks for, and
 * registers one shared factory for the process unless a factory is already registered.
 */
#include "execution/cursors/local_cursor_factory.h"

#include <stdexcept>

#include "execution/cursors/indexed_local_cursor.h"
#include "execution/cursors/local_cursor.h"
#include "execution/queries/query_manager.h"
#include "storage/cursors/cursor.h"
#include "storage/tables/schema_object_manager.h"

namespace brn {

std::unique_ptr<TBRNCursor> TBRNLocalCursorFactory::CreateLocalCursor(
    TBRNVirtualTableManager& manager, const std::string& name, bool readOnly, bool exclusive,
    bool indexed) {
  // The constructors take exclusive before readOnly, the reverse of this method's parameter order.
  if (indexed) return std::make_unique<TBRNIndexedLocalCursor>(manager, exclusive, readOnly, name);
  return std::make_unique<TBRNLocalCursor>(manager, exclusive, readOnly, name);
}

std::unique_ptr<TBRNSchemaObjectManager> TBRNLocalCursorFactory::CreateQueryResultTableManager(
    TBRNTableEnvironment& environment, TBRNBaseTable* table) {
  return std::make_unique<TBRNQueryResultTableManager>(environment, table);
}

void InstallLocalCursorFactory() {
  // Function-local static, so the registered pointer stays valid for the life of the process.
  static TBRNLocalCursorFactory factory;
  try {
    // A logic_error from this lookup is taken to mean no factory is registered yet; any earlier
    // registration is kept.
    GetTableObjectFactory();
  } catch (const std::logic_error&) {
    SetTableObjectFactory(&factory);
  }
}

}  // namespace brn
