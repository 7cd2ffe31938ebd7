/*
 * Reads two things from the text of an SQL statement: the single table it targets, and the record
 * order its top-level ORDER BY gives a dataset. tokenizeSql drops blanks and comments, turns each
 * string literal into an opaque symbol and records every token's parenthesis depth. The other
 * helpers walk that token vector by index, and both public functions keep their position in a
 * shared `at` cursor. GetTableNameFromSQL picks where the name starts from the first keyword.
 * GetIndexForOrderBy matches each ORDER BY item to a field of the dataset and builds an index
 * definition from them.
 */
#include "platform/datasets/sql_text.h"

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brn {

namespace {

enum class TSqlTokenKind : uint8_t { Word, Quoted, Number, Symbol };

struct TSqlToken {
  TSqlTokenKind Kind;
  std::string Text;
  // Parentheses around the token (a parenthesis itself counts outside).
  int32_t Depth = 0;
};

bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

std::vector<TSqlToken> tokenizeSql(std::string_view sql) {
  std::vector<TSqlToken> tokens;
  int32_t depth = 0;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n' && sql[i] != '\r') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // An unterminated block comment swallows the rest of the text.
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'' || c == '"') {
      std::string text;
      ++i;
      while (i < sql.size()) {
        if (sql[i] == c) {
          // A doubled quote stands for one quote character. A literal that is never closed runs to
          // the end of the text.
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            text += c;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += sql[i++];
      }
      // A string literal is a value: it is kept as a symbol no name matches.
      tokens.push_back({c == '"' ? TSqlTokenKind::Quoted : TSqlTokenKind::Symbol,
                        c == '"' ? text : std::string("'"), depth});
    } else if (isWordChar(c)) {
      const size_t start = i;
      while (i < sql.size() && isWordChar(sql[i])) ++i;
      std::string text(sql.substr(start, i - start));
      bool number = true;
      // Only an all-digit word is a Number. Words such as "1a" or "x2" stay Words.
      for (char d : text) number = number && std::isdigit(static_cast<unsigned char>(d)) != 0;
      tokens.push_back({number ? TSqlTokenKind::Number : TSqlTokenKind::Word, text, depth});
    } else {
      // The depth drops before the push, so ')' gets the outer depth, like '(' does. An unmatched
      // ')' at depth 0 leaves the depth at 0 instead of making it negative.
      if (c == ')' && depth > 0) --depth;
      tokens.push_back({TSqlTokenKind::Symbol, std::string(1, c), depth});
      if (c == '(') ++depth;
      ++i;
    }
  }
  return tokens;
}

bool isKeyword(const TSqlToken& token, std::string_view word) {
  // The word must be given in upper case, because only the token is upper-cased. Quoted names
  // never count as keywords.
  if (token.Kind != TSqlTokenKind::Word || token.Text.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(token.Text[i])) != word[i]) return false;
  return true;
}

bool isName(const TSqlToken& token) {
  return token.Kind == TSqlTokenKind::Word || token.Kind == TSqlTokenKind::Quoted;
}

bool isSymbol(const TSqlToken& token, char symbol) {
  return token.Kind == TSqlTokenKind::Symbol && token.Text.size() == 1 && token.Text[0] == symbol;
}

// The top-level keyword's position from start; tokens.size() when none.
size_t findTopLevel(const std::vector<TSqlToken>& tokens, size_t start, std::string_view word) {
  for (size_t i = start; i < tokens.size(); ++i)
    if (tokens[i].Depth == 0 && isKeyword(tokens[i], word)) return i;
  return tokens.size();
}

// A dotted name from at: its parts, and at moved past it.
std::vector<std::string> readQualifiedName(const std::vector<TSqlToken>& tokens, size_t& at) {
  std::vector<std::string> parts;
  // For the tokens db . "t" x the parts are {db, t} and at stops on x. With a trailing dot, as in
  // "a.", reading stops with at on the dot.
  while (at < tokens.size() && isName(tokens[at])) {
    parts.push_back(tokens[at].Text);
    ++at;
    if (at + 1 < tokens.size() && isSymbol(tokens[at], '.') && isName(tokens[at + 1]))
      ++at;
    else
      break;
  }
  return parts;
}

std::string joinParts(const std::vector<std::string>& parts) {
  std::string name;
  for (const std::string& part : parts) name += (name.empty() ? "" : ".") + part;
  return name;
}

}  // namespace

