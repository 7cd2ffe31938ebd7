// The longest script a script handle prepares: a text of the maximum length
// prepares and runs, a longer one fails with the SQL text error naming the
// limit before anything of it is parsed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "execution/handles/local_script_manager.h"
#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "sql/tree/compiled_expr.h"

namespace brn::testing {
namespace {

// A script that inserts one row, padded with blanks to length bytes.
std::string PaddedScript(size_t length) {
  std::string text = "SCRIPT () BEGIN EXECUTE IMMEDIATE 'INSERT INTO Items VALUES (1)'; END";
  text.resize(length, ' ');
  return text;
}

struct ScriptSizeTest : ::testing::Test, QueryWorkspace {
  void SetUp() override { CreateTable("Items", {{"ID", dtInteger}}, false); }
};

TEST_F(ScriptSizeTest, ATextOverTheMaximumFailsNamingIt) {
  struct Case {
    size_t Length;
    bool Prepares;
  };
  const Case cases[] = {{size_t(MaxScriptLength), true}, {size_t(MaxScriptLength) + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Length);
    TBRNLocalScriptManager* script = nullptr;
    try {
      script = static_cast<TBRNLocalScriptManager*>(Shop->PrepareScript(PaddedScript(c.Length)));
      EXPECT_TRUE(c.Prepares);
      script->ExecuteScript();
      TBRNLocalScriptManager::FreeScript(script);
    } catch (const EBRNException& error) {
      TBRNLocalScriptManager::FreeScript(script);
      EXPECT_FALSE(c.Prepares) << error.what();
      EXPECT_EQ(error.ErrorCode, kSQLTextErrorCode);
      EXPECT_NE(std::string(error.what()).find("maximum of " + std::to_string(MaxScriptLength) +
                                               " bytes"),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace
}  // namespace brn::testing
