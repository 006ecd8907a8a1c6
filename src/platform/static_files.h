// Files below one home directory served over HTTP: the name is resolved so that no request
// reaches outside home (no "..", no symlink leading out), the content type comes from the
// extension or the first bytes, Last-Modified with If-Modified-Since and If-Unmodified-Since,
// byte ranges, and a directory answers with its index.html or a listing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_mux.h"

namespace tovrik {

class StaticFiles {
 public:
  // `home` should be absolute; a relative one is taken against the working directory of
  // each request. It need not exist yet.
  explicit StaticFiles(std::string home);

  const std::string& home() const { return home_; }

  // Serves `name`, a "/"-separated path below home as decoded from the URL (a leading "/"
  // or none). Missing files and names that would leave home are answered 404.
  void serve(const HttpRequest& req, HttpResponse& res, const std::string& name) const;

  // A handler for the subtree pattern `prefix`: the rest of the request path names the file.
  HttpHandler under(std::string prefix) const;

 private:
  std::string home_;
};

// The content type registered for the extension of `name`, compared without regard to case;
// empty when the extension is unknown.
std::string contentTypeByExtension(std::string_view name);

// The content type that the first bytes of a file suggest (at most 512 are looked at):
// common markup, image, font, archive and media signatures, else plain text when no binary
// control bytes occur, else "application/octet-stream".
std::string sniffContentType(std::string_view head);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);
// The three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); nullopt for anything
// else.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

}  // namespace tovrik
