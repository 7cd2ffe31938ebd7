#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "foundation/values/contained_value.h"
#include "foundation/values/param_value.h"
#include "foundation/values/value_list.h"

namespace brn {

class TBRNExprToken;

// The run-time values of declared names that keep their data themselves:
// parameters, variables, ARRAY variables and row values. Each keeps the node
// it was made for (not owned; the node owns the value). Used by the thread
// of the evaluator's session only.

// Types Value from Node: data type, subtype, length, scale, collation.
void TypeValueFromNode(TBRNValue& value, const TBRNExprToken& node);

// The parameter direction a parameter node's operation code gives: 169
// input, 170 input/output, 173 output, 177 result, anything else not set.
int32_t ParamDirectionOf(const TBRNExprToken& node);

// A parameter of a routine: typed, named and directed from its node; holds
// to its declared length.
class TBRNRoutineParamValue : public TBRNParamValue {
 public:
  explicit TBRNRoutineParamValue(TBRNExprToken* node);
  TBRNExprToken* const Node;
};

// A dynamic parameter of a statement ("?"), as a routine parameter.
class TBRNDynamicParamValue : public TBRNParamValue {
 public:
  explicit TBRNDynamicParamValue(TBRNExprToken* node);
  TBRNExprToken* const Node;
};

// A declared variable (also an element of an ARRAY variable): typed from its
// node, it holds to its declared length (trailing blanks beyond it are cut
// silently) and its conversion errors name it: 1011 "An error occurred with
// the variable <name> (<detail>)".
class TBRNVariableValue : public TBRNContainedValue {
 public:
  explicit TBRNVariableValue(TBRNExprToken* node);
  bool EnforcesDeclaredLength() const override { return true; }
  [[noreturn]] void RaiseTruncationError(std::string_view text, bool includeText) const override;
  [[noreturn]] void RaiseOutOfRangeError(std::string_view text, bool includeText) const override;
  [[noreturn]] void RaiseConversionError(std::string_view text, bool includeText) const override;
  TBRNExprToken* const Node;
};

// The most elements an ARRAY variable holds. Its declared size may be
// larger, but no position above this bound gets an element, and a DEFAULT
// or a scalar assigned to the whole array (which give every position one)
// is refused up front when the declared size exceeds it: one variable stays
// within what a server with many sessions can hold.
inline constexpr int32_t kMaxArrayElements = 1048576;
// 1011 "An error occurred with the array <name> (An array holds at most
// 1048576 elements, not <count>)".
[[noreturn]] void RaiseArrayCapacityError(std::string_view name, int64_t count);

// The most elements the ARRAY variables of one session hold together, each
// array counted up to the highest position it uses (as kMaxArrayElements
// counts one array): four arrays at that bound. A routine declares its
// arrays again at each activation, and calls nest 64 deep, so without this
// bound one statement could fill 64 arrays.
inline constexpr int64_t kMaxSessionArrayElements = int64_t(4) * kMaxArrayElements;

// The elements the live ARRAY variables of one session hold together. The
// session's evaluator and every array it made share it (an array may be
// freed after the evaluator); used by the thread that runs the session.
class TBRNArrayElementBudget {
 public:
  // count more elements for the array name; when the arrays would hold
  // more than kMaxSessionArrayElements together nothing is taken and 1011
  // "An error occurred with the array <name> (The arrays of a session hold
  // at most 4194304 elements together, not <total>)" is raised.
  void Take(std::string_view name, int64_t count);
  void GiveBack(int64_t count) noexcept { used_ -= count; }
  int64_t Used() const { return used_; }

 private:
  int64_t used_ = 0;
};

// The elements of an ARRAY variable: an owning list of TBRNVariableValue
// typed from the ARRAY node. Positions 1..DeclaredCount exist; an element is
// created when first used, and the storage grows only as far as the highest
// position used, so a large declared size costs nothing until used. With a
// budget, the positions up to the highest one used count against it for
// as long as the list lives.
class TBRNArrayValues : public TBRNValues {
 public:
  explicit TBRNArrayValues(TBRNExprToken* node,
                           std::shared_ptr<TBRNArrayElementBudget> budget = nullptr)
      : Node(node), budget_(std::move(budget)) {}
  ~TBRNArrayValues() override;
  // A new element for the ARRAY node (the list owns it).
  TBRNValue* CreateValue(int32_t index) override;
  // The declared element count (never negative).
  int32_t GetDeclaredCount() const { return declaredCount_; }
  void SetDeclaredCount(int32_t count);
  // The element at 1-based position, nullptr when not used yet; position
  // must be within 1..DeclaredCount (std::out_of_range otherwise).
  TBRNValue* Existing(int32_t position) const;
  // The element at 1-based position, created on first use.
  TBRNValue* Obtain(int32_t position);
  // Counts positions 1..position against the budget ahead of their use
  // (the budget's error when they do not fit; nothing without a budget).
  void Reserve(int32_t position);

  TBRNExprToken* const Node;

 private:
  int32_t declaredCount_ = 0;
  std::shared_ptr<TBRNArrayElementBudget> budget_;
  // The positions taken from the budget (at least Count).
  int32_t charged_ = 0;
};

// 1011 "An error occurred with the array <name> (The value <index> is out of
// the range of permissible index values)".
[[noreturn]] void RaiseArrayIndexError(std::string_view name, int64_t index);

// An ARRAY variable. Its own data is unused: the elements carry the data.
// Assign from another ARRAY variable takes the other's count and the
// elements the other has (positions the other never used keep theirs);
// from any other value every element 1..count gets that value.
class TBRNArrayValuesValue : public TBRNContainedValue {
 public:
  // count: the value of the declaration's size expression; a negative one
  // raises the index error. budget: the session's, if any (see
  // TBRNArrayElementBudget).
  TBRNArrayValuesValue(TBRNExprToken* node, int32_t count,
                       std::shared_ptr<TBRNArrayElementBudget> budget = nullptr);
  bool EnforcesDeclaredLength() const override { return true; }
  void Assign(const TBRNValue& source) override;
  // The element at index, created on first use; an index outside
  // 1..count raises 1011 "An error occurred with the array <name> (The
  // value <index> is out of the range of permissible index values)", one
  // inside it but above kMaxArrayElements the capacity error.
  TBRNValue* GetElement(int32_t index);
  // The highest position whose element exists; 0 when none.
  int32_t GetCardinality() const;
  [[noreturn]] void RaiseIndexError(int64_t index) const;

  TBRNExprToken* const Node;
  const std::unique_ptr<TBRNArrayValues> Elements;
};

// A row value constructor (a, b, ...), whose members are its argument
// nodes. Not typed: the members carry the data.
class TBRNRowValueValue : public TBRNContainedValue {
 public:
  explicit TBRNRowValueValue(TBRNExprToken* node) : Node(node) {}
  // Clears every member that is not a constant.
  void Clear() override;
  // From another row value: member i := the other's member i; from a row
  // subquery: member i := its current row's i-th visible item (NULL
  // without a row). Any other source changes nothing.
  void Assign(const TBRNValue& source) override;
  // Against another row value: member by member, the first difference
  // decides (under the row node's partial length, the member's collation
  // and ignoreCase); 0 when all are equal. Against a row subquery the
  // same with its current row's items, under the subquery's collation.
  // Against anything else -1.
  int32_t Compare(const TBRNValue& other, int32_t partialLength, bool ignoreCase,
                  int32_t collation) const override;
  TBRNExprToken* const Node;
};

}  // namespace brn
