#include "clientserver/server/kept_reply.h"

#include <algorithm>

#include "clientserver/server/connection_thread.h"
#include "clientserver/server/server_session.h"
#include "clientserver/transport/comms_request.h"
#include "foundation/core/byte_order.h"
#include "foundation/text/exception.h"

namespace brn {

void TBRNServerThread::captureRequest(const TBRNCommsMemoryStream& message) {
  uint8_t code[sizeof(int32_t)];
  StoreLittleEndian<int32_t>(code, message.Code);
  const uint8_t* payload = message.GetMemory() + kBRNCommsHeaderSize;
  const int64_t size = std::max<int64_t>(0, message.GetSize() - kBRNCommsHeaderSize);
  requestBytes_.assign(code, code + sizeof(code));
  requestBytes_.insert(requestBytes_.end(), payload, payload + size);
}

bool TBRNServerThread::replayKeptReply(TBRNServerRequest& request,
                                       TBRNServerSessionManager& session) {
  TBRNServerRequestState& kept = session.RequestState;
  if (kept.LastRequest.empty() || kept.LastRequest != requestBytes_) return false;
  if (kept.LastReplyTooLarge) {
    SendErrorReply(request, EBRNException(kBRNKeptReplyTooLargeCode, kBRNKeptReplyTooLargeMessage));
    return true;
  }
  TBRNCommsRequest& comms = request.GetComms();
  transport_->BeginRequest(comms, kept.LastReplyCode);
  TBRNCommsMemoryStream& out = transport_->RequestStream(comms);
  if (!kept.LastReply.empty()) out.Write(kept.LastReply.data(), int32_t(kept.LastReply.size()));
  request.replyBegun_ = true;
  return true;
}

void TBRNServerThread::keepReply(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  TBRNServerRequestState& kept = session.RequestState;
  kept.ForgetLastRequest();
  if (!request.GetReplyBegun()) request.BeginReply();
  const TBRNCommsMemoryStream& out = request.GetComms().Outgoing;
  const int64_t size = out.GetSize() - kBRNCommsHeaderSize;
  kept.LastRequest.swap(requestBytes_);
  kept.LastReplyCode = out.Code;
  if (size > kBRNMaxKeptReplySize) {
    kept.LastReplyTooLarge = true;
    return;
  }
  if (size > 0)
    kept.LastReply.assign(out.GetMemory() + kBRNCommsHeaderSize,
                          out.GetMemory() + kBRNCommsHeaderSize + size);
}

}  // namespace brn
