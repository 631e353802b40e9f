#pragma once
class ServerStartTable;

// The Icecast server thread "icecast", which accepts Icecast sources on
// the interfaces of "IcecastSettings".
void AddIcecastServerRows(ServerStartTable& table);
