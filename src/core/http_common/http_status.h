#pragma once
// Status lines and error pages of the HTTP answers (HTTP/1.x and HTTP/2).
#include <cstdint>
#include <string_view>

// The status line text after "HTTP/1.1 ", for example "404 Not Found"; a
// code without a text of its own reads "500 Internal Server Error".
std::string_view HttpStatusText(uint16_t status);

// The HTML body of an error answer; empty for codes without a page (302,
// 304 and 400 among them). 200 carries the "Not found" page: an origin or
// cache failure after the request was accepted is answered so.
std::string_view HttpErrorPage(uint16_t status);
