/*
 * Compares and case-maps single-byte text in two ways: by byte value, through fixed 256-entry
 * tables, and through the platform's locale layer when a collation value carries a locale ID. A
 * collation value packs the locale ID into its low bits and four insensitivity flags into the bits
 * from CaseInsensitiveBit upward. compareCollated splits the two parts, turns the flags into
 * locale-comparison options, and falls back to CompareBuffersBinary when the ID is zero or the
 * platform gives no answer. Trailing blanks are ignored unless a positive partial length limits
 * the comparison to a prefix.
 */
#include "foundation/text/collation.h"

#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>

#include "foundation/core/byte_order.h"
#include "foundation/text/string_helpers.h"
#include "platform/locale_compare.h"

namespace brn {

namespace {

// ASCII letters and the ranges 224-246 and 248-254 move down by 32, and four single codes map to
// their listed partners; every other byte maps to itself. Together with makeLowerTable this is a
// mutual inverse on each byte that either table changes.
constexpr std::array<unsigned char, 256> makeUpperTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    int mapped = c;
    if ((c >= 'a' && c <= 'z') || (c >= 224 && c <= 246) || (c >= 248 && c <= 254)) mapped = c - 32;
    if (c == 154) mapped = 138;
    if (c == 156) mapped = 140;
    if (c == 158) mapped = 142;
    if (c == 255) mapped = 159;
    table[c] = static_cast<unsigned char>(mapped);
  }
  return table;
}

constexpr std::array<unsigned char, 256> makeLowerTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    int mapped = c;
    if ((c >= 'A' && c <= 'Z') || (c >= 192 && c <= 214) || (c >= 216 && c <= 222)) mapped = c + 32;
    if (c == 138) mapped = 154;
    if (c == 140) mapped = 156;
    if (c == 142) mapped = 158;
    if (c == 159) mapped = 255;
    table[c] = static_cast<unsigned char>(mapped);
  }
  return table;
}

// Built at compile time, so each mapping is a single array index.
constexpr std::array<unsigned char, 256> upperTable = makeUpperTable();
constexpr std::array<unsigned char, 256> lowerTable = makeLowerTable();

// Works byte by byte, so the result has the same length as the input and zero bytes pass through
// unchanged.
std::string mapBinary(std::string_view s, const std::array<unsigned char, 256>& table) {
  std::string result(s);
  for (char& c : result) c = char(table[static_cast<unsigned char>(c)]);
  return result;
}

// The order must match the flags array in ParseCollationName, which pairs each suffix with its
// output flag by index.
constexpr const char* collationSuffixes[] = {"_CI", "_AI", "_KI", "_WI"};

// Removes every occurrence of an upper-case suffix from text, ignoring case;
// false when there is none.
bool removeSuffix(std::string& text, std::string_view suffix) {
  // Searches an upper-cased copy so that a suffix is found in any case; the offsets still fit the
  // original because the binary mapping keeps the length. For example, "Latin1_ci_ai" with "_CI"
  // becomes "Latin1_ai".
  std::string upper = UpperCaseBinary(text);
  size_t found = upper.find(suffix);
  if (found == std::string::npos) return false;
  std::string result;
  size_t from = 0;
  while (found != std::string::npos) {
    result.append(text, from, found - from);
    from = found + suffix.size();
    found = upper.find(suffix, from);
  }
  result.append(text, from, std::string::npos);
  text = std::move(result);
  return true;
}

// Only the locale ID reaches the platform, because the insensitivity bits are stripped first; an
// ID of zero means binary mapping.
std::string mapCollated(int32_t collation, std::string_view s, bool upper) {
  int32_t lcid = collation;
  ClearCollationFlags(lcid);
  if (lcid != 0) {
    // The output buffer has the same length as the input, since the mapping call fills it in
    // place.
    std::string result(s.size(), '\0');
    uint32_t flags = upper ? MapUpperCase : (MapLowerCase | MapLinguisticCasing);
    if (LocaleMapString(uint32_t(lcid), flags, s.data(), int32_t(s.size()), result.data()))
      return result;
  }
  // The binary rules also stand in for a locale the platform cannot map.
  return upper ? UpperCaseBinary(s) : LowerCaseBinary(s);
}

