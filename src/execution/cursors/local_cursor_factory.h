#pragma once

#include <memory>
#include <string>

#include "storage/tables/virtual_table_manager.h"

namespace brn {

// Makes the local cursors of table managers (with indexed an indexed local
// cursor, else a local cursor in physical row order) and the managers of
// query-result tables (TBRNQueryResultTableManager). One factory
// per process, registered with SetTableObjectFactory before the first
// database opens; it keeps no state, so the sessions' threads share it.
class TBRNLocalCursorFactory : public TBRNTableObjectFactory {
 public:
  std::unique_ptr<TBRNCursor> CreateLocalCursor(TBRNVirtualTableManager& manager,
                                                const std::string& name, bool readOnly,
                                                bool exclusive, bool indexed) override;
  std::unique_ptr<TBRNSchemaObjectManager> CreateQueryResultTableManager(
      TBRNTableEnvironment& environment, TBRNBaseTable* table) override;
};

// Registers the process's local cursor factory unless a factory is
// registered already. Not thread-safe: called at start-up, before sessions
// run.
void InstallLocalCursorFactory();

}  // namespace brn
