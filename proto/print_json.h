#pragma once

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/status.h>

namespace kestrune {

// The one way messages are printed as JSON for the web user interface:
// compact, every field without presence printed even at its default (an
// empty list as [], a zero as 0), enumerators by name, lowerCamelCase member
// names, 64-bit integers as quoted decimal strings. Message-typed fields that
// are not set stay absent.
//
// On success `*output` holds exactly the JSON text of `message`; on failure it
// is left empty and the printer's error is returned.
//
// Threading: stateless; callable from any thread for messages that no other
// thread modifies meanwhile.
google::protobuf::util::Status PrintJson(const google::protobuf::Message& message,
                                         std::string* output);

}  // namespace kestrune
