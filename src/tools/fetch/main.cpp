// tovrik-fetch: one HTTP or HTTPS GET for the controller, in a process of its own. TLS brings
// a large library into memory; the controller runs day and night in a few MiB and asks the
// weather service once a minute at most, so that library lives only in this short-lived
// process and never in the controller.
//
// Standard input, four lines: base ("https://host[:port]"), path and query, connect time-out
// and read time-out in seconds. The request stays off the command line, where every user of
// the machine could read the access key it carries.
// Standard output: "status <code>" and a line feed, then the body as received; or
// "error request <what>" / "error read <what>" when no answer came. Exit status 0 whenever a
// line was written, 2 for unusable input.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

bool readSeconds(const std::string& text, int& out) {
  try {
    size_t used = 0;
    out = std::stoi(text, &used);
    return used == text.size() && out > 0 && out <= 600;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main() {
  std::string base, target, connectText, readText;
  if (!std::getline(std::cin, base) || !std::getline(std::cin, target) ||
      !std::getline(std::cin, connectText) || !std::getline(std::cin, readText)) {
    std::fprintf(stderr, "tovrik-fetch: expected four lines on standard input\n");
    return 2;
  }
  int connectSeconds = 0, readSecondsValue = 0;
  if (!readSeconds(connectText, connectSeconds) || !readSeconds(readText, readSecondsValue)) {
    std::fprintf(stderr, "tovrik-fetch: time-outs must be whole seconds from 1 to 600\n");
    return 2;
  }

  httplib::Client cli(base);
  if (!cli.is_valid()) {
    std::printf("error request invalid base %s\n", base.c_str());
    return 0;
  }
  cli.set_connection_timeout(std::chrono::seconds(connectSeconds));
  cli.set_write_timeout(std::chrono::seconds(connectSeconds));
  cli.set_read_timeout(std::chrono::seconds(readSecondsValue));
  httplib::Result res = cli.Get(target);
  if (!res) {
    // The body is read with the answer: a failure while reading it is the read error.
    const char* kind = res.error() == httplib::Error::Read ? "read" : "request";
    std::printf("error %s %s\n", kind, httplib::to_string(res.error()).c_str());
    return 0;
  }
  std::printf("status %d\n", res->status);
  std::fwrite(res->body.data(), 1, res->body.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
