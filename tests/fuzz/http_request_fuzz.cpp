// Raw bytes of a connection through HttpRequestReader, cut into pieces at
// fuzzer-chosen points, each piece capped at what the reader asks for (as
// the server reads). The first byte picks small or default limits and how
// many of the next bytes are piece sizes; the rest is the request.
// Invariants: no crash or sanitizer report; a failure carries one of the
// reader's four statuses; the outcome does not depend on where the bytes
// were cut (the same bytes in one piece give the same state, status, head
// and request text); the request text is a prefix of the bytes sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Bridge/browser/http-server/http_request_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using kestrune::service::HttpRequestReader;
using kestrune::service::HttpServerLimits;

// Feeds `bytes` in pieces of the given sizes (cycled), never more than the
// reader wants, until it decides or the bytes run out.
void Feed(HttpRequestReader& reader, std::string_view bytes, const std::vector<std::size_t>& sizes) {
  std::size_t next = 0;
  while (!bytes.empty() && reader.state() == HttpRequestReader::State::kReading) {
    const std::size_t wanted = reader.WantedBytes();
    KESTRUNE_FUZZ_CHECK(wanted > 0);
    const std::size_t size = std::min({sizes[next % sizes.size()], wanted, bytes.size()});
    ++next;
    reader.Append(bytes.substr(0, size));
    if (reader.ContinueDue()) reader.MarkContinueSent();
    bytes.remove_prefix(size);
  }
}

bool SameHead(const HttpRequestReader::Head& a, const HttpRequestReader::Head& b) {
  return a.method == b.method && a.target == b.target && a.version == b.version && a.hosts == b.hosts &&
         a.origins == b.origins && a.sec_fetch_sites == b.sec_fetch_sites &&
         a.sec_fetch_modes == b.sec_fetch_modes &&
         a.content_length == b.content_length && a.expect_continue == b.expect_continue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  HttpServerLimits limits;
  if (control & 0x80) {
    limits.max_header_bytes = 64;
    limits.max_body_bytes = 16;
  }
  const std::size_t cut_count = std::min<std::size_t>(control & 0x07, size - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < cut_count; ++i) sizes.push_back(std::size_t{data[1 + i]} + 1);
  if (sizes.empty()) sizes.push_back(1);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + cut_count, size - 1 - cut_count);

  HttpRequestReader cut(limits);
  Feed(cut, bytes, sizes);
  HttpRequestReader whole(limits);
  Feed(whole, bytes, {bytes.size() + 1});

  KESTRUNE_FUZZ_CHECK(cut.state() == whole.state());
  KESTRUNE_FUZZ_CHECK(cut.failure_status() == whole.failure_status());
  KESTRUNE_FUZZ_CHECK(cut.head_complete() == whole.head_complete());
  if (cut.state() == HttpRequestReader::State::kFailed) {
    const int status = cut.failure_status();
    KESTRUNE_FUZZ_CHECK(status == 400 || status == 411 || status == 413 || status == 431);
  }
  if (cut.head_complete()) {
    KESTRUNE_FUZZ_CHECK(SameHead(cut.head(), whole.head()));
    KESTRUNE_FUZZ_CHECK(cut.head().content_length <= limits.max_body_bytes ||
                        cut.state() == HttpRequestReader::State::kFailed);
  }
  if (cut.state() == HttpRequestReader::State::kComplete) {
    const std::string text = cut.RequestText();
    KESTRUNE_FUZZ_CHECK(text == whole.RequestText());
    // The header block and the body up to its first NUL: a prefix of what
    // was sent.
    KESTRUNE_FUZZ_CHECK(bytes.substr(0, text.size()) == text);
  }
  return 0;
}
