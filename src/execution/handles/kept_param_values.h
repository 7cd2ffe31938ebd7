#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/values/param_value.h"

namespace brn {

// The parameter values of a handle that lets go of its prepared text until
// its next execution: copies that stand for the parameters meanwhile and
// are given back to the parameters the prepare makes again.

// target := source with source's type (a parameter's value carries its
// type: a value of another type would be converted, or refused).
inline void KeepParamValue(TBRNValue& target, const TBRNValue& source) {
  target.SetDataType(source.GetDataType());
  target.SetDataSubType(source.GetSubType());
  target.SetScale(source.GetScale());
  target.SetCollation(source.GetCollation());
  target.Assign(source);
}

// A copy of each of params' values, in their order (an empty value where
// params has none). Raises what an allocation or a copy raises; params is
// unchanged then.
inline std::vector<std::unique_ptr<TBRNParamValue>> KeepParamValues(TBRNParamValues& params) {
  std::vector<std::unique_ptr<TBRNParamValue>> kept;
  kept.reserve(static_cast<std::size_t>(params.GetCount()));
  for (int32_t i = 0; i < params.GetCount(); ++i) {
    kept.push_back(std::make_unique<TBRNParamValue>());
    if (TBRNValue* item = params.GetItem(i)) KeepParamValue(*kept.back(), *item);
  }
  return kept;
}

// params' items become kept's values, which then stand for the parameters
// (params refers to them, owning none).
inline void StandInParamValues(TBRNParamValues& params,
                               const std::vector<std::unique_ptr<TBRNParamValue>>& kept) {
  params.Clear();
  for (const std::unique_ptr<TBRNParamValue>& value : kept) params.Add(value.get());
}

// After the prepare made params again: each takes its kept value, by
// position, and the copies go.
inline void GiveBackParamValues(TBRNParamValues& params,
                                std::vector<std::unique_ptr<TBRNParamValue>>& kept) {
  const int32_t count = std::min(params.GetCount(), static_cast<int32_t>(kept.size()));
  for (int32_t i = 0; i < count; ++i)
    if (TBRNValue* item = params.GetItem(i)) KeepParamValue(*item, *kept[static_cast<std::size_t>(i)]);
  kept.clear();
}

}  // namespace brn
