#pragma once
// Runs the walks below a folder one way for the life of a scope: in one call where the kernel has it, or folder by
// folder as on a kernel without it; the earlier way comes back when the scope ends.
//
//     for (const bool one_call : {true, false}) {
//       testsupport::OneCallWalks walks(one_call);
//       ...
//     }

#include "core/fs/beneath.hpp"

namespace testsupport {

class OneCallWalks {
 public:
  explicit OneCallWalks(bool on) : before_(core::fs::set_one_call_walks(on)) {}
  ~OneCallWalks() { core::fs::set_one_call_walks(before_); }
  OneCallWalks(const OneCallWalks&) = delete;
  OneCallWalks& operator=(const OneCallWalks&) = delete;

 private:
  bool before_;
};

}  // namespace testsupport
