// The route handlers' text routines on outside text. The input is a name
// (up to the first NUL) and a text (the rest; the whole input without a
// NUL). Invariants: no crash or sanitizer report; EscapeJsonString's output
// is a valid JSON string body that jsoncpp reads back as the input;
// extracted fields and request bodies are pieces of their text; decoding
// never grows a text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <json/reader.h>
#include <json/value.h>

#include "Bridge/browser/http-server/http_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace http = kestrune::service;

// The JSON string `"<escaped>"` read back by jsoncpp.
void CheckEscapeRoundTrip(std::string_view text) {
  const std::string escaped = http::EscapeJsonString(text);
  KESTRUNE_FUZZ_CHECK(http::IsJsonStringBody(escaped));
  const std::string document = "[\"" + escaped + "\"]";
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  KESTRUNE_FUZZ_CHECK(reader->parse(document.data(), document.data() + document.size(), &root, &errors));
  KESTRUNE_FUZZ_CHECK(root.isArray() && root.size() == 1 && root[0].isString());
  KESTRUNE_FUZZ_CHECK(root[0].asString() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  CheckEscapeRoundTrip(text);
  (void)http::IsJsonStringBody(text);

  const std::string field = http::ExtractJsonField(text, name);
  KESTRUNE_FUZZ_CHECK(text.find(field) != std::string_view::npos);

  const std::string body = http::GetRequestBody(text);
  KESTRUNE_FUZZ_CHECK(body.size() <= text.size());
  KESTRUNE_FUZZ_CHECK(text.substr(text.size() - body.size()) == body);

  KESTRUNE_FUZZ_CHECK(http::GetQueryParam(text, name).size() <= text.size());
  KESTRUNE_FUZZ_CHECK(http::UrlDecodeComponent(text).size() <= text.size());
  KESTRUNE_FUZZ_CHECK(http::UrlDecode(text).size() <= text.size());
  return 0;
}
