#include "core/http_common/http_status.h"

std::string_view HttpStatusText(uint16_t status) {
  switch (status) {
    case 200: return "200 OK";
    case 201: return "201 Created";
    case 206: return "206 Partial Content";
    case 301: return "301 Moved Permanently";
    case 302: return "302 Found";
    case 304: return "304 Not Modified";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 406: return "406 Not Acceptable";
    case 407: return "407 Proxy Authentication Required";
    case 408: return "408 Request Timeout";
    case 409: return "409 Conflict";
    case 410: return "410 Gone";
    case 411: return "411 Length Required";
    case 412: return "412 Precondition Failed";
    case 413: return "413 Payload Too Large";
    case 414: return "414 URI Too Long";
    case 415: return "415 Unsupported Media Type";
    case 416: return "416 Requested Range Not Satisfiable";
    case 417: return "417 Expectation Failed";
    case 428: return "428 Precondition Required";
    case 429: return "429 Too Many Requests";
    case 431: return "431 Request Header Fields Too Large";
    case 451: return "451 Unavailable For Legal Reasons";
    case 501: return "501 Not Implemented";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    default: return "500 Internal Server Error";
  }
}

std::string_view HttpErrorPage(uint16_t status) {
  switch (status) {
    case 200:
    case 404:
      return "<html><head><title>Not found</title></head><body>Not found</body></html>";
    case 403:
      return "<html><head><title>Forbidden</title></head><body>Forbidden</body></html>";
    case 406:
      return "<html><head><title>Content type not supported by client</title></head><body>Content type not "
             "supported by client</body></html>";
    case 416:
      return "<html><head><title>Requested Range Not Satisfiable</title></head><body>Requested Range Not "
             "Satisfiable</body></html>";
    case 500:
      return "<html><head><title>Internal Server Error</title></head><body>Internal Server Error</body></html>";
    case 501:
      return "<html><head><title>Not Implemented</title></head><body>Not Implemented</body></html>";
    case 503:
      return "<html><head><title>Service Unavailable</title></head><body>Service Unavailable</body></html>";
    default:
      return std::string_view();
  }
}
