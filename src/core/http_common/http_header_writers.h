#pragma once
// Writers of response header lines into a header block the caller keeps
// (each session reuses one reserved string, so a warm session renders its
// answers without allocating). Every line ends with CR LF.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// name, value, CR LF.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value);
void AppendHeaderLine(std::string& out, std::string_view name, uint64_t value);
// "HTTP/1.1 " and the status text of the code.
void AppendStatusLine(std::string& out, uint16_t status);
// "Date: " with the HTTP date of now (0 = the current time). The text is
// made once per second and thread.
void AppendDateLine(std::string& out, time_t now = 0);
// "Server: " with the Server value.
void AppendServerLine(std::string& out);

// The CORS lines for a request whose Origin value is origin (null or empty
// when it sent none), each only when its value is not empty:
// Access-Control-Allow-Origin (the configured value, or with a list of
// origins the entry equal to origin, else the first), "Vary: Origin" when
// it came from a list, Access-Control-Allow-Credentials,
// Access-Control-Allow-Headers, Access-Control-Expose-Headers.
void WriteCorsHeaders(std::string& out, const char* origin, size_t origin_length);

// "Connection: Keep-Alive" or "Connection: close".
void WriteConnectionHeader(std::string& out, bool keep_alive);
