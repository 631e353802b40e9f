#pragma once
// The management API's thread row ("manage", row 42): after the DVR
// management threads it hands cleanup requests to, before the MPEG-TS SRT
// sender.
class ServerStartTable;

void AddManagementWiringRows(ServerStartTable& table);
