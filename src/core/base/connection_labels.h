#pragma once
// The role names that connections show in log lines ("s=%d" messages name
// the socket by them). Each PeerSocket gets one from its creator.
inline constexpr char kClientSocketLabel[] = "client";
inline constexpr char kOriginSocketLabel[] = "origin";
inline constexpr char kRequestorSocketLabel[] = "peer";
inline constexpr char kHttp2SocketLabel[] = "h2";
inline constexpr char kWebsocketLiveSocketLabel[] = "ws_client";
inline constexpr char kHlsPullSocketLabel[] = "hlscam";
inline constexpr char kTsHttpPullSocketLabel[] = "mpeg2tscam";
