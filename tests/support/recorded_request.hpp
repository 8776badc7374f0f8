#pragma once
// A request as a loopback fake received it, for tests to look at afterwards.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
      if (key == wanted) return value;
    }
    return std::nullopt;
  }

  static RecordedRequest of(const httplib::Request& req) {
    RecordedRequest request;
    request.method = req.method;
    request.path = req.path;
    const auto mark = req.target.find('?');
    if (mark != std::string::npos) request.query = req.target.substr(mark + 1);
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(lower(name), value);
    request.body = req.body;
    return request;
  }

  static std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  }
};

}  // namespace testsupport
