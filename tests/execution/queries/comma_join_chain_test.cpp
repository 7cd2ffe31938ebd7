// Comma joins of many ten-row tables whose tables meet only through WHERE
// equalities of a key with another table's column, listed in FROM and in
// WHERE in random order (a table may come before every table it is linked
// to), with one equality of a key with a constant. Each query must answer
// as the model joins it, reading few rows: walked as a cross product of the
// tables placed before their links, one 16-table query took minutes.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"

namespace brn::testing {
namespace {

using ChainRows = std::vector<std::vector<std::string>>;

constexpr int32_t kChainTables = 32;
constexpr int32_t kChainRowsPerTable = 10;

// An equality of table A's key with table B's B column (Constant: A's key
// with a number, B unused).
struct ChainLink {
  int32_t A = 0;
  int32_t B = 0;
  bool Constant = false;
  int32_t Value = 0;
};

// The rows and index entries a join of count ten-row tables that uses its
// equalities may read: far fewer than a cross product of even five of them.
int64_t chainReadsBound(int32_t count) {
  return int64_t(kChainRowsPerTable) * (count * count + kChainRowsPerTable * count);
}

struct CommaJoinChainTest : QueryTest {
  std::mt19937 Random{20261213};
  // Bs[t][r]: the B column of row r (key r + 1) of table t.
  std::vector<std::vector<int32_t>> Bs;

  int32_t Draw(int32_t Low, int32_t High) {
    return std::uniform_int_distribution<int32_t>(Low, High)(Random);
  }

  void MakeTables() {
    for (int32_t t = 0; t < kChainTables; ++t) {
      const std::string name = "J" + std::to_string(t);
      CreateTable(name, {{"A", dtInteger}, {"B", dtInteger}, {"X", dtChar, 20}}, true, {});
      std::vector<CellRow> rows;
      std::vector<int32_t> bs;
      for (int32_t r = 0; r < kChainRowsPerTable; ++r) {
        bs.push_back(Draw(1, kChainRowsPerTable));
        rows.push_back({int64_t(r + 1), int64_t(bs.back()), name + " row " + std::to_string(r + 1)});
      }
      Insert(name, rows);
      Bs.push_back(std::move(bs));
    }
  }

  // The keys of every combination of rows of tables (in the order given)
  // that meets links, found by trying the tables in that order: a model
  // that knows nothing of the engine's join order.
  ChainRows Expected(const std::vector<int32_t>& Tables, const std::vector<ChainLink>& Links) {
    std::vector<int32_t> keys(size_t(kChainTables), 0);  // 0: not placed
    ChainRows rows;
    const auto holds = [&](const ChainLink& link) {
      if (keys[size_t(link.A)] == 0) return true;
      if (link.Constant) return keys[size_t(link.A)] == link.Value;
      if (keys[size_t(link.B)] == 0) return true;
      return keys[size_t(link.A)] == Bs[size_t(link.B)][size_t(keys[size_t(link.B)] - 1)];
    };
    // Placing table Tables[depth] with each key in turn.
    std::vector<int32_t> next(Tables.size(), 1);
    size_t depth = 0;
    while (true) {
      if (depth == Tables.size()) {
        std::vector<std::string> row;
        for (int32_t t : Tables) row.push_back(std::to_string(keys[size_t(t)]));
        rows.push_back(std::move(row));
        --depth;
        continue;
      }
      const int32_t table = Tables[depth];
      keys[size_t(table)] = 0;
      bool placed = false;
      while (next[depth] <= kChainRowsPerTable && !placed) {
        keys[size_t(table)] = next[depth]++;
        placed = std::all_of(Links.begin(), Links.end(), holds);
        if (!placed) keys[size_t(table)] = 0;
      }
      if (placed) {
        ++depth;
        if (depth < Tables.size()) next[depth] = 1;
        continue;
      }
      if (depth == 0) break;
      --depth;
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(CommaJoinChainTest, ManyTablesLinkedInAnyOrderJoinThroughTheirEqualities) {
  MakeTables();
  for (const int32_t count : {3, 5, 8, 16, 32, 16, 32}) {
    std::vector<int32_t> tables(static_cast<size_t>(kChainTables));
    for (int32_t t = 0; t < kChainTables; ++t) tables[size_t(t)] = t;
    std::shuffle(tables.begin(), tables.end(), Random);
    tables.resize(size_t(count));
    // A random tree over the tables, each linked to one drawn before it.
    std::vector<ChainLink> links;
    for (int32_t i = 1; i < count; ++i) {
      const int32_t earlier = tables[size_t(Draw(0, i - 1))];
      const int32_t joined = tables[size_t(i)];
      links.push_back(Draw(0, 1) == 0 ? ChainLink{joined, earlier} : ChainLink{earlier, joined});
    }
    // A key fixed for one table, or none (every row of the first table).
    if (count < 32 || Draw(0, 1) == 0)
      links.push_back({tables[size_t(Draw(0, count - 1))], 0, true, Draw(1, kChainRowsPerTable)});
    std::shuffle(links.begin(), links.end(), Random);
    std::vector<int32_t> from = tables;
    std::shuffle(from.begin(), from.end(), Random);

    std::string sql = "SELECT ";
    for (int32_t i = 0; i < count; ++i)
      sql += (i > 0 ? ", J" : "J") + std::to_string(tables[size_t(i)]) + ".A";
    sql += " FROM ";
    for (int32_t i = 0; i < count; ++i) sql += (i > 0 ? ", J" : "J") + std::to_string(from[size_t(i)]);
    sql += " WHERE ";
    for (size_t i = 0; i < links.size(); ++i) {
      const ChainLink& link = links[i];
      sql += (i > 0 ? " AND J" : "J") + std::to_string(link.A) + ".A = ";
      sql += link.Constant ? std::to_string(link.Value) : "J" + std::to_string(link.B) + ".B";
    }

    ChainRows actual;
    int64_t reads = 0;
    ASSERT_NO_THROW(actual = QueryReading(sql, reads)) << sql;
    std::sort(actual.begin(), actual.end());
    ASSERT_EQ(actual, Expected(tables, links)) << sql;
    // Joined through its equalities the query reads a few rows and index
    // entries per table and table before it (under 60 per table here).
    EXPECT_LE(reads, chainReadsBound(count)) << sql;
  }
  // The count tells a cross product: four tables that no equality links
  // read past the bound of five.
  int64_t reads = 0;
  const ChainRows crossed =
      QueryReading("SELECT J0.A FROM J0, J1, J2, J3, J4 WHERE J0.A = 1", reads);
  EXPECT_EQ(crossed.size(), 10000u);
  EXPECT_GT(reads, chainReadsBound(5));
}

}  // namespace
}  // namespace brn::testing