std::string GetTableNameFromSQL(const std::string& sql) {
  const std::vector<TSqlToken> tokens = tokenizeSql(sql);
  if (tokens.empty()) return std::string();
  size_t at = 0;
  const TSqlToken& verb = tokens.front();
  if (isKeyword(verb, "SELECT")) {
    // Without a top-level FROM, at becomes tokens.size() + 1. readQualifiedName then reads
    // nothing, and the result is "".
    at = findTopLevel(tokens, 1, "FROM") + 1;
  } else if (isKeyword(verb, "INSERT") || isKeyword(verb, "DELETE")) {
    // The name starts after the second keyword, as in "DELETE FROM t" or "INSERT INTO t".
    at = 2;
    if (tokens.size() < 2 || !(isKeyword(tokens[1], "INTO") || isKeyword(tokens[1], "FROM")))
      return std::string();
  } else if (isKeyword(verb, "UPDATE")) {
    at = 1;
  } else {
    return std::string();
  }
  const std::vector<std::string> parts = readQualifiedName(tokens, at);
  if (parts.empty()) return std::string();
  // For INSERT, UPDATE and DELETE, whatever follows the name is not checked.
  if (!isKeyword(verb, "SELECT")) return joinParts(parts);
  // A correlation name may follow; then only the end of the FROM list.
  if (at < tokens.size() && isKeyword(tokens[at], "AS")) ++at;
  if (at < tokens.size() && tokens[at].Kind == TSqlTokenKind::Quoted) ++at;
  static constexpr std::string_view kEndWords[] = {
      "WHERE",  "GROUP",     "HAVING", "ORDER",          "UNION",
      "EXCEPT", "INTERSECT", "RANGE",  "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS"};
  static constexpr std::string_view kJoinWords[] = {"JOIN", "INNER", "LEFT",    "RIGHT",
                                                    "FULL", "CROSS", "NATURAL", "OUTER"};
  auto endOfList = [&](const TSqlToken& token) {
    if (isSymbol(token, ';')) return true;
    for (std::string_view word : kEndWords)
      if (isKeyword(token, word)) return true;
    return false;
  };
  // An unquoted alias is skipped unless it is a join word or ends the list. In "SELECT * FROM t x
  // WHERE ..." the x is skipped, WHERE ends the list, and the result is "t". In "SELECT * FROM a,
  // b" the comma is left in place, so the result is "".
  if (at < tokens.size() && tokens[at].Kind == TSqlTokenKind::Word && !endOfList(tokens[at])) {
    bool join = false;
    for (std::string_view word : kJoinWords) join = join || isKeyword(tokens[at], word);
    if (!join) ++at;
  }
  if (at < tokens.size() && !endOfList(tokens[at])) return std::string();
  return joinParts(parts);
}

std::unique_ptr<TIndexDef> GetIndexForOrderBy(const std::string& sql, const TDataSet& dataSet) {
  const std::vector<TSqlToken> tokens = tokenizeSql(sql);
  size_t at = tokens.size();
  // The last top-level ORDER BY orders the whole result.
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].Depth == 0 && isKeyword(tokens[i], "ORDER") && isKeyword(tokens[i + 1], "BY"))
      at = i + 2;
  // An ORDER BY with nothing after it gives no index.
  if (at >= tokens.size()) return nullptr;
  auto index = std::make_unique<TIndexDef>();
  for (;;) {
    const TField* field = nullptr;
    if (at < tokens.size() && tokens[at].Kind == TSqlTokenKind::Number) {
      const std::string& digits = tokens[at].Text;
      ++at;
      // Nine digits at most keep std::stoi inside int32_t. The number is matched against FieldNo,
      // not against a field's index.
      if (digits.size() > 9) return nullptr;
      const int32_t position = std::stoi(digits);
      for (int32_t i = 0; i < dataSet.GetFieldCount() && field == nullptr; ++i)
        if (dataSet.GetField(i).FieldNo == position) field = &dataSet.GetField(i);
    } else {
      const std::vector<std::string> parts = readQualifiedName(tokens, at);
      // A qualified name is looked up by its last part only.
      if (!parts.empty()) field = dataSet.FindField(parts.back());
    }
    if (field == nullptr) return nullptr;
    bool descending = false;
    if (at < tokens.size() && (isKeyword(tokens[at], "ASC") || isKeyword(tokens[at], "DESC"))) {
      descending = isKeyword(tokens[at], "DESC");
      ++at;
    }
    // For "ORDER BY name DESC, 2", where field 2 is id, Fields becomes "name;id" and DescFields
    // becomes "name".
    index->Fields += (index->Fields.empty() ? "" : ";") + field->FieldName;
    if (descending) index->DescFields += (index->DescFields.empty() ? "" : ";") + field->FieldName;
    if (at < tokens.size() && isSymbol(tokens[at], ',')) {
      ++at;
      continue;
    }
    // Only the end of the statement, or a clause that follows ORDER BY.
    if (at < tokens.size() && !isSymbol(tokens[at], ';') && !isKeyword(tokens[at], "RANGE"))
      return nullptr;
    return index;
  }
}

}  // namespace brn
