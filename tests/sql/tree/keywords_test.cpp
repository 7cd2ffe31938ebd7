/*
 * Checks the static keyword tables and the table of operation infos that the SQL tree code reads.
 * Each keyword table must be sorted without regard to case, because the tests treat LookupKeyword
 * as a binary search over it. TBRNKeywordIndex must answer exactly as that search does for every
 * input: case changes, near misses and randomly mutated words. The operation table is checked from
 * both sides: each keyword entry's operation must list that word under the table's token kind, and
 * each listed word must lead back to its code. Fixed code ranges decide kinds, evaluation slots
 * and builder words.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "foundation/text/collation.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/keywords.h"

namespace brn {
namespace {

// Splits on whitespace through stream extraction, so runs of spaces give no empty words.
// Duplicates collapse into one entry, and empty text gives an empty set. info.Keywords holds
// several words separated by spaces.
std::set<std::string> splitWords(std::string_view text) {
  std::set<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

// Requires a strict less-than between every pair of neighbours, so two words equal apart from case
// fail as well. A table of zero or one entries passes with no check. wordOf lets entry tables and
// plain string tables share this loop.
template <typename Table, typename WordOf>
void expectSorted(const Table& table, WordOf wordOf, const char* name) {
  for (size_t i = 1; i < table.size(); ++i)
    EXPECT_LT(CompareTextIgnoreCase(wordOf(table[i - 1]), wordOf(table[i])), 0)
        << name << ": " << wordOf(table[i - 1]) << " before " << wordOf(table[i]);
}

// Entry tables pair a Word with an Operation, while the other tables hold bare words; the two
// lambdas pull a comparable word out of each form.
TEST(KeywordTables, AreSortedForTheBinarySearch) {
  auto entryWord = [](const TBRNKeywordEntry& e) { return e.Word; };
  auto plainWord = [](std::string_view w) { return w; };
  expectSorted(FunctionKeywords, entryWord, "functions");
  expectSorted(StatementKeywords, entryWord, "statements");
  expectSorted(RoutineStatementKeywords, entryWord, "procedural");
  expectSorted(ReservedWords, plainWord, "reserved");
  expectSorted(StatementTypeNames, plainWord, "statement types");
  expectSorted(DataTypeWords, plainWord, "data types");
}

TEST(KeywordTables, EveryEntryIsFoundInAnyCase) {
  // Spans over arrays of different lengths give the three tables one common type, so a single loop
  // can cover all of them.
  for (auto table : {std::span<const TBRNKeywordEntry>(FunctionKeywords),
                     std::span<const TBRNKeywordEntry>(StatementKeywords),
                     std::span<const TBRNKeywordEntry>(RoutineStatementKeywords)}) {
    for (const TBRNKeywordEntry& entry : table) {
      std::string lower(entry.Word);
      // The byte goes through unsigned char before std::tolower, because passing a negative char
      // (a byte above 0x7F) to tolower is undefined.
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      // The stored spelling and its all-lower-case form must both reach the same operation, which
      // proves that the lookup ignores case in both directions.
      EXPECT_EQ(LookupKeyword(table, entry.Word), entry.Operation) << entry.Word;
      EXPECT_EQ(LookupKeyword(table, lower), entry.Operation) << lower;
    }
  }
}

// Empty input, a single letter, a word past the table's end, and words one letter shorter or
// longer than real entries must all return opNone. A prefix or extension must not pass for a
// match.
TEST(KeywordTables, WordsOutsideATableAreNotFound) {
  for (std::string_view word :
       {"", "A", "ZZZ", "ABORTE", "ABORTEDX", "CHAR", "SUBSTRINGS", "UPPERS"})
    EXPECT_EQ(LookupKeyword(FunctionKeywords, word), opNone) << word;
  // A word belonging to one table is not found through another; each lookup searches only the span
  // it is given.
  EXPECT_EQ(LookupKeyword(StatementKeywords, "ABS"), opNone);
  EXPECT_EQ(LookupKeyword(RoutineStatementKeywords, "SELECT"), opNone);
}

// Several spellings share one code (LN and Log both give opLog), and mixed-case input such as
// "rtrim" still matches. The same word can carry different codes in different tables: DELETE is
// opDelete among statements but opDeleteStatement among routine statements.
TEST(KeywordTables, SynonymsShareOneCode) {
  struct Case {
    std::span<const TBRNKeywordEntry> Table;
    std::string_view Word;
    TBRNExprOperation Expected;
  };
  const Case cases[] = {
      {FunctionKeywords, "ALLTRIM", opTrimBoth},
      {FunctionKeywords, "LTRIM", opTrimLeading},
      {FunctionKeywords, "rtrim", opTrimTrailing},
      {FunctionKeywords, "TRIM", opTrim},
      {FunctionKeywords, "LN", opLog},
      {FunctionKeywords, "Log", opLog},
      {FunctionKeywords, "SUBSTR", opSubstring},
      {FunctionKeywords, "SUBSTRING", opSubstring},
      {FunctionKeywords, "CEIL", opCeiling},
      {FunctionKeywords, "CEILING", opCeiling},
      {FunctionKeywords, "CHAR_LENGTH", opLength},
      {FunctionKeywords, "CHARACTER_LENGTH", opLength},
      {FunctionKeywords, "POS", opPosition},
      {FunctionKeywords, "UCASE", opUpper},
      {FunctionKeywords, "EXTRACT", opExtract},
      {StatementKeywords, "SELECT", opSelect},
      {StatementKeywords, "TABLE", opSelect},
      {StatementKeywords, "GRANT", opGrant},
      {StatementKeywords, "REVOKE", opRevoke},
      {StatementKeywords, "SET", opSet},
      {StatementKeywords, "DELETE", opDelete},
      {RoutineStatementKeywords, "DELETE", opDeleteStatement},
      {RoutineStatementKeywords, "SET", opSetVariable},
      {RoutineStatementKeywords, "CASE", opCaseStatement},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupKeyword(c.Table, c.Word), c.Expected) << c.Word;
}

// The keyword tables and the operation table are kept apart; they must tell
// the same story in both directions.
TEST(KeywordTables, AgreeWithTheOperationTable) {
  // Pairs each keyword table with the token kind that every operation it names must carry.
  struct Family {
    std::span<const TBRNKeywordEntry> Table;
    TBRNExprTokenKind Kind;
  };
  const Family families[] = {{FunctionKeywords, tkFunction},
                             {StatementKeywords, tkStatement},
                             {RoutineStatementKeywords, tkRoutineStatement}};
  for (const Family& family : families) {
    std::map<std::string, TBRNExprOperation> fromTable;
    for (const TBRNKeywordEntry& entry : family.Table) {
      // Forward direction: the entry's operation must have the table's kind and must list the
      // entry's word among its keywords.
      const TBRNOperationInfo& info = OperationInfo(entry.Operation);
      EXPECT_EQ(info.Kind, family.Kind) << entry.Word;
      EXPECT_TRUE(splitWords(info.Keywords).count(std::string(entry.Word)))
          << entry.Word << " is not listed for " << info.Name;
      // The map is keyed on the table's exact spelling, so the reverse check below passes only if
      // info.Keywords spells each word the same way.
      fromTable[std::string(entry.Word)] = entry.Operation;
    }
    // Reverse direction: walks all 256 codes and takes those of this family's kind. Every word
    // they list must have a table entry. ASSERT_NE ends the whole test at the first word that has
    // none.
    for (int code = 0; code < 256; ++code) {
      const TBRNOperationInfo& info = OperationInfoTable[size_t(code)];
      if (info.Kind != family.Kind) continue;
      for (const std::string& word : splitWords(info.Keywords)) {
        auto found = fromTable.find(word);
        ASSERT_NE(found, fromTable.end()) << word << " of " << info.Name << " has no table entry";
        // The entry must point back to this very code, so a word listed under two operations of
        // the same kind fails here.
        EXPECT_EQ(found->second, code) << word;
      }
    }
  }
}

// Index is a reference member, so the struct refers to the object that each index function returns
// and never holds a copy.
struct IndexedTable {
  const char* Name;
  std::span<const TBRNKeywordEntry> Table;
  const TBRNKeywordIndex& Index;
};

const IndexedTable indexedTables[] = {
    {"functions", FunctionKeywords, FunctionKeywordIndex()},
    {"statements", StatementKeywords, StatementKeywordIndex()},
    {"procedural", RoutineStatementKeywords, RoutineStatementKeywordIndex()},
};

// Every entry must be found as written, in lower case, in alternating case, and with one or three
// trailing spaces. The index is thus expected to ignore trailing blanks but not leading ones.
TEST(KeywordIndex, FindsEveryEntryInAnyCaseAndNoNearMiss) {
  for (const IndexedTable& t : indexedTables) {
    for (const TBRNKeywordEntry& entry : t.Table) {
      const std::string word(entry.Word);
      std::string lower = word, mixed = word;
      for (size_t i = 0; i < word.size(); ++i) {
        lower[i] = char(std::tolower(static_cast<unsigned char>(word[i])));
        // Lowers only the odd positions, so "SELECT" becomes "SeLeCt".
        if (i % 2 == 1) mixed[i] = lower[i];
      }
      // A leading space is never in this list: " " + word appears among the misses below.
      for (const std::string& found : {word, lower, mixed, word + " ", lower + "   "})
        EXPECT_EQ(t.Index.Find(found), entry.Operation) << t.Name << ": " << found;
      // Same length and first letter, or one letter short or long: not
      // keywords unless the table holds that word too.
      std::vector<std::string> misses = {word.substr(0, word.size() - 1), word + "S", " " + word,
                                         word + "\xC4", "\xE4" + word.substr(1)};
      for (size_t i = 0; i < word.size(); ++i) {
        // Every position is replaced by each of six characters, including '\0'. A std::string
        // keeps its length across an embedded NUL, so the index must not treat it as the end of
        // the word.
        for (char other : {'Q', '_', '9', '\xC9', '\xE9', '\0'}) {
          std::string changed = word;
          changed[i] = other;
          misses.push_back(changed);
        }
      }
      // The misses are compared with the table search, not with opNone, because a changed word
      // such as word + "S" may itself be another entry of the table.
      for (const std::string& miss : misses)
        EXPECT_EQ(t.Index.Find(miss), LookupKeyword(t.Table, miss)) << t.Name << ": " << miss;
      // Replacing the last letter with this high byte must never give a match, whatever the word.
      std::string accented = word;
      accented.back() = '\xC9';
      EXPECT_EQ(t.Index.Find(accented), opNone) << t.Name << ": " << accented;
    }
    // Blank inputs and a word far longer than any entry must all miss. The last one is longer than
    // the index accepts (see the 31- and 33-letter words further down).
    for (std::string_view none :
         {"", " ", "  ", "X", "SELECTS", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"})
      EXPECT_EQ(t.Index.Find(none), opNone) << t.Name << ": \"" << none << "\"";
  }
  // Windows-1252 letters are cased too, but none of them folds onto a
  // keyword's letter.
  EXPECT_EQ(FunctionKeywordIndex().Find("\xC1\x42S"), opNone);
  // High bytes standing in for a keyword's letters must not fold onto them, while plain ASCII in
  // mixed case still matches.
  EXPECT_EQ(FunctionKeywordIndex().Find("m\xC1X"), opNone);
  EXPECT_EQ(FunctionKeywordIndex().Find("aBs"), opAbs);
  EXPECT_EQ(StatementKeywordIndex().Find("sElEcT"), opSelect);
}

// Random words near the tables' words (fixed seed): the index answers as
// the binary search over the sorted table does.
TEST(KeywordIndex, AgreesWithTheSearchOfTheSortedTable) {
  // The fixed seed makes every run draw the same words. std::mt19937 is fully specified by the
  // standard, so the sequence is the same on every platform.
  std::mt19937 random(20261215);
  // Besides letters, the alphabet holds an underscore, digits, a space and high bytes, so
  // mutations also hit the index's non-letter paths.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_019 \xC0\xE0\xFF\x9F";
  int found = 0;
  for (const IndexedTable& t : indexedTables) {
    for (int n = 0; n < 20000; ++n) {
      std::string word(t.Table[random() % t.Table.size()].Word);
      // Each of the four mutations is picked with the same chance. Case 0 always stays a keyword
      // because case is ignored; a replacement, an insertion or a cut may or may not leave a
      // keyword.
      switch (random() % 4) {
        case 0:  // a keyword, its letters' case changed at random
          for (char& c : word)
            if (random() % 2) c = char(std::tolower(static_cast<unsigned char>(c)));
          break;
        case 1:  // a letter replaced
          word[random() % word.size()] = alphabet[random() % alphabet.size()];
          break;
        case 2:  // a letter inserted
          // The insert position runs from 0 to size inclusive, so appending at the end is also
          // drawn.
          word.insert(random() % (word.size() + 1), 1, alphabet[random() % alphabet.size()]);
          break;
        default:  // cut
          // The new length runs from 0 to size: 0 gives the empty word and size leaves the keyword
          // whole.
          word.resize(random() % (word.size() + 1));
          break;
      }
      // The binary search over the sorted table serves as the reference answer for the index.
      const TBRNExprOperation expected = LookupKeyword(t.Table, word);
      EXPECT_EQ(t.Index.Find(word), expected) << t.Name << ": \"" << word << "\"";
      // 3 tables × 20000 draws make 60000 words. About a quarter come from case 0 and always hit,
      // and the other mutations add some hits, so the bounds 15000 and 45000 check that hits and
      // misses are both common.
      if (expected != opNone) ++found;
    }
  }
  // Both answers of the lookup are drawn often.
  EXPECT_GT(found, 15000);
  EXPECT_LT(found, 45000);
}

// Building an index throws std::invalid_argument for an empty word, a word with a trailing space,
// or a 33-letter word. The 31-letter word is accepted and found in lower case, so the longest
// accepted length is at least 31 and below 33.
TEST(KeywordIndex, RefusesWordsItCannotIndex) {
  for (std::string_view bad : {"", "ABS ", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG"}) {
    const TBRNKeywordEntry table[] = {{"ABS", opAbs}, {bad, opAvg}};
    EXPECT_THROW(TBRNKeywordIndex{table}, std::invalid_argument) << "\"" << bad << "\"";
  }
  const TBRNKeywordEntry longest[] = {{"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE", opAvg}};
  EXPECT_EQ(TBRNKeywordIndex{longest}.Find("abcdefghijklmnopqrstuvwxyzabcde"), opAvg);
}

// Fixed counts make any added or removed entry fail here until these numbers are changed to match.
TEST(KeywordTables, HaveTheirSizesAndFixedLists) {
  EXPECT_EQ(FunctionKeywords.size(), 88u);
  EXPECT_EQ(StatementKeywords.size(), 32u);
  EXPECT_EQ(RoutineStatementKeywords.size(), 27u);
  EXPECT_EQ(StatementTypeNames.size(), 64u);
  EXPECT_EQ(DataTypeWords.size(), 35u);
  EXPECT_EQ(CharacterSetNames[0], "Unknown");
  EXPECT_EQ(CharacterSetNames[2], "Unicode");
  EXPECT_EQ(BooleanAndNullWords[1], "NULL");
}

TEST(OperationTable, NamesKindsAndUnusedCodes) {
  std::set<std::string_view> names;
  for (int code = 0; code < 256; ++code) {
    const TBRNOperationInfo& info = OperationInfoTable[size_t(code)];
    // Codes 0 and 192 are unused: they have an empty name and tkNone, and they skip the name
    // checks below.
    if (code == 0 || code == 192) {
      EXPECT_TRUE(info.Name.empty()) << code;
      EXPECT_EQ(info.Kind, tkNone) << code;
      continue;
    }
    EXPECT_EQ(info.Name.substr(0, 2), "op") << code;
    EXPECT_TRUE(names.insert(info.Name).second) << info.Name << " twice";
    TBRNExprTokenKind expected = tkNone;
    // Kinds by range: codes 1–16 are operators, except 12 and 13 which are unary; 17–109 are
    // functions; 110–121 are predicates; 182–214 are routine statements; 215 and up are
    // statements. Codes 122–181 hold mixed kinds and are only spot-checked below. For example,
    // code 12 gives tkUnaryOperator and code 50 gives tkFunction.
    if (code <= 16)
      expected = (code == 12 || code == 13) ? tkUnaryOperator : tkOperator;
    else if (code <= 109)
      expected = tkFunction;
    else if (code <= 121)
      expected = tkPredicate;
    else if (code >= 182 && code <= 214)
      expected = tkRoutineStatement;
    else if (code >= 215)
      expected = tkStatement;
    if (expected != tkNone) {
      EXPECT_EQ(info.Kind, expected) << info.Name;
    }
  }
  struct Spot {
    TBRNExprOperation Code;
    std::string_view Name;
    TBRNExprTokenKind Kind;
  };
  const Spot spots[] = {{opAdd, "opAdd", tkOperator},
                        {opCorrelated, "opCorrelated", tkQuery},
                        {opCrossJoin, "opCrossJoin", tkJoin},
                        {opDerivedTable, "opDerivedTable", tkTableReference},
                        {opUnionAll, "opUnionAll", tkList},
                        {opAfterInsert, "opAfterInsert", tkTriggerName},
                        {opPrimaryKey, "opPrimaryKey", tkConstraintName},
                        {opParamInOut, "opParamInOut", tkRoutineParam},
                        {opBeginBlock, "opBeginBlock", tkBlock},
                        {opWhile, "opWhile", tkRoutineStatement},
                        {opVerify, "opVerify", tkStatement}};
  for (const Spot& spot : spots) {
    EXPECT_EQ(OperationInfo(spot.Code).Name, spot.Name);
    EXPECT_EQ(OperationInfo(spot.Code).Kind, spot.Kind) << spot.Name;
  }
}

TEST(OperationTable, EvaluationSlotsCoverTheRoutineTableOnce) {
  std::set<int> slots;
  for (int code = 0; code < 256; ++code) {
    int slot = OperationInfoTable[size_t(code)].EvaluationSlot;
    int expected = 0;
    // Operators keep their code as slot (1–16). Predicates 110–121 take code − 93, giving 17–28.
    // Functions 17–109 take code + 12, giving 29–121. Every other code has slot 0. For example,
    // code 110 gets slot 17 and code 17 gets slot 29.
    if (code >= 1 && code <= 16)
      expected = code;
    else if (code >= 110 && code <= 121)
      expected = code - 93;
    else if (code >= 17 && code <= 109)
      expected = code + 12;
    EXPECT_EQ(slot, expected) << code;
    if (slot) {
      EXPECT_TRUE(slots.insert(slot).second) << "slot " << slot << " twice";
    }
  }
  // The distinct slot count must equal EvaluationSlotCount and so must the highest slot, so the
  // slots fill 1..EvaluationSlotCount with no gap.
  EXPECT_EQ(int(slots.size()), EvaluationSlotCount);
  EXPECT_EQ(*slots.rbegin(), EvaluationSlotCount);
}

// Synonyms share one builder spelling: opCeiling gives CEILING, and opNegate and
// opIntervalDifference both give "-". opUserFunction and the case parts have no word at all.
TEST(OperationTable, BuilderWordsCollapseSynonyms) {
  const std::pair<TBRNExprOperation, std::string_view> cases[] = {
      {opAdd, "+"},
      {opNotEqual, "<>"},
      {opNegate, "-"},
      {opIntervalDifference, "-"},
      {opMod, "MOD"},
      {opCeiling, "CEILING"},
      {opLength, "LENGTH"},
      {opLog, "LOG"},
      {opLower, "LOWER"},
      {opPosition, "POS"},
      {opSubstring, "SUBSTRING"},
      {opTruncate, "TRUNCATE"},
      {opUpper, "UPPER"},
      {opExtractWeek, "EXTRACT"},
      {opTrimLeading, "TRIM"},
      {opSumSquare, "SUMSQUARE"},
      {opUserFunction, ""},
      {opCaseConditions, ""},
      {opCase, "CASE"},
      {opIsNotNull, "IS NOT NULL"},
      {opNotContainAny, "DOES NOT CONTAIN ANY"},
      {opLeftJoin, "LEFT OUTER JOIN"},
      {opUnionAll, "UNION ALL"},
      {opDescending, "DESC"},
  };
  for (const auto& [code, word] : cases)
    EXPECT_EQ(OperationInfo(code).BuilderWord, word) << int(code);
  // Every operator, predicate and function the builder names has a word.
  for (int code = 1; code <= 121; ++code) {
    // These three codes are the only ones in 1–121 allowed an empty BuilderWord; every other code
    // there must have one.
    if (code == opCaseConditions || code == opCaseResults || code == opUserFunction) continue;
    EXPECT_FALSE(OperationInfoTable[size_t(code)].BuilderWord.empty()) << code;
  }
}

}  // namespace
}  // namespace brn
