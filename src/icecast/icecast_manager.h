#pragma once
// The Icecast listen interfaces of the panel's "IcecastSettings" section.
// No Icecast listener binds them yet: the list is kept, reported in the
// sync request and written back to the rules file so the panel does not
// resend it at every sync, and a listener added later polls it here.
#include "core/live/server_interfaces_manager.h"

class IcecastManager {
 public:
  static ServerInterfacesManager& Instance();
};
