#pragma once
// The shared cache's rows of the start table: the cache itself (object row
// 10), published for every thread and destroyed once they are all joined,
// and its two periodic tasks on the utility thread (the short-lived check
// every 2 s, the expiry pass every 30 s and again at once while it has more
// to do).
class ServerStartTable;

void AddCacheServerRows(ServerStartTable& table);
