#pragma once
// Semantic versions (semver.org 2.0.0): reading them strictly and ordering them by precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::text {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"; empty: a release
  std::vector<std::string> build;        // the dot-separated identifiers after "+"; no part in the precedence

  // Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no "v" prefix, no blanks, no leading zeros in numbers or in
  // numeric pre-release identifiers, no empty identifiers, numbers that fit 64 bits. Nullopt otherwise.
  static std::optional<SemVer> parse(std::string_view text);
  // "major.minor.patch", then "-" and the pre-release identifiers and "+" and the build identifiers when present.
  std::string to_string() const;
  // The same five parts (build included; compare_precedence ignores it).
  bool operator==(const SemVer&) const = default;
};

// Precedence: major, minor and patch numerically; a pre-release before its release; pre-release identifiers
// one by one (numeric ones numerically and before alphanumeric ones, which compare in ASCII order; a shorter
// list first when all before are equal). The build is ignored, so two versions differing only in it are equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace core::text
