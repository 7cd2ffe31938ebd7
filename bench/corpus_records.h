// A corpus of SQL records in the manner of a SQL logic test suite, made up
// from a fixed seed so that every run gives the same texts: groups of small
// tables (3 to 60 rows) created, filled by one INSERT of
// literals per row, given indexes and views, and queried by SELECTs with
// arithmetic, CASE, comparisons, AND/OR/NOT, BETWEEN, IN lists, subqueries
// (scalar, EXISTS, IN), aggregates with GROUP BY/HAVING, ORDER BY, DISTINCT
// and joins of two to five tables.
//
// Every text is written in the form both Brindle and SQLite read the same
// way, so that the two must return the same rows: integer arithmetic that
// cannot overflow 32 bits and has no division (the engines round an integer
// quotient differently), no AVG (its type differs), no floating point, texts
// compared only as lowercase ASCII, no LIMIT, NOT IN only over lists and
// columns without NULLs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brn {

enum class CorpusKind { Ddl, Insert, SelectSimple, SelectSubquery, Join, Aggregate };
constexpr int kCorpusKinds = 6;

inline const char* CorpusKindName(CorpusKind kind) {
  switch (kind) {
    case CorpusKind::Ddl:
      return "DDL";
    case CorpusKind::Insert:
      return "INSERT";
    case CorpusKind::SelectSimple:
      return "SELECT simple";
    case CorpusKind::SelectSubquery:
      return "SELECT with subquery";
    case CorpusKind::Join:
      return "join";
    case CorpusKind::Aggregate:
      return "aggregate";
  }
  return "?";
}

struct CorpusRecord {
  CorpusKind Kind;
  std::string Sql;
};

// The generator. Tables of a group are named t<group>_<n>, with the columns
// pk (the key, in some tables), a (0-29, the join column), b (0-999),
// c (0-9, the group column), d (0-999 or NULL) and e (a text 'x0'-'x49').
class CorpusGenerator {
 public:
  explicit CorpusGenerator(uint64_t seed) : state_(seed) {}

  std::vector<CorpusRecord> Generate(int groups) {
    records_.clear();
    for (int g = 0; g < groups; ++g) group(g);
    return std::move(records_);
  }

 private:
  struct Table {
    std::string Name;
    bool Keyed;
    int Rows;
  };

