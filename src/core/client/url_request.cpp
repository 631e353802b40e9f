#include "core/client/url_request.h"

#include <utility>

#include "core/http_common/http_message.h"

UrlRequest::UrlRequest(int32_t method, std::string url)
    : method(method), url(std::move(url)), is_https(IsHttpsUrl(this->url)) {}
