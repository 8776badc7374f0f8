// Writes the arguments it was started with, as a JSON array, to the file named by $CORV_ARGV_PROBE_OUT.
#include <cstdlib>
#include <string>

#include "core/fs/fs.hpp"
#include "core/json/json.hpp"

int main(int argc, char** argv) {
  const char* out = std::getenv("CORV_ARGV_PROBE_OUT");
  if (out == nullptr) return 2;
  core::json::Json args = core::json::Json::array();
  for (int i = 0; i < argc; ++i) args.push_back(std::string(argv[i]));
  return core::fs::atomic_replace(out, args.dump()) ? 0 : 1;
}
