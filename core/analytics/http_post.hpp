// One HTTP POST of a JSON body over libcurl, for the usage data: no proxy
// (whatever the environment says), no redirects, certificate and host-name
// checks always on, one overall time limit.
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

struct HttpPostRequest {
  std::string url;                                           // http:// or https:// only
  std::string body;                                          // sent as application/json
  std::vector<std::pair<std::string, std::string>> headers;  // added to Content-Type
  std::chrono::milliseconds timeout{15000};                  // the whole request, connect included
  std::optional<std::filesystem::path> ca_file;  // trust only this CA (tests); else the system's
  std::size_t max_body = 64 * 1024;              // answer bytes kept; the rest is read and dropped
};

struct HttpAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, values trimmed
  std::string body;

  // The first header of that name (compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Sends the request; any transport failure (no connection, TLS, the time
// limit) is an error, every HTTP status an answer.
Result<HttpAnswer> http_post_json(const HttpPostRequest& request);

}  // namespace brisvane