// The platform and binary routines take int32 lengths, so a longer text throws instead of wrapping
// to a negative count.
int32_t checkedLength(size_t length) {
  if (length > size_t(INT32_MAX)) throw std::length_error("Text too long to compare");
  return int32_t(length);
}

// The locale comparison's flags for the collation flag bits 20-23 (the
// index), beside the string sort that every collated comparison uses.
constexpr std::array<uint32_t, 16> makeLocaleFlags() {
  std::array<uint32_t, 16> table{};
  for (uint32_t bits = 0; bits < 16; ++bits) {
    uint32_t flags = SortStringSort;
    if (bits & 1) flags |= NormIgnoreCase;
    if (bits & 2) flags |= NormIgnoreNonSpace;
    if (bits & 4) flags |= NormIgnoreKanaType;
    if (bits & 8) flags |= NormIgnoreWidth;
    table[bits] = flags;
  }
  return table;
}

constexpr std::array<uint32_t, 16> localeFlags = makeLocaleFlags();

// Both public forms share this body, so that neither pays a second call on
// the way to the locale layer.
[[gnu::always_inline]] inline int32_t compareCollated(int32_t collation, const char* text1,
                                                      int32_t length1, const char* text2,
                                                      int32_t length2, bool ignoreCase,
                                                      int32_t partialLength) {
  if (length1 < 0 || length2 < 0) throw std::invalid_argument("Negative text length");
  // The four flag bits above CaseInsensitiveBit index localeFlags: for example, an index of 3 adds
  // ignore-case and ignore-nonspace to the string sort.
  const uint32_t bits = uint32_t(collation);
  // The collation's case bit can turn case-insensitivity on even when the caller passes false; a
  // caller's true is never turned off.
  if (bits & (1u << CaseInsensitiveBit)) ignoreCase = true;
  const uint32_t lcid = bits & ~uint32_t(CollationFlagMask);
  if (lcid != 0) {
    const uint32_t flags =
        localeFlags[(bits >> CaseInsensitiveBit) & 0xF] | (ignoreCase ? NormIgnoreCase : 0);
    int32_t count1, count2;
    // Partial mode compares at most partialLength bytes and keeps blanks: with partialLength 3 and
    // lengths 5 and 2, the counts are 3 and 2. Otherwise trailing blanks are cut.
    if (partialLength > 0) {
      count1 = length1 < partialLength ? length1 : partialLength;
      count2 = length2 < partialLength ? length2 : partialLength;
    } else {
      count1 = TrimmedCount(text1, length1);
      count2 = TrimmedCount(text2, length2);
    }
    int32_t result = LocaleCompareString(lcid, flags, text1, count1, text2, count2);
    if (result != 0) return result - CompareEqual;
    // A locale the platform cannot compare falls back to the byte order, so
    // that callers always see -1, 0 or 1; the texts are cut already.
    return CompareBuffersBinary(text1, count1, text2, count2, ignoreCase, partialLength);
  }
  // With no locale, only case-insensitivity survives; the accent, kana and width bits have no
  // effect here.
  return CompareBuffersBinary(text1, length1, text2, length2, ignoreCase, partialLength);
}

}  // namespace

// The sort ID goes in bits 16 and up, and the language ID in the low 16 bits: MakeLocaleId(1031,
// 1) gives 66567.
int32_t MakeLocaleId(int32_t languageId, int32_t sortId) {
  return int32_t((uint32_t(sortId) << 16) | (uint32_t(languageId) & 0xFFFF));
}

// The sub-language goes in bits 10 and up: MakeLanguageId(7, 1) gives 1024 + 7 = 1031.
int32_t MakeLanguageId(int32_t primary, int32_t sub) {
  return int32_t((uint32_t(sub) << 10) | (uint32_t(primary) & 0xFF));
}

