#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sql/tree/expr_operations.h"

namespace brn {

// A word of a parser keyword table and the operation code it maps to.
struct TBRNKeywordEntry {
  std::string_view Word;
  TBRNExprOperation Operation;
};

// The dialect's vocabulary: constant tables of upper-case words, each sorted
// ascending under the binary collation with case ignored, which the binary
// search of LookupKeyword relies on. Read-only; safe from any thread.

// Function names; each maps to a function code.
extern const std::array<TBRNKeywordEntry, 88> FunctionKeywords;
// Statement verbs; each maps to a statement code.
extern const std::array<TBRNKeywordEntry, 32> StatementKeywords;
// Procedural keywords; each maps to a procedural statement code.
extern const std::array<TBRNKeywordEntry, 27> RoutineStatementKeywords;

// Word lists that the grammar does not search (it matches its keywords in
// context).
extern const std::array<std::string_view, 276> ReservedWords;
extern const std::array<std::string_view, 64> StatementTypeNames;
extern const std::array<std::string_view, 35> DataTypeWords;
extern const std::array<std::string_view, 3> CharacterSetNames;    // "Unknown", "ANSI", "Unicode"
extern const std::array<std::string_view, 3> BooleanAndNullWords;  // "FALSE", "NULL", "TRUE"

// The operation code of Word in Table (binary search, case ignored), or
// opNone when the word is not there.
TBRNExprOperation LookupKeyword(std::span<const TBRNKeywordEntry> Table, std::string_view Word);

// One keyword table arranged for the parser's lookups, which come at every
// identifier a statement starts with or calls: its entries grouped by the
// length of their word and ordered by their first letter within a length,
// so that a word is compared only with the entries of its own length and
// initial. Find answers as LookupKeyword does for every word (trailing
// blanks ignored, letters compared by their upper case). Read-only once
// made; safe from any thread.
class TBRNKeywordIndex {
 public:
  // Table must outlive the index; its words are non-empty, without trailing
  // blanks and at most MaxWordLength bytes (std::invalid_argument if not).
  explicit TBRNKeywordIndex(std::span<const TBRNKeywordEntry> Table);

  TBRNExprOperation Find(std::string_view Word) const;

  static constexpr size_t MaxWordLength = 31;

 private:
  struct Slot {
    std::string_view Word;
    unsigned char First;  // the word's first byte in upper case
    TBRNExprOperation Operation;
  };
  // The slots of words of length n are slots_[lengthStart_[n]] up to
  // slots_[lengthStart_[n + 1]], ordered by First.
  std::array<uint16_t, MaxWordLength + 2> lengthStart_{};
  std::vector<Slot> slots_;
  std::array<unsigned char, 256> upper_{};
};

// The indexes of FunctionKeywords, StatementKeywords and
// RoutineStatementKeywords, made at their first use.
const TBRNKeywordIndex& FunctionKeywordIndex();
const TBRNKeywordIndex& StatementKeywordIndex();
const TBRNKeywordIndex& RoutineStatementKeywordIndex();

}  // namespace brn
