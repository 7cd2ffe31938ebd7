// A refresh of a table cursor that has not moved yet: when nothing changed
// it must leave the cursor where a fresh cursor stands, so that the first
// move after it lands where the same move of a fresh cursor lands; when
// another session changed the table, the move shows the change. The same
// cases run on the engine's own cursors (in row order and in index order)
// and on remote cursors, which must agree with them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "clientserver/remote/remote_cursor.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_test_support.h"
#include "metadata/catalog/indexes.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/cursors/cursor.h"

namespace brn::test {
namespace {

enum class TRefreshSide {
  LocalRowOrder,
  LocalKeyOrder,
  LocalNameOrder,
  Remote,
  RemoteBlock,
  RemoteNameOrder
};
enum class TRefreshMove { Next, Prior, First, Last };

const char* RefreshSideName(TRefreshSide side) {
  switch (side) {
    case TRefreshSide::LocalRowOrder:
      return "local, row order";
    case TRefreshSide::LocalKeyOrder:
      return "local, key order";
    case TRefreshSide::LocalNameOrder:
      return "local, name index";
    case TRefreshSide::Remote:
      return "remote, key order";
    case TRefreshSide::RemoteBlock:
      return "remote, key order, 3 rows per block";
    default:
      return "remote, name index";
  }
}

const char* RefreshMoveName(TRefreshMove move) {
  switch (move) {
    case TRefreshMove::Next:
      return "Next";
    case TRefreshMove::Prior:
      return "Prior";
    case TRefreshMove::First:
      return "First";
    default:
      return "Last";
  }
}

class RemoteCursorRefreshTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    Db = OpenTestDatabase();
    ASSERT_NE(Db, nullptr);
    // Row order, key order and name order all differ, so a cursor that
    // skipped or repeated a row, or walked the wrong order, shows it.
    Exec(Db, "CREATE TABLE Fresh (ID INTEGER PRIMARY KEY, Name VARCHAR(10))");
    Exec(Db, "CREATE INDEX FreshName ON Fresh (Name)");
    Exec(Db, "INSERT INTO Fresh VALUES (20, 'b'), (10, 'd'), (40, 'a'), (30, 'c')");
    OpenLocalTwin();
  }

  void TearDown() override {
    CloseLocalTwin();
    RemoteTest::TearDown();
  }

  // A fresh cursor of side on Fresh. Local cursors belong to the local
  // database's cursor table (not to the caller); remote ones to the caller.
  TBRNCursor* OpenFresh(TRefreshSide side, std::unique_ptr<TBRNCursor>& owned) {
    TBRNCursor* cursor = nullptr;
    switch (side) {
      case TRefreshSide::LocalRowOrder:
        cursor = dynamic_cast<TBRNLocalDatabaseManager&>(*LocalDatabase)
                     .OpenTableCursor("", "Fresh", false);
        break;
      case TRefreshSide::LocalKeyOrder:
      case TRefreshSide::LocalNameOrder:
        cursor = LocalDatabase->OpenTable("", "Fresh", false, false);
        break;
      default:
        owned.reset(Db->OpenTable("", "Fresh", false, false));
        cursor = owned.get();
        if (side == TRefreshSide::RemoteBlock)
          static_cast<TBRNRemoteCursor*>(cursor)->RowsPerBlock = 3;
        break;
    }
    if (side == TRefreshSide::LocalNameOrder || side == TRefreshSide::RemoteNameOrder) {
      TBRNCursorIndexes& indexes = cursor->GetIndexes();
      for (int32_t i = 0; i < indexes.Count(); ++i)
        if (indexes.GetItem(i)->Name == "FreshName") cursor->SetActiveIndex(i);
    }
    return cursor;
  }

  // Another session than the cursor's: for a local cursor the remote
  // session's server session, for a remote one the local session.
  TBRNDatabaseManager* OtherSession(TRefreshSide side) {
    return side == TRefreshSide::LocalRowOrder || side == TRefreshSide::LocalKeyOrder ||
                   side == TRefreshSide::LocalNameOrder
               ? Db
               : LocalDatabase;
  }

  // The move's answer, the flags and the ID of the row stood on.
  static std::string Moved(TBRNCursor& cursor, TRefreshMove move) {
    bool answer = false;
    switch (move) {
      case TRefreshMove::Next:
        answer = cursor.NextRow();
        break;
      case TRefreshMove::Prior:
        answer = cursor.PriorRow();
        break;
      case TRefreshMove::First:
        answer = cursor.FirstRow();
        break;
      case TRefreshMove::Last:
        answer = cursor.LastRow();
        break;
    }
    std::string text = std::string(answer ? "T " : "F ") + (cursor.GetBof() ? "B" : "-") +
                       (cursor.GetEof() ? "E" : "-");
    if (cursor.GetRowNumber() != 0) {
      std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
      cursor.ReadRow(*row);
      text += " " + row->Values.GetItem(ColumnOf(cursor, "ID"))->GetAsString();
    }
    return text;
  }

  TBRNDatabaseManager* Db = nullptr;
};

