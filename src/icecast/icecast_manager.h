#pragma once
// The Icecast listen interfaces of the panel's "IcecastSettings" section:
// kept, reported in the sync request and written back to the rules file so
// the panel does not resend it at every sync; the "icecast" thread polls
// it here and binds what it lists.
#include "core/live/server_interfaces_manager.h"

class IcecastManager {
 public:
  static ServerInterfacesManager& Instance();
};
