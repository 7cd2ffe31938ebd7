#include "clientserver/server/kept_reply.h"

#include <algorithm>
#include <utility>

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

int64_t CountRequest(TBRNServerRequestState& state, int64_t named, bool counted) {
  if (named <= 0) {
    if (counted) ++state.ServedRequests;
    return state.ServedRequests;
  }
  // The client's numbers from here on: whatever the server served on the
  // broken connection after this request, the client sends again (or
  // forgets) under new numbers, so what is kept above it is dropped.
  state.ServedRequests = counted ? named : named - 1;
  for (auto& kept : state.Kept)
    if (kept.Number > state.ServedRequests) kept.Clear();
  return state.ServedRequests;
}

bool TBRNServerThread::replayKeptReply(TBRNServerRequest& request,
                                       TBRNServerSessionManager& session, int64_t named) {
  TBRNServerRequestState& state = session.RequestState;
  const TBRNServerRequestState::TKeptExchange* kept = nullptr;
  if (named > 0) {
    // Numbered above the last served: never served, whatever its bytes,
    // and it runs.
    if (named > state.ServedRequests) return false;
    // Served before: answered from the kept reply when that is its reply,
    // else refused rather than run a second time.
    for (const auto& exchange : state.Kept)
      if (exchange.Number == named && !exchange.Request.empty()) kept = &exchange;
    if (kept == nullptr || kept->Request != requestBytes_) {
      SendErrorReply(request, EBRNException(kBRNKeptReplyTooLargeCode, kBRNReplyNotKeptMessage));
      CountRequest(state, named, true);
      return true;
    }
  } else {
    kept = &state.Kept[0];
    if (kept->Request.empty() || kept->Request != requestBytes_) return false;
  }
  if (kept->ReplyTooLarge) {
    SendErrorReply(request, EBRNException(kBRNKeptReplyTooLargeCode, kBRNKeptReplyTooLargeMessage));
  } else {
    TBRNCommsRequest& comms = request.GetComms();
    transport_->BeginRequest(comms, kept->ReplyCode);
    TBRNCommsMemoryStream& out = transport_->RequestStream(comms);
    if (!kept->Reply.empty()) out.Write(kept->Reply.data(), int32_t(kept->Reply.size()));
    request.replyBegun_ = true;
  }
  if (named > 0) CountRequest(state, named, true);
  return true;
}

void TBRNServerThread::keepReply(TBRNServerRequest& request, TBRNServerSessionManager& session,
                                 int64_t number) {
  auto& kept = session.RequestState.Kept;
  // The last one becomes the one before; the buffers go round.
  std::swap(kept[0], kept[1]);
  TBRNServerRequestState::TKeptExchange& last = kept[0];
  last.Clear();
  if (!request.GetReplyBegun()) request.BeginReply();
  const TBRNCommsMemoryStream& out = request.GetComms().Outgoing;
  const int64_t size = out.GetSize() - kBRNCommsHeaderSize;
  last.Request.swap(requestBytes_);
  last.ReplyCode = out.Code;
  last.Number = number;
  if (size > kBRNMaxKeptReplySize) {
    last.ReplyTooLarge = true;
    return;
  }
  if (size > 0)
    last.Reply.assign(out.GetMemory() + kBRNCommsHeaderSize,
                      out.GetMemory() + kBRNCommsHeaderSize + size);
}

}  // namespace brn
