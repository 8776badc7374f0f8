// The store file reader: any text is either refused with a message or read into a document that the writer
// gives back unchanged.

#include "src/store/store_data.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace fuzz {

void fuzz_one(std::string_view input) {
  auto data = app::store::read_store_document(input, "1735689600");
  if (!data) {
    if (data.error().message.empty()) broken("a refusal without a message");
    return;
  }
  auto written = app::store::write_store_document(*data);
  if (!written) return;  // a value the writer refuses is reported, not written
  auto again = app::store::read_store_document(*written, "1735689600");
  if (!again) broken("the writer's output is refused by the reader");
  if (!(*again == *data)) broken("the writer's output reads back to another document");
  auto rewritten = app::store::write_store_document(*again);
  if (!rewritten || *rewritten != *written) broken("writing is not stable");
}

}  // namespace fuzz
