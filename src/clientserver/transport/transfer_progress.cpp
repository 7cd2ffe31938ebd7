/*
 * Binds the generic progress bracket to a transport: the outermost BeginProgress asks the subclass
 * whether anyone listens, an unlistened bracket reads 0 ticks so no timed report falls due, and
 * each report goes to the transport's send or receive callback.
 */
#include "clientserver/transport/transfer_progress.h"

#include "clientserver/transport/comms_manager.h"
#include "foundation/text/environment.h"

namespace brn {

TBRNCommsProgress::TBRNCommsProgress(TBRNCommsManager& transport)
    : TBRNProgress(std::make_unique<TBRNCommsProgressInfo>()), transport_(&transport) {}

void TBRNCommsProgress::BeginProgress() {
  // Only the outermost bracket (Level 0) decides; nested brackets keep its choice until the next
  // outermost one begins.
  if (Level == 0) timed_ = Listened();
  TBRNProgress::BeginProgress();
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
