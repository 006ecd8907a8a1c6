// How requests come off the wire and replies go onto it, apart from any socket: the request
// parser with the service's limits, what a request that breaks a rule is answered with, our
// request record made from a parsed message, and the head of a reply. The service drives
// these over its connections; the same pieces can be driven from bytes in memory.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>

#include "platform/http_message.h"
#include "platform/http_service.h"

namespace tovrik {

using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The size the read buffer of a connection may grow to: the header limit and some room, so
// that going over the limit is seen as such rather than as a full buffer.
size_t requestBufferBytes(const HttpLimits& limits);

// Puts the header and body limits on a fresh parser.
void limitRequest(HttpRequestParser& parser, const HttpLimits& limits);

// Does the client wait for "100 Continue" before it sends the body it announced?
bool expectsContinue(const HttpRequestParser& parser);

// The status that answers a request that could not be read whole: 413 for a body over the
// limit, 414 for a request line over it, 431 for header fields over it, 400 for a request
// that is not HTTP. 0: nothing to answer (the client went away or ran out of time).
int refusalStatus(const boost::beast::error_code& ec, const HttpRequestParser& parser);

// Fills `req` from the message the parser has read whole (method, target, headers, body;
// the path decoded); the client's address is left to the caller. False, and `req` only in
// part, when the target is not a path (absolute or authority form, "*"): that is a 400.
bool requestFromParser(HttpRequestParser& parser, HttpRequest& req);

// Replies to these statuses carry no body, and no Content-Length.
bool replyHasBody(int status);

// The status line and header fields of `res`, ended by the blank line. Content-Length is
// the length of the body or of the streamed body; "Connection: close" unless `keepAlive`.
// Length, connection and transfer-encoding fields the handler set are left out.
std::string replyHead(const HttpResponse& res, bool keepAlive);

}  // namespace tovrik
