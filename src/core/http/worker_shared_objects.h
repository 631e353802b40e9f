#pragma once
// The server's shared objects that a worker hands to every session it
// makes. Apart from worker_thread.h so that a session's header needs only
// this and a forward declaration of its worker, not the worker itself.
class AdvertisingPlaylistCache;
class DataCache;
class IAdvertisingChunkMaker;
class IAdvertisingObserverRegistry;
class IAdvertisingVodPlaylists;
class IClientAuthManager;
class IHlsSessionChunklists;
class IUrlMapper;
class SessionManager;

// Any may be null while its subsystem is absent.
struct WorkerSharedObjects {
  IUrlMapper* url_mapper = nullptr;
  DataCache* data_cache = nullptr;
  SessionManager* session_manager = nullptr;
  AdvertisingPlaylistCache* ads_playlist_cache = nullptr;
  IClientAuthManager* client_auth_manager = nullptr;
  // Where the worker registers for advertisement content and rules.
  IAdvertisingObserverRegistry* ads_observers = nullptr;
  // Ad contents, ad playlists and the jobs that make ad chunks.
  IAdvertisingChunkMaker* ads_chunks = nullptr;
  // The per-viewer HLS chunk lists with their ad breaks.
  IHlsSessionChunklists* ads_chunklists = nullptr;
  // The breaks, ad playlists and rules of per-viewer VOD playlists.
  IAdvertisingVodPlaylists* ads_vod = nullptr;
};
