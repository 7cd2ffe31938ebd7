#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/values/contained_value.h"

namespace brn {

class TBRNExprEvaluator;
class TBRNExprToken;
class TBRNValue;

// The results of one subquery, kept per combination of the
// values it reads from outside itself: the enclosing queries' columns, "?"
// parameters, routine parameters and variables, trigger row columns. An
// enclosing row whose inputs equal an earlier row's takes the earlier
// result instead of running the subquery again.
//
// Inputs are equal only when they are the same value of the same type: both
// NULL, or of one data type, subtype and scale and equal under the type's
// own comparison, texts and bytes byte for byte, floating values bit for
// bit. Values the engine compares as equal but that could give another
// result (texts differing in case or trailing blanks under a collation that
// ignores it, 1 and 1.0) never share an entry.
//
// The owner decides how long the entries hold (one execution of the
// statement, no change to the tables the subquery reads) and clears them.
// Used by the thread of the session that owns the subquery's evaluator.
class TBRNSubqueryCache {
 public:
  // One result: whether the subquery gave a row and the visible select
  // items of its first row (a null pointer where the row has no such item).
  struct TEntry {
    std::vector<std::unique_ptr<TBRNContainedValue>> Key;
    bool HasRow = false;
    std::vector<std::unique_ptr<TBRNContainedValue>> Members;
  };

  // The cache for query, a subquery node (correlated or not); nullptr when
  // equal inputs may still give another result (a non-deterministic or
  // state-reading function, a user function, a routine call, a cursor or
  // statement attribute, an array) or when an input is not found (a column
  // reference bound to no table, or a correlated subquery without one). An
  // uncorrelated subquery's inputs are its parameters and variables, if
  // any: without them it keeps one result.
  static std::unique_ptr<TBRNSubqueryCache> ForQuery(const TBRNExprToken& query);
  // Whether anything in tree may give another value for the same inputs
  // within one statement (the functions, calls and attributes that keep
  // ForQuery from caching).
  static bool MayChangeWithoutInput(const TBRNExprToken& tree);
  // The same question of node alone, without its operands.
  static bool ChangesWithoutInput(const TBRNExprToken& node);

  // Reads the inputs with evaluator, which must be in the context of the
  // query that holds the subquery (its current rows are the enclosing
  // rows), and answers their entry, or nullptr. On nullptr the inputs are
  // held as pending (see Keep), unless one of them cannot be compared (a
  // LOB): then nothing is pending and the subquery runs uncached.
  TEntry* Find(TBRNExprEvaluator& evaluator);
  // Whether the last Find left its inputs pending.
  bool HasPending() const { return pending_ != nullptr; }
  // The pending inputs become an entry for the result just computed, which
  // the caller fills (HasRow, Members); answers it. Needs HasPending. When
  // the cache is full it is cleared first.
  TEntry& Keep();
  // Forgets every entry and answer (the pointers handed out go too).
  void Clear();
  // Whether there is any entry.
  bool Empty() const { return entries_.empty(); }

  // ---- IN answers: whether entry's rows hold the tested values.
  // The answer found for tested (one value or a row value's members, read
  // from their Value) with entry's rows; -1 when none was kept.
  int32_t FindInAnswer(const TEntry& entry, const std::vector<const TBRNValue*>& tested) const;
  // Keeps found as the answer for tested with entry's rows (nothing when
  // a tested value cannot be compared or too many answers are kept).
  void KeepInAnswer(const TEntry& entry, const std::vector<const TBRNValue*>& tested, bool found);

  // Whether two inputs are the same value of the same type (see the class
  // comment); false for a LOB.
  static bool SameInput(const TBRNValue& a, const TBRNValue& b);
  // A copy of value with its type, length and collation.
  static std::unique_ptr<TBRNContainedValue> CopyValue(const TBRNValue& value);

  // The most entries and IN answers kept at once.
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxInAnswers = 16384;

 private:
  struct TInAnswer {
    const TEntry* Entry = nullptr;
    std::vector<std::unique_ptr<TBRNContainedValue>> Tested;
    bool Found = false;
  };

  explicit TBRNSubqueryCache(std::vector<TBRNExprToken*> inputs) : inputs_(std::move(inputs)) {}

  // The nodes whose values the subquery reads from outside itself.
  std::vector<TBRNExprToken*> inputs_;
  std::vector<std::unique_ptr<TEntry>> entries_;
  // Entry positions by the hash of their inputs.
  std::unordered_multimap<uint64_t, size_t> byHash_;
  // The inputs of the last Find that found nothing, with their hash.
  std::unique_ptr<TEntry> pending_;
  uint64_t pendingHash_ = 0;
  std::vector<TInAnswer> inAnswers_;
  std::unordered_multimap<uint64_t, size_t> inByHash_;
};

}  // namespace brn
