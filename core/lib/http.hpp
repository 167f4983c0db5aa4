// One HTTP request over libcurl, for the outside services (relay, usage
// data). Certificate chain and host-name checks are always on, redirects are
// never followed (a 3xx is an answer like any other), no proxy is taken from
// the environment, gzip answers are unpacked.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/io_error.hpp"

namespace brisvane {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST
  // The whole request; zero: none (the agent's read and write limits still
  // apply).
  std::chrono::milliseconds timeout{0};
  // Plain http is refused unless this is set (the callers allow it only for
  // loopback addresses).
  bool allow_plain_http = false;
  // Trusted certificates (PEM); none: the system's store.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves nothing for this long fails (read and write
  // time-out).
  std::chrono::milliseconds stall_timeout{60000};
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
  std::string body;

  // The value of the first header named `name` (lower case).
  std::optional<std::string> header(std::string_view name) const;
};

// An error means no HTTP answer at all (name, connection, TLS, time-out);
// its text names the failure and never carries the request's headers or
// body.
Result<HttpResponse> http_request(const HttpRequest& request);

}  // namespace brisvane
