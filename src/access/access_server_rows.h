#pragma once
class BaseHTTPLiveManager;
class ServerStartTable;

// The access-control objects of the start table: the geo lookup (object
// row 1) with its update thread, the IP ranges (row 5), the pay-per-view
// state (row 6), the hotlink protection (row 7, the server's access control
// that the session registry asks) and the URL mapper (row 11), which the
// program installs for the HTTP workers. icecast: the Icecast streams served over HTTP (null:
// none).
void AddAccessServerRows(ServerStartTable& table, const BaseHTTPLiveManager* icecast = nullptr);