int32_t PrimaryLanguageId(int32_t languageId) {
  return languageId & 0x3FF;
}

int32_t SubLanguageId(int32_t languageId) {
  // Reads back the sub-language: 1031 >> 10 is 1.
  return int32_t((uint32_t(languageId) >> 10) & 0x3F);
}

bool IsBitSet(int32_t value, int32_t bit) {
  // The range check comes first, because shifting a 32-bit value by 32 or more is undefined
  // behaviour.
  if (bit < 0 || bit > 31) throw std::out_of_range("IsBitSet: bit out of range");
  return (uint32_t(value) >> bit) & 1u;
}

void IncludeBit(int32_t& value, int32_t bit) {
  if (bit < 0 || bit > 31) throw std::out_of_range("IncludeBit: bit out of range");
  value = int32_t(uint32_t(value) | (1u << bit));
}

void ExcludeBit(int32_t& value, int32_t bit) {
  if (bit < 0 || bit > 31) throw std::out_of_range("ExcludeBit: bit out of range");
  value = int32_t(uint32_t(value) & ~(1u << bit));
}

void ClearCollationFlags(int32_t& id) {
  id = int32_t(uint32_t(id) & ~uint32_t(CollationFlagMask));
}

// A flag is set when its suffix occurs anywhere in the name, in any case, and baseName loses every
// occurrence: "Name_CI_AI" gives "Name" with case and accent true and kana and width false.
void ParseCollationName(std::string_view name, std::string& baseName, bool& caseInsensitive,
                        bool& accentInsensitive, bool& kanaInsensitive, bool& widthInsensitive) {
  baseName.assign(name);
  bool* flags[] = {&caseInsensitive, &accentInsensitive, &kanaInsensitive, &widthInsensitive};
  for (size_t i = 0; i < std::size(collationSuffixes); ++i)
    *flags[i] = removeSuffix(baseName, collationSuffixes[i]);
}

int32_t CompareBuffersBinary(const char* text1, int32_t length1, const char* text2, int32_t length2,
                             bool ignoreCase, int32_t partialLength) {
  if (length1 < 0 || length2 < 0) throw std::invalid_argument("Negative text length");
  const auto* bytes1 = reinterpret_cast<const unsigned char*>(text1);
  const auto* bytes2 = reinterpret_cast<const unsigned char*>(text2);
  // How many leading bytes are known equal in both.
  int32_t same = 0;
  // The word-at-a-time scan runs only for exact, full-length comparisons; case mapping and prefix
  // limits go through the byte loop below.
  if (!ignoreCase && partialLength <= 0) {
    // The first byte where the texts as given differ, eight at a time. When
    // neither byte there is a blank, both trimmed texts reach past it and
    // agree before it, so it decides; otherwise the texts are cut first.
    const int32_t common = length1 < length2 ? length1 : length2;
    int32_t i = 0;
    for (; i + 8 <= common; i += 8) {
      // Read little-endian, the lowest differing bit lies in the first
      // differing byte.
      const uint64_t differ =
          LoadLittleEndian<uint64_t>(bytes1 + i) ^ LoadLittleEndian<uint64_t>(bytes2 + i);
      if (differ != 0) {
        // The count of trailing zero bits divided by 8 gives the byte offset: a lowest set bit of
        // 19 points at byte 2.
        i += int32_t(std::countr_zero(differ) / 8);
        break;
      }
    }
    while (i < common && bytes1[i] == bytes2[i]) ++i;
    // A blank at the first differing byte may be where a trimmed text ends, so that case falls
    // through to trimming instead of deciding here.
    if (i < common && bytes1[i] != ' ' && bytes2[i] != ' ') return bytes1[i] > bytes2[i] ? 1 : -1;
    // Lets the loop below skip the prefix already known to be equal.
    same = i;
  }
  int32_t n;
  if (partialLength <= 0) {
    length1 = TrimmedCount(text1, length1);
    length2 = TrimmedCount(text2, length2);
    n = length1 < length2 ? length1 : length2;
  } else {
    n = length1 < length2 ? length1 : length2;
    if (partialLength < n) n = partialLength;
  }
  // same is clamped to n because trimming can end a text inside the equal prefix: "AB  X" against
  // "AB  Y" differ at the blank-free byte 4, but "AB " against "AB  " trim to 2 with same 3.
  for (int32_t i = same < n ? same : n; i < n; ++i) {
    unsigned char c1 = bytes1[i];
    unsigned char c2 = bytes2[i];
    if (ignoreCase) {
      c1 = upperTable[c1];
      c2 = upperTable[c2];
    }
    if (c1 != c2) return c1 > c2 ? 1 : -1;
  }
  // When both texts reach partialLength, they are equal; otherwise a text that is a prefix of the
  // other ranks lower: "AB" against "ABC" gives -1, while "AB" against "AB  " gives 0.
  if (partialLength > 0 && n >= partialLength) return 0;
  if (length1 == length2) return 0;
  return length1 > length2 ? 1 : -1;
}

