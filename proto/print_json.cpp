#include "proto/print_json.h"

#include <google/protobuf/util/json_util.h>

namespace kestrune {

google::protobuf::util::Status PrintJson(const google::protobuf::Message& message,
                                         std::string* output) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;

  // The printer appends; start from nothing so a reused buffer or a failed
  // print never leaves stale or partial text behind.
  output->clear();
  google::protobuf::util::Status status =
      google::protobuf::util::MessageToJsonString(message, output, options);
  if (!status.ok()) {
    output->clear();
  }
  return status;
}

}  // namespace kestrune
