#pragma once
// The RTSP listen interfaces of the panel's "RtspSettings" section.
#include "core/live/server_interfaces_manager.h"

class RtspManager {
 public:
  static ServerInterfacesManager& Instance();
};