int32_t CompareStringsBinary(std::string_view text1, std::string_view text2, int32_t partialLength,
                             bool ignoreCase) {
  return CompareBuffersBinary(text1.data(), checkedLength(text1.size()), text2.data(),
                              checkedLength(text2.size()), ignoreCase, partialLength);
}

int32_t CompareCollatedChars(int32_t collation, const char* text1, int32_t length1,
                             const char* text2, int32_t length2, bool ignoreCase,
                             int32_t partialLength) {
  return compareCollated(collation, text1, length1, text2, length2, ignoreCase, partialLength);
}

int32_t CompareCollated(int32_t collation, std::string_view text1, std::string_view text2,
                        bool ignoreCase, int32_t partialLength) {
  return compareCollated(collation, text1.data(), checkedLength(text1.size()), text2.data(),
                         checkedLength(text2.size()), ignoreCase, partialLength);
}

bool TextEqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The answer of CompareStringsBinary(a, b, 0, true) == 0, which name
  // lookups ask of every member they pass: texts whose lengths without
  // trailing blanks differ are unequal before any byte is mapped.
  int32_t length = TrimmedCount(a.data(), checkedLength(a.size()));
  // Both trimmed lengths must match before any byte is mapped, just as in CompareBuffersBinary,
  // where unequal trimmed lengths never compare equal.
  if (length != TrimmedCount(b.data(), checkedLength(b.size()))) return false;
  const auto* bytes1 = reinterpret_cast<const unsigned char*>(a.data());
  const auto* bytes2 = reinterpret_cast<const unsigned char*>(b.data());
  for (int32_t i = 0; i < length; ++i) {
    if (upperTable[bytes1[i]] != upperTable[bytes2[i]]) return false;
  }
  return true;
}

bool TextEqualsExact(std::string_view a, std::string_view b) {
  return CompareStringsBinary(a, b, 0, false) == 0;
}

int32_t CompareTextIgnoreCase(std::string_view a, std::string_view b) {
  return CompareStringsBinary(a, b, 0, true);
}

int32_t CompareTextExact(std::string_view a, std::string_view b) {
  return CompareStringsBinary(a, b, 0, false);
}

char UpperChar(char c) {
  return char(upperTable[static_cast<unsigned char>(c)]);
}

char LowerChar(char c) {
  return char(lowerTable[static_cast<unsigned char>(c)]);
}

std::string UpperCaseBinary(std::string_view s) {
  return mapBinary(s, upperTable);
}

std::string LowerCaseBinary(std::string_view s) {
  return mapBinary(s, lowerTable);
}

std::string UpperCaseCollated(int32_t collation, std::string_view s) {
  return mapCollated(collation, s, true);
}

std::string LowerCaseCollated(int32_t collation, std::string_view s) {
  return mapCollated(collation, s, false);
}

std::string UpperCaseText(std::string_view s) {
  return UpperCaseCollated(BinaryCollation, s);
}

}  // namespace brn
