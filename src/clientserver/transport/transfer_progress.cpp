#include "clientserver/transport/transfer_progress.h"

#include "clientserver/transport/comms_manager.h"
#include "foundation/text/environment.h"

namespace brn {

TBRNCommsProgress::TBRNCommsProgress(TBRNCommsManager& transport)
    : TBRNProgress(std::make_unique<TBRNCommsProgressInfo>()), transport_(&transport) {}

void TBRNCommsProgress::BeginProgress() {
  if (Level == 0) timed_ = Listened();
  if (Level++ != 0) return;
  StartTicks = LastTicks = GetTicks();
  EndTicks = 0;
  GetInfo().Reset();
  DoProgress();
}

bool TBRNCommsProgress::UpdateProgress() {
  if (Level != 1) return true;
  CurrentTicks = GetTicks();
  if (GetElapsedTicks(LastTicks, CurrentTicks) < TimeInterval) return true;
  const bool continueWork = DoProgress();
  LastTicks = CurrentTicks;
  return continueWork;
}

void TBRNCommsProgress::EndProgress() {
  if (Level <= 0) return;
  if (Level-- != 1) return;
  EndTicks = GetTicks();
  GetInfo().Complete();
  DoProgress();
}

int32_t TBRNCommsProgress::GetTicks() {
  return timed_ ? transport_->GetEnvironment().GetTickCount() : 0;
}

int32_t TBRNCommsProgress::GetElapsedTicks(int32_t startTicks, int32_t stopTicks) {
  return transport_->GetEnvironment().GetElapsedTicks(startTicks, stopTicks);
}

bool TBRNCommsSendProgress::DoProgress() {
  GetTransport().DoSendProgress(GetInfo().Bytes, GetInfo().PercentDone);
  return true;
}

bool TBRNCommsSendProgress::Listened() const {
  return GetTransport().ListensToSendProgress();
}

bool TBRNCommsReceiveProgress::Listened() const {
  return GetTransport().ListensToReceiveProgress();
}

bool TBRNCommsReceiveProgress::DoProgress() {
  GetTransport().DoReceiveProgress(GetInfo().Bytes, GetInfo().PercentDone);
  return true;
}

}  // namespace brn
