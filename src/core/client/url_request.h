#pragma once
// Outgoing HTTP requests made on behalf of any part of the server: the
// request record, the callbacks of whoever issued it, and the interface of
// the worker that runs requests (the requests processor). The issuer hands
// a UrlRequest and itself to IUrlRequestHandler::SendHttpRequest; the
// request runs as a RequestorSession on the processor's thread, and exactly
// one of the two callbacks follows there.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/s3_credentials.h"

class HttpResponseParser;
class PeerSocket;

enum UrlRequestMethod : int32_t {
  kUrlRequestGet = 1,
  kUrlRequestHead = 2,
  kUrlRequestPost = 3,  // any other value is sent as GET
};


struct UrlRequest {
  UrlRequest(int32_t method, std::string url);

  int32_t method;
  std::string url;
  bool is_https;          // url starts with "https://" (any case)
  uint64_t range_from = 0;
  uint64_t range_to = 0;  // exclusive; 0 with range_from > 0: to the end
  // The issuer's memory for the response body; without it the session
  // allocates its own.
  uint8_t* buffer = nullptr;
  uint64_t buffer_size = 0;
  std::string body;
  std::string content_type;
  std::string authorization;  // sent unless the request is signed for S3
  std::string access_token;   // "x-access-token"
  S3Credentials storage_credentials;
  uint64_t request_id = 0;    // handed back with the result
  // Sends "Connection: keep-alive" and hands the connection back with the
  // result, for a later request to the same host.
  bool keep_alive = false;
  bool log_body = true;       // the verbose request log shows the body
  // The issuer reports this request's failure itself (and only once for
  // a run of retries): the connect and status failure lines are verbose.
  bool quiet_failures = false;
  // Shown instead of url in every log line of the request (an issuer whose
  // URLs carry credentials masks them here); empty: url itself.
  std::string log_url;
  // An earlier kept connection to send this request on.
  std::shared_ptr<PeerSocket> connection;
};

class IUrlRequestor {
 public:
  // A 200 or 206 response. The parser gives status, headers and body (in
  // the request's buffer or the session's) and is valid only during the
  // call; connection is set when the request asked to keep it.
  virtual void OnRequestProcessed(int32_t method, const std::string& url, uint64_t range_from, uint64_t range_to,
                                  HttpResponseParser& response, uint64_t request_id,
                                  std::shared_ptr<PeerSocket> connection) = 0;
  // Anything else; response is null when none was received.
  virtual void OnRequestFailed(int32_t method, const std::string& url, HttpResponseParser* response,
                               uint64_t request_id, std::shared_ptr<PeerSocket> connection) = 0;
  // Said just before OnRequestFailed: why, in words for a log line ("cannot
  // connect to 'host:port': Connection refused", "status 403", ...), for
  // issuers that log their failures themselves (quiet_failures).
  virtual void OnRequestFailureReason(uint64_t /*request_id*/, const std::string& /*reason*/) {}

 protected:
  virtual ~IUrlRequestor() = default;
};

class IUrlRequestHandler {
 public:
  // Builds the request from the arguments (range as in UrlRequest; a
  // buffer capacity of 0: the session's own buffer) and sends it. False
  // when this worker runs no requests, the url is empty or the requestor
  // is null.
  virtual bool RequestExternalResource(int32_t method, const std::string& url, bool is_https, IUrlRequestor* requestor,
                                       uint64_t range_from, uint64_t range_to, uint8_t* buffer,
                                       uint32_t buffer_capacity, const S3Credentials& credentials,
                                       const std::string& body, uint64_t request_id) = 0;
  // Queues the request for the processor's next loop pass; same refusals.
  virtual bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor* requestor) = 0;

 protected:
  virtual ~IUrlRequestHandler() = default;
};
