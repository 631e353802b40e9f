#pragma once
// "gupd": every 12 hours asks the control panel which GeoLite2 country
// database it offers and, when that differs from the installed one,
// downloads it (a ZIP archive), extracts, tests and installs it.
#include "core/server/server_thread.h"

class GeoManager;

class GeoDBUpdateThread : public ServerThread {
 public:
  static constexpr int64_t kCheckPeriodSeconds = 43200;

  GeoDBUpdateThread(Server* server, GeoManager& geo);

  int Run() override;

  // One check and, when the panel offers another version, one download and
  // installation. Every failure leaves the installed database in place.
  static void CheckForUpdate(GeoManager& geo);

 private:
  GeoManager& geo_;
};
