// Reading a local session's log back in tests.
#pragma once

#include <vector>

#include "foundation/locks/log_manager.h"
#include "sessions/local/local_log_manager.h"
#include "sessions/local/local_session_manager.h"

namespace brn::testing {

// Every event of the session's log, oldest first.
inline std::vector<TBRNLogEvent> ReadLog(TBRNLocalSessionManager& session) {
  std::vector<TBRNLogEvent> events;
  session.LogManager->BeginRead();
  TBRNLogEvent event;
  for (bool more = session.LogManager->ReadFirstEvent(event); more;
       more = session.LogManager->ReadNextEvent(event))
    events.push_back(event);
  session.LogManager->EndRead();
  return events;
}

}  // namespace brn::testing
