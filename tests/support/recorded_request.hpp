#pragma once
// A request as a loopback fake received it, for tests to look at afterwards.

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>

#include <httplib.h>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;

  // The first header of that name, whatever its case; empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return {};
  }

  static RecordedRequest of(const httplib::Request& req) {
    RecordedRequest recorded{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) recorded.headers.emplace(name, value);
    return recorded;
  }
};

}  // namespace testsupport
