// The keys of rows and their upkeep on row changes (the table's keys,
// table_keys.h), and the index members of the table manager as the index
// build (table_rebuild.h) changes them.
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/file_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/word_list.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_manager.h"

namespace brn {

// ---------------------------------------------------------------------------
// Keys and their upkeep on row changes: the table's keys

void TBRNTableManager::BuildIndexKey(const TBRNRowValues& Values, int32_t Index, bool WithRowID) {
  // Forwards to keys_ unchanged. Every key method from here to KeyExists does the same with its
  // own arguments, so a change to how keys are built or kept belongs in keys_, not in these
  // forwarders.
  keys_.BuildIndexKey(Values, Index, WithRowID);
}

bool TBRNTableManager::KeyHasNull(int32_t Index) {
  return keys_.KeyHasNull(Index);
}

bool TBRNTableManager::KeyAllNull(int32_t Index) {
  return keys_.KeyAllNull(Index);
}

bool TBRNTableManager::IndexKeyChanged(const TBRNRowValues& Values, int32_t Index) {
  return keys_.IndexKeyChanged(Values, Index);
}

bool TBRNTableManager::RowChanged(const TBRNRowValues& Values) {
  return keys_.RowChanged(Values);
}

std::vector<std::string> TBRNTableManager::TextIndexWords(const TBRNRowValues& Values,
                                                          int32_t Index) {
  return keys_.TextIndexWords(Values, Index);
}

void TBRNTableManager::InsertKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.InsertKey(Values, Row, Index);
}

void TBRNTableManager::InsertTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.InsertTextKeys(Values, Row, Index);
}

void TBRNTableManager::DeleteKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.DeleteKey(Values, Row, Index);
}

void TBRNTableManager::DeleteTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.DeleteTextKeys(Values, Row, Index);
}

void TBRNTableManager::UpdateKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.UpdateKey(Values, Row, Index);
}

void TBRNTableManager::UpdateTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.UpdateTextKeys(Values, Row, Index);
}

bool TBRNTableManager::HasRowKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  return keys_.HasRowKey(Values, Row, Index);
}

bool TBRNTableManager::HasRowTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  return keys_.HasRowTextKeys(Values, Row, Index);
}

bool TBRNTableManager::KeyExists(TBRNIndexLayoutKeyValues& Key, int32_t Index, int32_t ExceptRow) {
  return keys_.KeyExists(Key, Index, ExceptRow);
}

// ---------------------------------------------------------------------------
// The index members, for the index build (TBRNTableRebuildHost)

void TBRNTableManager::makeIndexMembers(int32_t i) {
  // Builds a fresh navigator and key object for index i from the layout now at place i. Callers
  // that swap or renumber layouts call this afterwards so the members match.
  const TBRNIndexKeyLayout& layout = layoutAt(i);
  auto navigator = std::make_unique<TBRNIndexNavigator>(indexFile.get(), i);
  std::unique_ptr<TBRNIndexLayoutKeyValues> key;
  // A text index gets contained key values and every other index gets plain key values. The choice
  // follows the layout, not the catalog's index.
  if (layout.IsTextIndex()) {
    key = std::make_unique<TBRNContainedIndexKeyValues>(layout);
  } else {
    key = std::make_unique<TBRNIndexKeyValues>(layout);
  }
  // i equal to the current size appends, and a smaller i replaces in place. A larger i makes at()
  // throw std::out_of_range before either vector changes.
  if (size_t(i) == indexNavigators.size()) {
    // Both vectors reserve before either push, so the pushes cannot reallocate. The unique_ptr
    // moves cannot throw, so a failure leaves both vectors their old length and never one entry
    // longer than the other.
    indexNavigators.reserve(indexNavigators.size() + 1);
    indexKeys.reserve(indexKeys.size() + 1);
    indexNavigators.push_back(std::move(navigator));
    indexKeys.push_back(std::move(key));
  } else {
    indexNavigators.at(size_t(i)) = std::move(navigator);
    indexKeys.at(size_t(i)) = std::move(key);
  }
}

void TBRNTableManager::retireLayout(std::unique_ptr<TBRNIndexKeyLayout> Layout) {
  retiredLayouts_.push_back(std::move(Layout));
}

bool TBRNTableManager::InFileTransaction() const {
  return inFileTransaction();
}

std::vector<const TBRNIndexKeyLayout*> TBRNTableManager::LayoutsInForce() const {
  std::vector<const TBRNIndexKeyLayout*> inForce;
  inForce.reserve(layouts.size());
  for (const auto& layout : layouts) inForce.push_back(layout.get());
  return inForce;
}

