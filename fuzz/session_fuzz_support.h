// What the fuzzers of the engine's sessions share: the signature every file
// of a default engine carries and the administrator's login of a fresh
// configuration.
#pragma once

#include <string>

#include "foundation/core/digest.h"
#include "sessions/engine_settings.h"
#include "sessions/local/local_session_manager.h"

namespace brn::fuzz {

// The digest of the default signature, as the readers of backup and update
// files check it.
inline const TBRNDigest& DefaultSignatureDigest() {
  static const TBRNDigest signature = [] {
    TBRNDigest digest;
    digest.DigestString(kBRNDefaultSignature);
    return digest;
  }();
  return signature;
}

// Opens session as the administrator of a configuration just created.
inline void OpenAsAdministrator(TBRNLocalSessionManager& session, const std::string& computer,
                                const std::string& name) {
  session.OpenSession(computer, name, "");
  session.Login("Administrator", "GlenHarbor");
}

}  // namespace brn::fuzz
