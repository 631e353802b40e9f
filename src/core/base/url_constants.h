#pragma once
// Fixed texts used to build, recognise and rewrite URLs, query strings and
// request headers. Players, origins and the panel see them in URLs, so every
// byte counts. Compile-time constants: no initialisation order, no locks.

// Route origins.
inline constexpr char kOriginFilePrefix[] = "file://";
inline constexpr char kOriginHttpStoragePrefix[] = "file_http://";
inline constexpr char kOriginHttpsStoragePrefix[] = "file_https://";
inline constexpr char kHttpScheme[] = "http://";
inline constexpr char kHttpsScheme[] = "https://";

// Session and signature query parts. The session-id placeholder stands in
// shared cached DVR manifests until a session puts in its own query.
inline constexpr char kSessionIdPlaceholder[] = "?tarvexsessionid=0";
inline constexpr char kSessionIdParam[] = "tarvexsessionid=";
inline constexpr char kSignatureParam[] = "qorAuthSign=";
inline constexpr char kAbsoluteUrlMarker[] = "tarvex-absolute-url-";

// Placeholders inside generated text.
inline constexpr char kDashLocationPlaceholder[] = "<%Location%>";
inline constexpr char kStreamNamePlaceholder[] = "{STREAM}";

// Request parsing and rewriting.
inline constexpr char kByteRangePrefix[] = "bytes=";
inline constexpr char kParentDirSegment[] = "/../";
inline constexpr char kDataUriPrefix[] = "data:text/plain;";
inline constexpr char kFairPlayKeyScheme[] = "skd://";
// Lowercase hex SHA-256 of an empty body (S3 request signing).
inline constexpr char kEmptyPayloadSha256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The country of a viewer the geo lookup does not place.
inline constexpr char kUnknownCountryCode[] = "--";
