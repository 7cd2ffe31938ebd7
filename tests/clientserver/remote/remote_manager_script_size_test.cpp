// The longest script a remote client's script handle prepares: the server
// prepares a text of the maximum length and refuses a longer one with the
// SQL text error naming the limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_test_support.h"
#include "execution/handles/local_script_manager.h"
#include "foundation/text/exception.h"
#include "sql/tree/compiled_expr.h"

namespace brn::test {
namespace {

class RemoteScriptSizeTest : public RemoteTest {};

TEST_F(RemoteScriptSizeTest, ATextOverTheMaximumFailsNamingIt) {
  TBRNDatabaseManager* database = OpenTestDatabase();
  Exec(database, "CREATE TABLE Items (ID INTEGER)");
  struct Case {
    size_t Length;
    bool Prepares;
  };
  const Case cases[] = {{size_t(MaxScriptLength), true}, {size_t(MaxScriptLength) + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Length);
    std::string text = "SCRIPT () BEGIN EXECUTE IMMEDIATE 'INSERT INTO Items VALUES (1)'; END";
    text.resize(c.Length, ' ');
    try {
      std::unique_ptr<TBRNScriptManager> script(database->PrepareScript(text));
      EXPECT_TRUE(c.Prepares);
      script->ExecuteScript();
    } catch (const EBRNException& error) {
      EXPECT_FALSE(c.Prepares) << error.what();
      EXPECT_EQ(error.ErrorCode, kSQLTextErrorCode);
      EXPECT_NE(std::string(error.what()).find("maximum of " + std::to_string(MaxScriptLength) +
                                               " bytes"),
                std::string::npos)
          << error.what();
    }
  }
  std::unique_ptr<TBRNStatementManager> count(database->PrepareStatement("SELECT * FROM Items"));
  EXPECT_EQ(count->ExecuteStatement()->GetRowCount(), 1);
}

}  // namespace
}  // namespace brn::test
