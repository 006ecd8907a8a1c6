// One HTTP or HTTPS GET, done by the fetch program (tovrik-fetch) in a short-lived process
// of its own, so that the TLS library never loads into the long-running process. The
// request goes to the program on a pipe, never on its command line, since it may carry an
// access key.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace tovrik {

// The fetch program's file name.
inline constexpr const char* kWebGetProgramName = "tovrik-fetch";
// An answer body longer than this is refused (the request then fails).
inline constexpr size_t kWebGetMaxBody = 4u << 20;
// How long the fetch program may take beyond its own connect and read time-outs before it
// is ended: the library's time-outs bound each step, not a service that trickles.
inline constexpr std::chrono::seconds kWebGetGrace{5};

struct WebGetRequest {
  std::string base;    // "https://host[:port]" or "http://host[:port]"
  std::string target;  // path and query
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{15};
};

struct WebGetAnswer {
  enum class Failure {
    None,     // an answer came: `status` and `body` hold it
    Request,  // no answer: no connection, no program, a program that failed
    Read,     // the connection broke or went silent while the answer was read
    Stopped,  // a stop request ended the wait
  };
  Failure failure = Failure::None;
  std::string error;  // what failed, for the trace; empty with Failure::None
  int status = 0;
  std::string body;
};

// The fetch program beside the running program (a build tree), or in the libexec directory
// that belongs to the running program's bin directory (an installation); empty when
// neither exists.
std::string webGetProgram();
// The same for a program installed as `executable`.
std::string webGetProgramFor(const std::string& executable);

// Runs `program` for `request` and waits for its answer, or for `stop`, or for the request's
// time-outs and kWebGetGrace; the program is ended and reaped in every case.
WebGetAnswer webGet(const std::string& program, const WebGetRequest& request,
                    std::stop_token stop = {});

}  // namespace tovrik
