/*
 * Connects a dataset to its data links: a data source adds itself to the dataset's source list,
 * and each link adds itself to its source's link list. Data events fan out from the source to
 * every link, which turns them into activity, record and browse-mode calls.
 */
#include "platform/datasets/data_source.h"

#include <algorithm>

namespace brn {

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  SetDataSet(nullptr);
  // Loops over a copy, because SetDataSource(nullptr) erases each link from links_ during the
  // loop.
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->SetDataSource(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet_ != nullptr) std::erase(dataSet_->dataSources_, this);
  dataSet_ = dataSet;
  if (dataSet_ != nullptr) dataSet_->dataSources_.push_back(this);
  // deUpdateState makes each link recheck whether the new dataset is active.
  dataEvent(deUpdateState, nullptr);
}

void TDataSource::dataEvent(TDataEvent event, TField* field) {
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->dataEvent(event, field);
}

TDataLink::~TDataLink() {
  if (source_ != nullptr) std::erase(source_->links_, this);
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == source_) return;
  if (source_ != nullptr) std::erase(source_->links_, this);
  source_ = source;
  if (source_ != nullptr) source_->links_.push_back(this);
  // Sets the flag silently: ActiveChanged is not called here.
  active_ = GetDataSet() != nullptr && GetDataSet()->GetActive();
}

void TDataLink::dataEvent(TDataEvent event, TField* field) {
  const bool active = GetDataSet() != nullptr && GetDataSet()->GetActive();
  // A change of activity is reported alone; the event that revealed it is dropped.
  if (active != active_) {
    active_ = active;
    ActiveChanged();
    return;
  }
  if (!active_) return;
  switch (event) {
    case deFieldChange:
      RecordChanged(field);
      break;
    case deRecordChange:
    case deDataSetChange:
      RecordChanged(nullptr);
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    default:
      break;
  }
}

}  // namespace brn