void TBRNTableManager::PutBackLayouts(const std::vector<const TBRNIndexKeyLayout*>& InForce) {
  const std::vector<const TBRNIndexKeyLayout*>& inForce = InForce;
  // Only the same layout pointers in the same order count as unchanged. Reordering alone still
  // rebuilds every navigator and key.
  bool same = inForce.size() == layouts.size();
  for (size_t i = 0; same && i < layouts.size(); ++i) same = layouts[i].get() == inForce[i];
  if (same) return;
  // The lookups and reservations come first, so that only the allocation
  // of the new navigators can fail after the swap. The reserve comes before
  // any pointer into the retired layouts is taken.
  retiredLayouts_.reserve(retiredLayouts_.size() + layouts.size());
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>*> sources;
  sources.reserve(inForce.size());
  // Each wanted layout is looked up among those in force and then among the retired ones. Any miss
  // throws before anything has moved, so the manager is left as it was.
  for (const TBRNIndexKeyLayout* wanted : inForce) {
    auto holds = [wanted](const std::unique_ptr<TBRNIndexKeyLayout>& layout) {
      return layout.get() == wanted;
    };
    auto found = std::find_if(layouts.begin(), layouts.end(), holds);
    if (found == layouts.end()) {
      found = std::find_if(retiredLayouts_.begin(), retiredLayouts_.end(), holds);
      if (found == retiredLayouts_.end()) {
        throw std::logic_error("a layout of the index file's copy is no longer kept");
      }
    }
    sources.push_back(&*found);
  }
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>> restored;
  restored.reserve(sources.size());
  indexNavigators.reserve(sources.size());
  indexKeys.reserve(sources.size());
  for (std::unique_ptr<TBRNIndexKeyLayout>* source : sources) {
    // Moving out leaves a null slot where each restored layout came from, whether in layouts or in
    // retiredLayouts_. The loops below rely on those nulls.
    restored.push_back(std::move(*source));
  }
  // Layouts in force now that the copy does not list stay alive: pages
  // still cached may name them.
  for (auto& layout : layouts) {
    // Null slots are layouts just moved into restored and are skipped. The rest fit in the room
    // reserved above, so these pushes do not reallocate.
    if (layout != nullptr) retiredLayouts_.push_back(std::move(layout));
  }
  // Drops the nulls the moves left in the retired list, so the list keeps only live layouts.
  std::erase(retiredLayouts_, nullptr);
  layouts = std::move(restored);
  // Navigators read their layout from the manager: they follow the swap.
  indexNavigators.clear();
  indexKeys.clear();
  // Rebuilds every navigator and key for the restored layouts, in their new order.
  for (size_t i = 0; i < layouts.size(); ++i) makeIndexMembers(int32_t(i));
}

void TBRNTableManager::AddIndexMembers(TBRNIndex* Index, int32_t i, bool Known) {
  // Reserves one retired slot so that ForgetIndexMembers, which is noexcept, can retire this
  // layout later without allocating. Known means the layout is already in layouts and none is
  // built.
  retiredLayouts_.reserve(retiredLayouts_.size() + 1);
  if (!Known) layouts.push_back(std::make_unique<TBRNIndexKeyLayout>(*Index));
  makeIndexMembers(i);
}

void TBRNTableManager::ForgetIndexMembers(int32_t i) noexcept {
  // Shrinking resize cannot throw, and it leaves vectors already at or under length i untouched.
  if (indexNavigators.size() > size_t(i)) indexNavigators.resize(size_t(i));
  if (indexKeys.size() > size_t(i)) indexKeys.resize(size_t(i));
  if (layouts.size() > size_t(i)) {
    // Pops the last layout, not the one at place i. It therefore undoes AddIndexMembers only when
    // i is the last index.
    std::unique_ptr<TBRNIndexKeyLayout> layout = std::move(layouts.back());
    layouts.pop_back();
    // The room AddIndexMembers reserved.
    retireLayout(std::move(layout));
  }
}

void TBRNTableManager::MakeIndexMembers(int32_t i) {
  makeIndexMembers(i);
}

void TBRNTableManager::RenewLayout(int32_t i, TBRNIndex* Index) {
  // The reserve and the new layout come before the range check and the swap. A failure in any of
  // them leaves the old layout in force, and a bad i frees the new one.
  retiredLayouts_.reserve(retiredLayouts_.size() + 1);
  auto layout = std::make_unique<TBRNIndexKeyLayout>(*Index);
  if (size_t(i) >= layouts.size()) raiseNoSuchIndex(i);
  std::swap(layouts[size_t(i)], layout);
  retireLayout(std::move(layout));
}

void TBRNTableManager::ReserveRetiredLayout() {
  retiredLayouts_.reserve(retiredLayouts_.size() + 1);
}

void TBRNTableManager::RemoveIndexMembers(int32_t i) {
  // The indexes after it move up one place: their navigators are made anew
  // for their new numbers.
  std::unique_ptr<TBRNIndexKeyLayout> layout = std::move(layouts[size_t(i)]);
  layouts.erase(layouts.begin() + i);
  std::vector<std::unique_ptr<TBRNIndexNavigator>> renumbered;
  try {
    renumbered.reserve(layouts.size() - size_t(i));
    for (size_t j = size_t(i); j < layouts.size(); ++j) {
      renumbered.push_back(std::make_unique<TBRNIndexNavigator>(indexFile.get(), int32_t(j)));
    }
  } catch (...) {
    // If building a navigator fails, the layout goes back to place i and the navigators and keys
    // are still untouched.
    layouts.insert(layouts.begin() + i, std::move(layout));
    throw;
  }
  retireLayout(std::move(layout));
  indexNavigators.resize(size_t(i));
  for (auto& navigator : renumbered) indexNavigators.push_back(std::move(navigator));
  // Keys are only erased, not rebuilt, as no number is passed when they are made.
  indexKeys.erase(indexKeys.begin() + i);
}

TBRNTableRebuild& TBRNTableManager::RebuildOf(TBRNTableManager& Other) {
  // Gives access to the rebuild_ member of Other, not of this manager.
  return Other.rebuild_;
}

}  // namespace brn
