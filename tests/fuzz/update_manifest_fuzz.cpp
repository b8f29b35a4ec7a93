// The update feed's "manifest.pb" as the service reads it: the binary wire
// format into a Manifest, then printed with the service's JSON printer.
// Invariants: no crash, no sanitizer report, no exception; every manifest
// that parses prints, as JSON that jsoncpp reads back as an object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "proto/print_json.h"
#include "tests/fuzz/fuzz_support.h"
#include "update_manifest.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrune::update::Manifest manifest;
  if (!manifest.ParseFromString(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  std::string json;
  KESTRUNE_FUZZ_CHECK(kestrune::PrintJson(manifest, &json).ok());

  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  KESTRUNE_FUZZ_CHECK(reader->parse(json.data(), json.data() + json.size(), &root, &errors));
  KESTRUNE_FUZZ_CHECK(root.isObject());
  return 0;
}