TEST_F(RemoteCursorRefreshTest, ARefreshBeforeTheFirstMoveKeepsAFreshCursorsPlace) {
  struct TCase {
    TRefreshSide Side;
    TRefreshMove Move;
    const char* Unchanged;  // the move on a fresh cursor, refreshed or not
    const char* Changed;    // the same after the other session's change
  };
  // Orders of the rows: row order 20, 10, 40, 30; key order 10, 20, 30,
  // 40; name order 40, 20, 30, 10. The change deletes 20 and inserts 5
  // (name '0'), which takes the freed first block: 5 then comes first in
  // every order. A fresh cursor stands on no row: in row order Next steps
  // from before the first block onto it, while an index with no current key
  // has nothing to step from, so Next runs into EOF and Prior into BOF.
  const TCase cases[] = {
      {TRefreshSide::LocalRowOrder, TRefreshMove::Next, "T -- 20", "T -- 5"},
      {TRefreshSide::LocalRowOrder, TRefreshMove::Prior, "T B-", "T B-"},
      {TRefreshSide::LocalRowOrder, TRefreshMove::First, "T B- 20", "T B- 5"},
      {TRefreshSide::LocalRowOrder, TRefreshMove::Last, "T -E 30", "T -E 30"},
      {TRefreshSide::LocalKeyOrder, TRefreshMove::Next, "T -E", "T -E"},
      {TRefreshSide::LocalKeyOrder, TRefreshMove::Prior, "T B-", "T B-"},
      {TRefreshSide::LocalKeyOrder, TRefreshMove::First, "T B- 10", "T B- 5"},
      {TRefreshSide::LocalKeyOrder, TRefreshMove::Last, "T -E 40", "T -E 40"},
      {TRefreshSide::LocalNameOrder, TRefreshMove::Next, "T -E", "T -E"},
      {TRefreshSide::LocalNameOrder, TRefreshMove::Prior, "T B-", "T B-"},
      {TRefreshSide::LocalNameOrder, TRefreshMove::First, "T B- 40", "T B- 5"},
      {TRefreshSide::LocalNameOrder, TRefreshMove::Last, "T -E 10", "T -E 10"},
      {TRefreshSide::Remote, TRefreshMove::Next, "T -E", "T -E"},
      {TRefreshSide::Remote, TRefreshMove::Prior, "T B-", "T B-"},
      {TRefreshSide::Remote, TRefreshMove::First, "T B- 10", "T B- 5"},
      {TRefreshSide::Remote, TRefreshMove::Last, "T -E 40", "T -E 40"},
      {TRefreshSide::RemoteBlock, TRefreshMove::Next, "T -E", "T -E"},
      {TRefreshSide::RemoteBlock, TRefreshMove::Prior, "T B-", "T B-"},
      {TRefreshSide::RemoteBlock, TRefreshMove::First, "T B- 10", "T B- 5"},
      {TRefreshSide::RemoteBlock, TRefreshMove::Last, "T -E 40", "T -E 40"},
      {TRefreshSide::RemoteNameOrder, TRefreshMove::Next, "T -E", "T -E"},
      {TRefreshSide::RemoteNameOrder, TRefreshMove::Prior, "T B-", "T B-"},
      {TRefreshSide::RemoteNameOrder, TRefreshMove::First, "T B- 40", "T B- 5"},
      {TRefreshSide::RemoteNameOrder, TRefreshMove::Last, "T -E 10", "T -E 10"},
  };
  for (const TCase& c : cases) {
    for (bool change : {false, true}) {
      for (bool refresh : {false, true}) {
        // Without a refresh a cursor notices another session's change only
        // when a read misses its cache: what it shows then is not fixed.
        if (change && !refresh) continue;
        SCOPED_TRACE(std::string(RefreshSideName(c.Side)) + ", " + RefreshMoveName(c.Move) +
                     (change ? ", changed" : "") + (refresh ? ", refreshed" : ""));
        std::unique_ptr<TBRNCursor> owned;
        TBRNCursor* cursor = OpenFresh(c.Side, owned);
        if (change) {
          Exec(OtherSession(c.Side), "DELETE FROM Fresh WHERE ID = 20");
          Exec(OtherSession(c.Side), "INSERT INTO Fresh VALUES (5, '0')");
        }
        if (refresh) {
          EXPECT_EQ(cursor->RefreshCursor(), change);
        }
        EXPECT_EQ(Moved(*cursor, c.Move), change ? c.Changed : c.Unchanged);
        if (change) {
          Exec(Db, "DELETE FROM Fresh WHERE ID = 5");
          Exec(Db, "INSERT INTO Fresh VALUES (20, 'b')");
        }
      }
    }
  }
}

TEST_F(RemoteCursorRefreshTest, ARowWhoseKeyIsNullIsStillARowToStepFrom) {
  // A client on a row whose name is NULL sends a bookmark of NULL values
  // too, but with the row's identifier: the server must find that row, not
  // take the client for one that stands on no row.
  Exec(Db, "INSERT INTO Fresh VALUES (50, NULL), (60, NULL)");
  for (TRefreshSide side : {TRefreshSide::LocalNameOrder, TRefreshSide::RemoteNameOrder}) {
    SCOPED_TRACE(RefreshSideName(side));
    std::unique_ptr<TBRNCursor> owned;
    TBRNCursor* cursor = OpenFresh(side, owned);
    std::string walk = Moved(*cursor, TRefreshMove::First);
    for (int32_t i = 0; i < 6; ++i) walk += " | " + Moved(*cursor, TRefreshMove::Next);
    EXPECT_EQ(walk, "T B- 50 | T -- 60 | T -- 40 | T -- 20 | T -- 30 | T -- 10 | T -E 10");
    EXPECT_FALSE(cursor->RefreshCursor());
    EXPECT_EQ(Moved(*cursor, TRefreshMove::Prior), "T -- 30");
    cursor->FirstRow();
    EXPECT_FALSE(cursor->RefreshCursor());
    EXPECT_EQ(Moved(*cursor, TRefreshMove::Next), "T -- 60");
  }
}

}  // namespace
}  // namespace brn::test
