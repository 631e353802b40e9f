#include "icecast/icecast_manager.h"

ServerInterfacesManager& IcecastManager::Instance() {
  static ServerInterfacesManager manager("IcecastSettings");
  return manager;
}
