#include "rtsp/rtsp_manager.h"

ServerInterfacesManager& RtspManager::Instance() {
  static ServerInterfacesManager manager("RtspSettings");
  return manager;
}
