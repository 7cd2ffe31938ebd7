/*
 * Keeps a subquery's results keyed by the values of its inputs, and keeps the IN answers found
 * against each kept result, for reuse within one statement. ForQuery decides once whether a
 * subquery can keep results and which nodes are its inputs. Find evaluates those inputs into a
 * pending entry, hashes them, and compares the entries with that hash through SameInput. On a
 * miss, Keep turns the pending entry into a kept one under the hash Find computed, so Keep needs
 * the pending entry that a missed Find left. IN answers are keyed by the kept entry's address plus
 * the tested values, and Clear drops both kinds.
 */
#include "execution/queries/subquery_cache.h"

#include <bit>
#include <cstring>
#include <functional>
#include <string_view>

#include "foundation/types/data_types.h"
#include "sql/evaluator/expr_evaluator.h"
#include "sql/tree/expr_token.h"

namespace brn {

namespace {

// Whether node may give another value for the same inputs within one
// statement, or reads state that no input shows.
bool changesWithoutInput(const TBRNExprToken& node) {
  // Any of these kinds anywhere in a subquery's tree makes ForQuery refuse to keep results for it.
  switch (node.Kind) {
    case tkRoutineCall:
    case tkCursorReference:
    case tkStatementReference:
    case tkStatementName:
    case tkRowVariable:
    case tkArrayReference:
    case tkArrayElement:
      return true;
    // These functions read time, randomness, session, cursor or error state, or call user code, so
    // equal inputs can still give different values.
    case tkFunction:
      switch (node.Operation) {
        case opAborted:
        case opBof:
        case opEof:
        case opCardinality:
        case opColumnCount:
        case opColumnName:
        case opCurrentDate:
        case opCurrentGuid:
        case opCurrentTime:
        case opCurrentTimestamp:
        case opErrorCode:
        case opErrorMsg:
        case opInTransaction:
        case opLastIdentity:
        case opLoadingUpdates:
        case opOperation:
        case opRand:
        case opRowCount:
        case opRowsAffected:
        case opRunSum:
        case opSensitive:
        case opStmtResult:
        case opUserFunction:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

// Follows Parent links, so a node counts as within root when it is root itself or any of its
// descendants.
bool isWithin(const TBRNExprToken* node, const TBRNExprToken& root) {
  for (; node != nullptr; node = node->Parent)
    if (node == &root) return true;
  return false;
}

// The characters of a text value in place.
std::string_view textOf(const TBRNValue& value) {
  // A null buffer gives an empty view, so a missing buffer and empty text hash and compare alike.
  int32_t length = 0;
  const char* text = value.GetStringBuffer(length);
  return text == nullptr ? std::string_view() : std::string_view(text, size_t(length));
}

constexpr uint64_t kNullHash = 0x6a09e667f3bcc909ull;

// With a seed of 0 the shifts add nothing, so mixHash(0, v) is v plus the constant, and the order
// of the mixed values changes the result.
uint64_t mixHash(uint64_t seed, uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

// Equal for any two values SameInput takes as equal; false when the value
// cannot be compared (a LOB).
bool hashInput(const TBRNValue& value, uint64_t& hash) {
  // Every NULL hashes the same regardless of its type, which matches SameInput taking any two
  // NULLs as equal.
  if (value.GetNull()) {
    hash = kNullHash;
    return true;
  }
  uint64_t h = 0;
  switch (value.GetDataType()) {
    case dtChar:
      h = std::hash<std::string_view>{}(textOf(value));
      break;
    case dtBytes: {
      int32_t length = 0;
      const uint8_t* bytes = value.GetBytesBuffer(length);
      h = bytes == nullptr ? 0
                           : std::hash<std::string_view>{}(std::string_view(
                                 reinterpret_cast<const char*>(bytes), size_t(length)));
      break;
    }
    // These values cannot be keyed. Find then drops the pending entry, and hashTested refuses to
    // keep an IN answer.
    case dtLob:
    case dtNull:
      return false;
    // Hashing the bit pattern matches SameInput's bitwise float comparison, so 0.0 and -0.0 are
    // different inputs.
    case dtFloat:
      h = std::bit_cast<uint64_t>(value.GetFloatData());
      break;
    case dtBoolean:
      h = value.GetAsBoolean() ? 1 : 0;
      break;
    // All integer widths widen to one value, but the data type is mixed in afterwards, so an
    // INTEGER 5 and a BIGINT 5 hash differently, just as SameInput rejects them.
    case dtSmallInt:
    case dtInteger:
    case dtBigInt:
      h = uint64_t(value.GetAsBigInt());
      break;
    case dtDecimal:
      h = uint64_t(value.GetAsDecimal());
      break;
    case dtDate:
      h = uint64_t(value.GetAsDate());
      break;
    case dtTime:
      h = uint64_t(value.GetAsTime());
      break;
    case dtTimestamp:
      h = uint64_t(value.GetAsTimestamp());
      break;
    case dtYearMonthInterval:
      h = uint64_t(value.GetYearMonthIntervalNumber());
      break;
    case dtDayTimeInterval:
      h = uint64_t(value.GetDayTimeIntervalNumber());
      break;
  }
  hash = mixHash(uint64_t(value.GetDataType()), h);
  return true;
}

}  // namespace

// The type, subtype, length, scale and collation are set before Assign, so the copy keeps the
// source's type instead of converting to a default one.
std::unique_ptr<TBRNContainedValue> TBRNSubqueryCache::CopyValue(const TBRNValue& value) {
  auto copy = std::make_unique<TBRNContainedValue>();
  copy->SetDataType(value.GetDataType());
  copy->SetDataSubType(value.GetSubType());
  copy->SetLength(value.GetLength());
  copy->SetScale(value.GetScale());
  copy->SetCollation(value.GetCollation());
  copy->Assign(value);
  return copy;
}

bool TBRNSubqueryCache::ChangesWithoutInput(const TBRNExprToken& node) {
  return changesWithoutInput(node);
}

// Walks the whole tree, including nested query nodes, and stops at the first node that may change
// without input.
bool TBRNSubqueryCache::MayChangeWithoutInput(const TBRNExprToken& tree) {
  std::vector<const TBRNExprToken*> pending{&tree};
  while (!pending.empty()) {
    const TBRNExprToken* node = pending.back();
    pending.pop_back();
    if (changesWithoutInput(*node)) return true;
    if (node->Left() != nullptr) pending.push_back(node->Left());
    if (node->Right() != nullptr) pending.push_back(node->Right());
    for (const TBRNExprToken* argument : node->Arguments())
      if (argument != nullptr) pending.push_back(argument);
  }
  return false;
}

std::unique_ptr<TBRNSubqueryCache> TBRNSubqueryCache::ForQuery(const TBRNExprToken& query) {
  std::vector<TBRNExprToken*> inputs;
  std::vector<TBRNExprToken*> pending{const_cast<TBRNExprToken*>(&query)};
  while (!pending.empty()) {
    TBRNExprToken* node = pending.back();
    pending.pop_back();
    if (changesWithoutInput(*node)) return nullptr;
    switch (node->Kind) {
      // Only references bound outside the subquery become inputs. Each reference is added, so a
      // column read twice is keyed twice.
      case tkColumnReference:
      case tkOuterColumnReference:
        if (node->Link == nullptr) {
          // COUNT(*)'s wildcard reads no value; any other reference bound
          // to no table reads one this walk cannot place inside or outside
          // the subquery.
          if (node->Name == "*") break;
          return nullptr;
        }
        if (!isWithin(node->Link, query)) {
          // A wildcard of an enclosing table stands for several values.
          if (node->Name == "*") return nullptr;
          inputs.push_back(node);
        }
        break;
      // Parameters, variables and row columns are inputs wherever they appear in the tree.
      case tkDynamicParamReference:
      case tkRoutineParamReference:
      case tkVariableReference:
      case tkRowColumnReference:
        inputs.push_back(node);
        break;
      default:
        break;
    }
    // Nested queries are walked too, so an outer column read only inside a deeper subquery still
    // becomes an input.
    if (node->Left() != nullptr) pending.push_back(node->Left());
    if (node->Right() != nullptr) pending.push_back(node->Right());
    for (TBRNExprToken* argument : node->Arguments())
      if (argument != nullptr) pending.push_back(argument);
  }
  // A correlated subquery reads something from outside; finding nothing
  // means the walk missed how, so nothing is cached. An uncorrelated one
  // may read nothing: its one entry then holds for every enclosing row.
  if (inputs.empty() && query.Operation == opCorrelated) return nullptr;
  return std::unique_ptr<TBRNSubqueryCache>(new TBRNSubqueryCache(std::move(inputs)));
}

// Two NULLs are equal; a NULL against a non-NULL is not. Differing type, subtype or scale means
// unequal, so a DECIMAL 1.0 of scale 1 and 1.00 of scale 2 are different inputs.
bool TBRNSubqueryCache::SameInput(const TBRNValue& a, const TBRNValue& b) {
  const bool aNull = a.GetNull();
  if (aNull || b.GetNull()) return aNull && b.GetNull();
  if (a.GetDataType() != b.GetDataType() || a.GetSubType() != b.GetSubType() ||
      a.GetScale() != b.GetScale())
    return false;
  switch (a.GetDataType()) {
    case dtChar:
      return textOf(a) == textOf(b);
    case dtBytes: {
      int32_t aLength = 0;
      int32_t bLength = 0;
      const uint8_t* aBytes = a.GetBytesBuffer(aLength);
      const uint8_t* bBytes = b.GetBytesBuffer(bLength);
      if (aLength != bLength) return false;
      // Two empty byte strings are equal without calling memcmp, whatever their buffers are.
      return aLength == 0 || std::memcmp(aBytes, bBytes, size_t(aLength)) == 0;
    }
    case dtLob:
    case dtNull:
      return false;
    case dtFloat:
      return std::bit_cast<uint64_t>(a.GetFloatData()) == std::bit_cast<uint64_t>(b.GetFloatData());
    default:
      return a.Compare(b, 0, false, 0) == 0;
  }
}

TBRNSubqueryCache::TEntry* TBRNSubqueryCache::Find(TBRNExprEvaluator& evaluator) {
  // The values are read into the pending entry first: the subquery's run
  // on a miss must not change what the entry is kept under.
  if (!pending_) pending_ = std::make_unique<TEntry>();
  TEntry& probe = *pending_;
  // The slots of an earlier pending entry are kept, so that a later Find can assign into them.
  probe.Key.resize(inputs_.size());
  uint64_t hash = 0;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    TBRNExprToken* input = inputs_[i];
    evaluator.Evaluate(input);
    const TBRNValue& value = *input->Value;
    uint64_t valueHash = 0;
    // A LOB input means nothing is cached for this execution, and no pending entry is left for
    // Keep.
    if (!hashInput(value, valueHash)) {
      pending_.reset();
      return nullptr;
    }
    hash = mixHash(hash, valueHash);
    std::unique_ptr<TBRNContainedValue>& slot = probe.Key[i];
    // A slot is reused only when every type attribute matches; otherwise it is replaced with a
    // fresh copy of the value.
    if (slot && slot->GetDataType() == value.GetDataType() &&
        slot->GetSubType() == value.GetSubType() && slot->GetScale() == value.GetScale() &&
        slot->GetLength() == value.GetLength() && slot->GetCollation() == value.GetCollation())
      slot->Assign(value);
    else
      slot = CopyValue(value);
  }
  // Entries sharing a hash are told apart by comparing each key value with SameInput.
  auto [first, last] = byHash_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    TEntry& entry = *entries_[it->second];
    bool same = true;
    for (size_t i = 0; i < inputs_.size() && same; ++i)
      same = SameInput(*entry.Key[i], *probe.Key[i]);
    if (same) return &entry;
  }
  // The hash is recorded only on a miss, for Keep to file the pending entry under.
  pendingHash_ = hash;
  return nullptr;
}

// Reaching kMaxEntries clears every entry and every IN answer before adding the new entry. HasRow
// and Members start empty for the caller to fill. pending_ is null afterwards, so the next Find
// makes a new one.
TBRNSubqueryCache::TEntry& TBRNSubqueryCache::Keep() {
  if (entries_.size() >= kMaxEntries) Clear();
  std::unique_ptr<TEntry> entry = std::move(pending_);
  entry->HasRow = false;
  entry->Members.clear();
  entries_.push_back(std::move(entry));
  // The index stays valid until Clear, since entries are only appended until then.
  byHash_.emplace(pendingHash_, entries_.size() - 1);
  return *entries_.back();
}

void TBRNSubqueryCache::Clear() {
  entries_.clear();
  byHash_.clear();
  inAnswers_.clear();
  inByHash_.clear();
}

namespace {

// The kept entry's address is mixed in first, so the same tested values against different kept
// results hash apart. A null pointer or a value that cannot be hashed makes it fail.
bool hashTested(const void* entry, const std::vector<const TBRNValue*>& tested, uint64_t& hash) {
  hash = mixHash(0, uint64_t(reinterpret_cast<uintptr_t>(entry)));
  for (const TBRNValue* value : tested) {
    uint64_t valueHash = 0;
    if (value == nullptr || !hashInput(*value, valueHash)) return false;
    hash = mixHash(hash, valueHash);
  }
  return true;
}

}  // namespace

// Answers -1 when the tested values cannot be hashed or no kept answer matches on entry, count and
// every value.
int32_t TBRNSubqueryCache::FindInAnswer(const TEntry& entry,
                                        const std::vector<const TBRNValue*>& tested) const {
  uint64_t hash = 0;
  if (!hashTested(&entry, tested, hash)) return -1;
  auto [first, last] = inByHash_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const TInAnswer& answer = inAnswers_[it->second];
    if (answer.Entry != &entry || answer.Tested.size() != tested.size()) continue;
    bool same = true;
    for (size_t i = 0; i < tested.size() && same; ++i)
      same = SameInput(*answer.Tested[i], *tested[i]);
    if (same) return answer.Found ? 1 : 0;
  }
  return -1;
}

void TBRNSubqueryCache::KeepInAnswer(const TEntry& entry,
                                     const std::vector<const TBRNValue*>& tested, bool found) {
  // Once kMaxInAnswers is reached, new answers are dropped rather than clearing the old ones, so
  // later lookups for them answer -1.
  if (inAnswers_.size() >= kMaxInAnswers) return;
  uint64_t hash = 0;
  if (!hashTested(&entry, tested, hash)) return;
  TInAnswer answer;
  answer.Entry = &entry;
  answer.Found = found;
  answer.Tested.reserve(tested.size());
  // The tested values are copied, so the kept answer does not depend on the caller's values after
  // this call returns.
  for (const TBRNValue* value : tested) answer.Tested.push_back(CopyValue(*value));
  inAnswers_.push_back(std::move(answer));
  inByHash_.emplace(hash, inAnswers_.size() - 1);
}

}  // namespace brn
