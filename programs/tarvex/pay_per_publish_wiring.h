#pragma once
// The pay-per-publish thread row ("payperpublish", row 29): after the
// pay-per-view handler, before the RTMP listener whose publishers it
// decides. It waits for requests instead of polling the exit flag, so the
// server interrupts it on stop.
class ServerStartTable;

void AddPayPerPublishWiringRows(ServerStartTable& table);