  uint64_t next() {
    // splitmix64: the same sequence on every platform and library.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int pick(int n) { return int(next() % uint64_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  std::string num(int n) { return std::to_string(pick(n)); }

  void add(CorpusKind kind, std::string sql) { records_.push_back({kind, std::move(sql)}); }

  void group(int g) {
    tables_.clear();
    views_.clear();
    const int count = 2 + pick(3);
    for (int t = 1; t <= count; ++t) {
      Table table{"t" + std::to_string(g) + "_" + std::to_string(t), chance(50),
                  chance(20) ? 3 + pick(10) : 10 + pick(50)};
      add(CorpusKind::Ddl, "CREATE TABLE " + table.Name + " (" +
                               (table.Keyed ? "pk INTEGER PRIMARY KEY, " : "") +
                               "a INTEGER, b INTEGER, c INTEGER, d INTEGER, e VARCHAR(12))");
      const bool indexFirst = chance(30);
      if (indexFirst) index(table);
      for (int r = 0; r < table.Rows; ++r) insert(table, r);
      if (!indexFirst && chance(60)) index(table);
      tables_.push_back(table);
    }
    for (int v = 1; v <= 1 + pick(2); ++v) {
      const Table& table = tables_[size_t(pick(int(tables_.size())))];
      const std::string name = "v" + std::to_string(g) + "_" + std::to_string(v);
      add(CorpusKind::Ddl, "CREATE VIEW " + name + " AS SELECT a, b, c, d, e, " + expr(1, "") +
                               " AS f FROM " + table.Name + " WHERE " + cond(1, ""));
      views_.push_back(name);
    }
    for (int q = 0; q < 100; ++q) {
      const int kind = pick(100);
      if (kind < 30)
        simple();
      else if (kind < 50)
        subquery();
      else if (kind < 70)
        join();
      else
        aggregate();
    }
  }

  void index(const Table& table) {
    const std::string base = "i" + table.Name.substr(1);
    add(CorpusKind::Ddl, "CREATE INDEX " + base + "a ON " + table.Name + " (a)");
    if (chance(50))
      add(CorpusKind::Ddl, "CREATE INDEX " + base + "cd ON " + table.Name + " (c, d)");
    if (chance(30)) add(CorpusKind::Ddl, "CREATE INDEX " + base + "b ON " + table.Name + " (b)");
  }

  void insert(const Table& table, int row) {
    std::vector<std::pair<std::string, std::string>> values;
    if (table.Keyed) values.push_back({"pk", std::to_string(row * 3 + 1)});
    values.push_back({"a", num(30)});
    values.push_back({"b", num(1000)});
    values.push_back({"c", num(10)});
    values.push_back({"d", chance(8) ? "NULL" : num(1000)});
    values.push_back({"e", "'x" + num(50) + "'"});
    // Scripts name the columns in an order of their own now and then.
    if (chance(30))
      for (size_t i = values.size() - 1; i > 0; --i)
        std::swap(values[i], values[size_t(pick(int(i) + 1))]);
    std::string names, literals;
    for (const auto& [name, literal] : values) {
      names += (names.empty() ? "" : ", ") + name;
      literals += (literals.empty() ? "" : ", ") + literal;
    }
    add(CorpusKind::Insert,
        "INSERT INTO " + table.Name + " (" + names + ") VALUES (" + literals + ")");
  }

  // A column of the source named by prefix ("" or "x1."); d may be NULL.
  std::string column(const std::string& prefix) {
    static const char* const names[] = {"a", "b", "c", "d"};
    return prefix + names[pick(4)];
  }

  // An integer expression whose magnitude stays below 2^31: a column is
  // below 1000, a product has a factor below 10, and depth bounds the sums.
  std::string expr(int depth, const std::string& prefix) {
    if (depth <= 0) return chance(80) ? column(prefix) : num(1000);
    switch (pick(8)) {
      case 0:
        return expr(depth - 1, prefix) + " + " + expr(depth - 1, prefix);
      case 1:
        return expr(depth - 1, prefix) + " - " + expr(depth - 1, prefix);
      case 2:
        return column(prefix) + " * " + std::to_string(1 + pick(9));
      case 3:
        return "CASE WHEN " + cond(depth - 1, prefix) + " THEN " + expr(depth - 1, prefix) +
               " ELSE " + expr(depth - 1, prefix) + " END";
      case 4:
        return "ABS(" + expr(depth - 1, prefix) + " - " + num(500) + ")";
      case 5:
        return "COALESCE(" + prefix + "d, " + expr(depth - 1, prefix) + ")";
      case 6:
        return "-" + column(prefix);
      default:
        return column(prefix);
    }
  }

  std::string comparison() {
    static const char* const ops[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    return ops[pick(6)];
  }

  std::string cond(int depth, const std::string& prefix) {
    const int shape = depth <= 0 ? pick(7) : pick(10);
    switch (shape) {
      case 0:
        return expr(depth, prefix) + comparison() + num(1000);
      case 1:
        return column(prefix) + comparison() + column(prefix);
      case 2: {
        const int low = pick(800);
        return column(prefix) + (chance(25) ? " NOT" : "") + " BETWEEN " + std::to_string(low) +
               " AND " + std::to_string(low + pick(400));
      }
      case 3: {
        std::string list;
        for (int i = 0, n = 1 + pick(5); i < n; ++i) list += (i ? ", " : "") + num(30);
        return prefix + (chance(50) ? "a" : "c") + (chance(30) ? " NOT IN (" : " IN (") + list +
               ")";
      }
      case 4:
        return prefix + "d IS " + (chance(50) ? "NOT " : "") + "NULL";
      case 5:
        return prefix + "e " + (chance(70) ? "= 'x" : "< 'x") + num(50) + "'";
      case 6:
        return prefix + "c = " + num(10);
      case 7:
        return "(" + cond(depth - 1, prefix) + " AND " + cond(depth - 1, prefix) + ")";
      case 8:
        return "(" + cond(depth - 1, prefix) + " OR " + cond(depth - 1, prefix) + ")";
      default:
        return "NOT (" + cond(depth - 1, prefix) + ")";
    }
  }

  const Table& table() { return tables_[size_t(pick(int(tables_.size())))]; }

  // A select list of n items over prefix's columns and expressions, with
  // the ORDER BY of its plain columns.
  std::string items(int n, const std::string& prefix, std::string* orderBy) {
    std::string list;
    for (int i = 0; i < n; ++i) {
      const std::string item = chance(50) ? column(prefix) : expr(2, prefix);
      list += (i ? ", " : "") + item;
      if (orderBy != nullptr && item.find(' ') == std::string::npos &&
          orderBy->find(item) == std::string::npos)
        *orderBy += (orderBy->empty() ? " ORDER BY " : ", ") + item;
    }
    return list;
  }

  void simple() {
    std::string orderBy;
    std::string from;
    if (!views_.empty() && chance(15))
      from = views_[size_t(pick(int(views_.size())))];
    else
      from = table().Name;
    std::string sql = std::string("SELECT ") + (chance(15) ? "DISTINCT " : "") +
                      items(1 + pick(4), "", &orderBy) + " FROM " + from;
    if (chance(85)) sql += " WHERE " + cond(2, "");
    add(CorpusKind::SelectSimple, sql + orderBy);
  }

  void subquery() {
    const Table& outer = table();
    const Table& inner = table();
    const std::string o = "o.", i = "s.";
    std::string where;
    switch (pick(6)) {
      case 0: {
        static const char* const aggregates[] = {"MAX", "MIN", "SUM", "COUNT"};
        where = column(o) + comparison() + "(SELECT " + aggregates[pick(4)] + "(" + column(i) +
                ") FROM " + inner.Name + " s WHERE s.a = o.a)";
        break;
      }
      case 1:
        where = std::string(chance(30) ? "NOT " : "") + "EXISTS (SELECT 1 FROM " + inner.Name +
                " s WHERE s.c = o.c AND " + cond(1, i) + ")";
        break;
      case 2:
        where = "o.a IN (SELECT s.a FROM " + inner.Name + " s WHERE " + cond(1, i) + ")";
        break;
      case 3:
        where = "o.b > (SELECT MAX(s.b) - " + num(500) + " FROM " + inner.Name + " s)";
        break;
      case 4:
        where = "o.a NOT IN (SELECT s.a FROM " + inner.Name + " s WHERE " + cond(1, i) + ")";
        break;
      default:
        where = cond(1, o);
    }
    std::string list = items(1 + pick(3), o, nullptr);
    if (chance(35))
      list +=
          ", (SELECT COUNT(*) FROM " + inner.Name + " s WHERE s.a = o.a AND " + cond(0, i) + ")";
    add(CorpusKind::SelectSubquery, "SELECT " + list + " FROM " + outer.Name + " o WHERE " + where);
  }

  void join() {
    const int n = 2 + (chance(60) ? 0 : pick(4));
    std::string from, where, list;
    for (int k = 1; k <= n; ++k) {
      const std::string alias = "x" + std::to_string(k);
      const std::string name = table().Name;
      const bool explicitJoin = k > 1 && chance(40);
      if (k == 1)
        from = name + " " + alias;
      else if (explicitJoin)
        from += " INNER JOIN " + name + " " + alias + " ON " + alias + ".a = x" +
                std::to_string(k - 1) + ".a";
      else
        from += ", " + name + " " + alias;
      if (k > 1 && !explicitJoin)
        where += std::string(where.empty() ? "" : " AND ") + alias + ".a = x" +
                 std::to_string(k - 1) + (chance(30) ? ".c" : ".a");
      // Beyond two tables each one is narrowed so that the result stays small.
      if (k > 2 || (n == 2 && chance(50)))
        where += std::string(where.empty() ? "" : " AND ") + cond(0, alias + ".");
      if (chance(70) || k == 1)
        list +=
            (list.empty() ? "" : ", ") + (chance(60) ? column(alias + ".") : expr(1, alias + "."));
    }
    add(CorpusKind::Join,
        "SELECT " + list + " FROM " + from + (where.empty() ? "" : " WHERE " + where));
  }

  void aggregate() {
    static const char* const aggregates[] = {"COUNT", "SUM", "MIN", "MAX"};
    const Table& t = table();
    std::string list, having;
    const bool grouped = chance(65);
    const std::string key = chance(60) ? "c" : "a";
    if (grouped) list = key;
    for (int i = 0, n = 1 + pick(3); i < n; ++i) {
      std::string item;
      if (chance(20))
        item = "COUNT(*)";
      else if (chance(10))
        item = "COUNT(DISTINCT " + column("") + ")";
      else
        item =
            std::string(aggregates[pick(4)]) + "(" + (chance(60) ? column("") : expr(1, "")) + ")";
      list += (list.empty() ? "" : ", ") + item;
    }
    std::string sql = "SELECT " + list + " FROM " + t.Name;
    if (chance(70)) sql += " WHERE " + cond(1, "");
    if (grouped) {
      sql += " GROUP BY " + key;
      if (chance(40))
        sql += " HAVING COUNT(*) > " + num(6);
      else if (chance(30))
        sql += " HAVING SUM(b) > " + num(3000);
      sql += " ORDER BY " + key;
    }
    add(CorpusKind::Aggregate, sql);
  }

  uint64_t state_;
  std::vector<CorpusRecord> records_;
  std::vector<Table> tables_;
  std::vector<std::string> views_;
};

}  // namespace brn
