/*
 * Builds the kinds of HTTP response and maps status codes to their reason phrases. Each factory
 * fills a fresh Response and sets just the parts its kind needs: a body string, a stream, or an
 * upgrade handler. The factories accept the status as given and do not check it.
 */
#include "http/response.hpp"

namespace kavro::http {

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// The body must already be serialized JSON; it is moved in without being parsed or checked.
Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// Sets no content type, as suits answers without a body such as 204 or 304.
Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::streaming(int status, std::string_view content_type, StreamBody body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", content_type);
  // The content goes into stream while body is left as constructed, so no length is known at this
  // point.
  r.stream = std::move(body);
  return r;
}

Response Response::websocket(UpgradeHandler handler) {
  Response r;
  // The status is fixed, since 101 is the code that announces a protocol switch.
  r.status = 101;
  r.upgrade = std::move(handler);
  return r;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes outside the table still get a phrase: 418 gives "Unknown".
    default: return "Unknown";
  }
}

}  // namespace kavro::http
