/*
 * Scans SQL text into tokens for the parser, one per NextToken call, keeping positions in public
 * fields that SaveState and RestoreState copy for lookahead. BeginScan must come first. NextToken
 * skips blanks and comments, records the token's start and line, then moves ScanPos past it. The
 * token is therefore always the text from TokenStart up to ScanPos, which TokenText, TokenColumn,
 * IsKeyword and the Lookup functions read.
 */
#include "sql/tree/lexer.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/text/char_classes.h"
#include "foundation/text/collation.h"
#include "foundation/text/string_helpers.h"

namespace brn {

namespace {

// The cast makes bytes above 127 test as 128 to 255, not as negative values.
bool isIdentifierStart(char c) {
  return IdentifierStartChars.Contains(static_cast<unsigned char>(c));
}

bool isIdentifierChar(char c) {
  return isIdentifierStart(c) || DigitChars.Contains(static_cast<unsigned char>(c));
}

bool isDigit(char c) {
  return DigitChars.Contains(static_cast<unsigned char>(c));
}

bool isBlank(char c) {
  return BlankChars.Contains(static_cast<unsigned char>(c));
}

bool isLineBreak(char c) {
  return LineBreakChars.Contains(static_cast<unsigned char>(c));
}

bool isExponent(char c) {
  return ExponentChars.Contains(static_cast<unsigned char>(c));
}

bool isSign(char c) {
  return SignChars.Contains(static_cast<unsigned char>(c));
}

}  // namespace

void TBRNExprLexer::BeginScan(std::string_view Text) {
  // Positions are int32_t and the end of text is length + 1, so the size must stay below
  // INT32_MAX.
  if (Text.size() >= size_t(INT32_MAX)) throw std::length_error("TBRNExprLexer: text too long");
  ScanText = Text;
  RestoreState(TBRNScanState());
}

TBRNScanState TBRNExprLexer::SaveState() const {
  return {TokenKind, ScanPos, TokenStart, TokenLineStart, TokenLine, Line, LineStart};
}

void TBRNExprLexer::RestoreState(const TBRNScanState& State) {
  TokenKind = State.TokenKind;
  ScanPos = State.ScanPos;
  TokenStart = State.TokenStart;
  TokenLineStart = State.TokenLineStart;
  TokenLine = State.TokenLine;
  Line = State.Line;
  LineStart = State.LineStart;
}

char TBRNExprLexer::charAt(int32_t Pos) const {
  // Position 1 is ScanText[0]. Positions outside the text give NUL, so lookahead past the last
  // character needs no bounds check.
  return Pos >= 1 && size_t(Pos) <= ScanText.size() ? ScanText[size_t(Pos) - 1] : '\0';
}

// CR LF counts as one line: with CR at 2 and LF at 3, reading the CR moves ScanPos to 4 and sets
// LineStart to 4.
void TBRNExprLexer::advanceChar() {
  char c = charAt(ScanPos);
  ++ScanPos;
  if (c == '\r' || c == '\n') {
    if (c == '\r' && ScanPos <= int32_t(ScanText.size()) && charAt(ScanPos) == '\n') ++ScanPos;
    ++Line;
    LineStart = ScanPos;
  }
}

void TBRNExprLexer::missing(char C) {
  // Callers set TokenStart first, to where C was expected.
  TokenLineStart = LineStart;
  TokenLine = Line;
  TokenKind = ttEndOfText;
  ExpectedChar(C);
  throw std::logic_error("TBRNExprLexer: ExpectedChar returned");
}

void TBRNExprLexer::skipBlanksAndComments() {
  const int32_t length = int32_t(ScanText.size());
  // Repeats until a pass skips nothing, so blanks and comments may alternate in any order.
  for (;;) {
    bool skipped = false;
    while (ScanPos <= length && isBlank(charAt(ScanPos))) {
      advanceChar();
      skipped = true;
    }
    if (ScanPos + 1 <= length && charAt(ScanPos) == '-' && charAt(ScanPos + 1) == '-') {
      // The line break that ends the comment is skipped as a blank.
      while (ScanPos <= length && !isLineBreak(charAt(ScanPos))) ++ScanPos;
      skipped = true;
    } else if (ScanPos + 1 <= length && charAt(ScanPos) == '/' && charAt(ScanPos + 1) == '*') {
      ScanPos += 2;
      for (;;) {
        if (ScanPos > length) {
          TokenStart = ScanPos;
          missing('/');
        }
        // Comments do not nest: the first star-slash ends one.
        if (charAt(ScanPos) == '*' && charAt(ScanPos + 1) == '/') {
          ScanPos += 2;
          break;
        }
        advanceChar();
      }
      skipped = true;
    }
    if (!skipped) return;
  }
}

uint8_t TBRNExprLexer::NextToken() {
  const int32_t length = int32_t(ScanText.size());
  skipBlanksAndComments();
  // At end of text TokenStart becomes length + 1, which TokenAtEnd reports.
  TokenStart = ScanPos;
  TokenLineStart = LineStart;
  TokenLine = Line;
  if (ScanPos > length) {
    TokenKind = ttEndOfText;
    return TokenKind;
  }
  const char c = charAt(ScanPos);
  if (isIdentifierStart(c)) {
    // For X'0F' at 1, TokenStart becomes 2 and the closing apostrophe is at 5. The token spans 2
    // to 6 and TokenText gives 0F.
    if ((c == 'X' || c == 'x') && charAt(ScanPos + 1) == '\'') {
      // A byte literal starts at its apostrophe.
      ++ScanPos;
      TokenStart = ScanPos;
      ++ScanPos;
      for (;;) {
        if (ScanPos > length) {
          TokenStart = ScanPos;
          missing('\'');
        }
        if (charAt(ScanPos) == '\'') break;
        advanceChar();
      }
      ++ScanPos;
      TokenKind = ttBytes;
    } else {
      while (ScanPos <= length && isIdentifierChar(charAt(ScanPos))) ++ScanPos;
      TokenKind = ttIdentifier;
    }
  } else if (c == '#') {
    ++ScanPos;
    while (ScanPos <= length && isDigit(charAt(ScanPos))) ++ScanPos;
    TokenKind = ttCharCode;
  } else if (c == '\'' || c == '"') {
    // A doubled delimiter stays as a pair and a single one ends the token: 'it''s' is one token
    // and TokenText gives it's. Strings may span lines; quoted identifiers may not.
    ++ScanPos;
    for (;;) {
      if (ScanPos > length) {
        TokenStart = ScanPos;
        missing(c);
      }
      char next = charAt(ScanPos);
      if (next == c) {
        if (charAt(ScanPos + 1) != c) break;
        ScanPos += 2;
      } else if (c == '"' && isLineBreak(next)) {
        TokenStart = ScanPos;
        missing(c);
      } else {
        advanceChar();
      }
    }
    ++ScanPos;
    TokenKind = c == '\'' ? ttString : ttQuotedIdentifier;
  } else if (isDigit(c)) {
    while (ScanPos <= length && isDigit(charAt(ScanPos))) ++ScanPos;
    // Further digits, points, exponent letters, and signs right after an exponent letter, make a
    // float: 12 stays ttInteger, 12.5E-3 is one ttFloat, and in 12+3 the plus ends it.
    bool isFloat = false;
    while (ScanPos <= length) {
      char next = charAt(ScanPos);
      bool afterExponent = isExponent(charAt(ScanPos - 1));
      if (!(isDigit(next) || next == '.' || isExponent(next) || (isSign(next) && afterExponent)))
        break;
      ++ScanPos;
      isFloat = true;
    }
    TokenKind = isFloat ? ttFloat : ttInteger;
  } else if (c == '.' && isDigit(charAt(ScanPos + 1))) {
    // A point starts a number only before a digit, as in .5; otherwise it becomes kind 46.
    ++ScanPos;
    while (ScanPos <= length) {
      char next = charAt(ScanPos);
      bool afterExponent = isExponent(charAt(ScanPos - 1));
      if (!(isDigit(next) || isExponent(next) || (isSign(next) && afterExponent))) break;
      ++ScanPos;
    }
    TokenKind = ttFloat;
  } else {
    ++ScanPos;
    TokenKind = static_cast<uint8_t>(c);
  }
  return TokenKind;
}

std::string_view TBRNExprLexer::tokenSource() const {
  const int32_t length = int32_t(ScanText.size());
  // Clamping to length + 1 makes a start past the text give an empty view.
  int32_t first = std::min(TokenStart, length + 1);
  int32_t last = std::min(ScanPos, length + 1);
  if (last <= first) return std::string_view();
  return ScanText.substr(size_t(first) - 1, size_t(last - first));
}

std::string TBRNExprLexer::TokenSourceText() const {
  return std::string(tokenSource());
}

std::string TBRNExprLexer::TokenText() const {
  std::string_view text = tokenSource();
  if (TokenKind == ttString || TokenKind == ttQuotedIdentifier || TokenKind == ttBytes) {
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view();
  }
  // Undoubling apostrophes never joins two runs of double quotes (a run of
  // apostrophes keeps at least one), so each character can be undoubled on
  // its own, and only when it occurs at all: most tokens are copied once.
  const bool undoubleApostrophes = text.find('\'') != std::string_view::npos;
  // In a string double quotes stay as written, while the quoted identifier "a""b" gives a"b.
  const bool undoubleQuotes = TokenKind != ttString && text.find('"') != std::string_view::npos;
  if (!undoubleApostrophes && !undoubleQuotes) return std::string(text);
  std::string result = undoubleApostrophes ? UndoubleChar('\'', text) : std::string(text);
  if (undoubleQuotes) result = UndoubleChar('"', result);
  return result;
}

int32_t TBRNExprLexer::TokenColumn() const {
  const int32_t length = int32_t(ScanText.size());
  if (TokenStart <= length) return TokenStart - TokenLineStart + 1;
  // A text ending in a line break leaves its last line empty, so the column is 1.
  if (length < TokenLineStart) return 1;
  return length - TokenLineStart + 1;
}

bool TBRNExprLexer::keywordMatches(std::string_view Word) const {
  // A plain identifier holds no quote and no blank, so its source text is its
  // value and compares here without a copy.
  const std::string_view token = tokenSource();
  if (token.size() != Word.size()) {
    // The text comparison ignores trailing blanks, which only Word can have.
    return !Word.empty() && Word.back() == ' ' && TextEqualsIgnoreCase(token, Word);
  }
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != Word[i] && UpperChar(token[i]) != UpperChar(Word[i])) return false;
  }
  return true;
}

TBRNExprOperation TBRNExprLexer::lookupIn(const TBRNKeywordIndex& Index) const {
  // A quoted identifier is looked up by its undoubled value, so a keyword in double quotes is
  // found too.
  if (TokenKind == ttIdentifier) return Index.Find(tokenSource());
  if (TokenKind == ttQuotedIdentifier) return Index.Find(TokenText());
  return opNone;
}

TBRNExprOperation TBRNExprLexer::LookupFunction() const {
  // Each index is built at its first lookup.
  return lookupIn(FunctionKeywordIndex());
}

TBRNExprOperation TBRNExprLexer::LookupStatement() const {
  return lookupIn(StatementKeywordIndex());
}

TBRNExprOperation TBRNExprLexer::LookupRoutineStatement() const {
  return lookupIn(RoutineStatementKeywordIndex());
}

}  // namespace brn
