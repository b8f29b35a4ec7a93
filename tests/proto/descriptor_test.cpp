// Checks the compiled schema against a table typed independently of the
// .proto files: every message, field, enum value and method, in declaration
// order, with nothing missing and nothing extra, plus the file headers.
//
// Descriptors are reached from the generated classes, never looked up by
// name in the generated pool: in a static library an unreferenced .pb.o is
// not linked, so a by-name lookup could miss a file that the service has.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hardware_service.pb.h"
#include "telemetry.pb.h"
#include "tests/proto/schema_table.h"
#include "update_manifest.pb.h"

namespace kestrune {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorProto;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using testing::JoinRow;
using testing::ReadSchemaTable;
using testing::SchemaRow;

// Each accessor uses one message type from a schema file only as a handle and returns the file
// that declares it.
const FileDescriptor* TelemetryFile() { return CpuTelemetry::descriptor()->file(); }
const FileDescriptor* ServiceFile() { return StreamTelemetryRequest::descriptor()->file(); }
const FileDescriptor* ManifestFile() { return update::Manifest::descriptor()->file(); }

// Rows are built file by file in this order, so each table has to list telemetry.proto first, then
// hardware_service.proto, then update_manifest.proto.
std::vector<const FileDescriptor*> SchemaFiles() {
  return {TelemetryFile(), ServiceFile(), ManifestFile()};
}

// Message, group and enum fields are named by their fully qualified type, and any other field by
// the library's scalar name, such as string or uint64.
std::string ScalarOrTypeName(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return field->message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return field->enum_type()->full_name();
    default:
      return field->type_name();
  }
}

// A map field is written without spaces, as map<string,string> for the string-to-string entries
// checked below, rather than by its entry message's name.
std::string TypeColumn(const FieldDescriptor* field) {
  if (field->is_map()) {
    const Descriptor* entry = field->message_type();
    return "map<" + ScalarOrTypeName(entry->map_key()) + "," +
           ScalarOrTypeName(entry->map_value()) + ">";
  }
  return ScalarOrTypeName(field);
}

// The map test comes first because a map field is also repeated in the descriptor and would
// otherwise read as repeated. Proto3 packs repeated scalars unless told otherwise, so a repeated
// number reads as repeated packed, while a repeated string or message reads as repeated.
std::string LabelColumn(const FieldDescriptor* field) {
  if (field->is_map()) return "map";
  if (field->is_repeated()) return field->is_packed() ? "repeated packed" : "repeated";
  return "singular";
}

// Each row has eight columns: file, message, 1-based position within the message, field number,
// name, type, label and JSON name, the same eight that fields.tsv must have. Only top-level
// messages are walked, so the fields of map entries never become rows of their own.
std::vector<SchemaRow> FieldRows() {
  std::vector<SchemaRow> rows;
  for (const FileDescriptor* file : SchemaFiles()) {
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* message = file->message_type(m);
      for (int f = 0; f < message->field_count(); ++f) {
        const FieldDescriptor* field = message->field(f);
        rows.push_back({file->name(), message->full_name(), std::to_string(f + 1),
                        std::to_string(field->number()), field->name(), TypeColumn(field),
                        LabelColumn(field), field->json_name()});
      }
    }
  }
  return rows;
}

// Enums are collected at file level and one level inside each top-level message, then turned into
// five-column rows: file, enum, 1-based position, value name and value number.
std::vector<SchemaRow> EnumRows() {
  std::vector<const google::protobuf::EnumDescriptor*> enums;
  for (const FileDescriptor* file : SchemaFiles()) {
    for (int e = 0; e < file->enum_type_count(); ++e) enums.push_back(file->enum_type(e));
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* message = file->message_type(m);
      for (int e = 0; e < message->enum_type_count(); ++e) enums.push_back(message->enum_type(e));
    }
  }
  std::vector<SchemaRow> rows;
  for (const auto* en : enums) {
    for (int v = 0; v < en->value_count(); ++v) {
      rows.push_back({en->file()->name(), en->full_name(), std::to_string(v + 1),
                      en->value(v)->name(), std::to_string(en->value(v)->number())});
    }
  }
  return rows;
}

// Each row has eight columns: file, service, 1-based position, method name, input and output type
// names, server streaming as true or false, and a path made of a slash, the full service name, a
// slash and the method name.
std::vector<SchemaRow> MethodRows() {
  std::vector<SchemaRow> rows;
  for (const FileDescriptor* file : SchemaFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int i = 0; i < service->method_count(); ++i) {
        const auto* method = service->method(i);
        rows.push_back({file->name(), service->full_name(), std::to_string(i + 1), method->name(),
                        method->input_type()->full_name(), method->output_type()->full_name(),
                        method->server_streaming() ? "true" : "false",
                        "/" + service->full_name() + "/" + method->name()});
      }
    }
  }
  return rows;
}

// Both ways, then in order. The sets are compared without the position
// column, so a field declared in the wrong place reads as one order
// difference rather than as every later row missing.
void ExpectSameRowsInOrder(const std::vector<SchemaRow>& actual,
                           const std::vector<SchemaRow>& expected) {
  constexpr std::size_t kPositionColumn = 2;
  const auto without_position = [](const std::vector<SchemaRow>& rows) {
    // A multiset keeps duplicates, so a row listed twice in the table but declared once shows up
    // once as missing.
    std::multiset<SchemaRow> set;
    // Each row is taken by value, so erasing its position leaves the caller's rows untouched.
    for (SchemaRow row : rows) {
      if (row.size() > kPositionColumn) row.erase(row.begin() + kPositionColumn);
      set.insert(std::move(row));
    }
    return set;
  };
  const auto actual_set = without_position(actual);
  const auto expected_set = without_position(expected);
  std::vector<SchemaRow> missing;
  std::vector<SchemaRow> extra;
  // set_difference needs sorted input; the multisets order rows lexicographically, column by
  // column.
  std::set_difference(expected_set.begin(), expected_set.end(), actual_set.begin(),
                      actual_set.end(), std::back_inserter(missing));
  std::set_difference(actual_set.begin(), actual_set.end(), expected_set.begin(),
                      expected_set.end(), std::back_inserter(extra));
  for (const auto& row : missing) ADD_FAILURE() << "missing from the schema: " << JoinRow(row);
  for (const auto& row : extra) ADD_FAILURE() << "not in the table: " << JoinRow(row);
  // Order is checked only when both sides hold the same rows. That also makes the two vectors the
  // same length, so indexing expected by i stays in range.
  if (!missing.empty() || !extra.empty()) return;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // Only the first mismatch is reported, since one row out of place shifts every row after it.
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "declaration order differs at row " << i + 1 << ": schema has "
                    << JoinRow(actual[i]) << ", table has " << JoinRow(expected[i]);
      return;
    }
  }
}

// The table itself must be complete, or a shortened table would pass.
TEST(SchemaDescriptorTest, FixtureTableIsComplete) {
  // fields counts rows per file, and messages counts the distinct message names per file; row[0]
  // is the file column and row[1] the message column.
  std::map<std::string, int> fields;
  std::map<std::string, std::set<std::string>> messages;
  for (const auto& row : ReadSchemaTable("fields.tsv")) {
    ASSERT_EQ(row.size(), 8u) << JoinRow(row);
    ++fields[row[0]];
    messages[row[0]].insert(row[1]);
  }
  EXPECT_EQ(fields["telemetry.proto"], 398);
  EXPECT_EQ(fields["hardware_service.proto"], 45);
  EXPECT_EQ(fields["update_manifest.proto"], 15);
  EXPECT_EQ(messages["telemetry.proto"].size(), 26u);
  EXPECT_EQ(messages["hardware_service.proto"].size(), 22u);
  EXPECT_EQ(messages["update_manifest.proto"].size(), 3u);

  std::map<std::string, int> enum_values;
  for (const auto& row : ReadSchemaTable("enum_values.tsv")) {
    ASSERT_EQ(row.size(), 5u) << JoinRow(row);
    ++enum_values[row[1]];
  }
  // Comparing the whole map means no enum other than these two may appear in the table.
  EXPECT_EQ(enum_values, (std::map<std::string, int>{
                             {"kestrune.HealthCheckResponse.ServingStatus", 3},
                             {"kestrune.update.ComponentName", 8}}));

  const auto methods = ReadSchemaTable("methods.tsv");
  EXPECT_EQ(methods.size(), 11u);
  for (const auto& row : methods) ASSERT_EQ(row.size(), 8u) << JoinRow(row);
}

TEST(SchemaDescriptorTest, FieldsMatchTableInDeclarationOrder) {
  ExpectSameRowsInOrder(FieldRows(), ReadSchemaTable("fields.tsv"));
}

TEST(SchemaDescriptorTest, EnumValuesMatchTableInDeclarationOrder) {
  ExpectSameRowsInOrder(EnumRows(), ReadSchemaTable("enum_values.tsv"));
}

TEST(SchemaDescriptorTest, MethodsMatchTableInDeclarationOrder) {
  ExpectSameRowsInOrder(MethodRows(), ReadSchemaTable("methods.tsv"));
  // The telemetry and manifest files declare no service, so service 0 of the service file is the
  // only one. Client streaming has no column in methods.tsv and is checked here instead.
  const auto* service = ServiceFile()->service(0);
  for (int i = 0; i < service->method_count(); ++i) {
    EXPECT_FALSE(service->method(i)->client_streaming()) << service->method(i)->name();
  }
}

// The only nested messages are the two map entries, each string to string.
TEST(SchemaDescriptorTest, OnlyNestedMessagesAreTheMapEntries) {
  std::vector<std::string> nested;
  for (const FileDescriptor* file : SchemaFiles()) {
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* message = file->message_type(m);
      for (int n = 0; n < message->nested_type_count(); ++n) {
        const Descriptor* entry = message->nested_type(n);
        nested.push_back(entry->full_name());
        EXPECT_TRUE(entry->options().map_entry()) << entry->full_name();
        // ASSERT returns from the test on a wrong field count, so map_key and map_value are only
        // read from an entry with exactly two fields.
        ASSERT_EQ(entry->field_count(), 2) << entry->full_name();
        EXPECT_EQ(entry->map_key()->number(), 1);
        EXPECT_EQ(entry->map_key()->type(), FieldDescriptor::TYPE_STRING);
        EXPECT_EQ(entry->map_value()->number(), 2);
        EXPECT_EQ(entry->map_value()->type(), FieldDescriptor::TYPE_STRING);
      }
    }
  }
  // Names are collected in file order, then message order, so this list also fixes where the two
  // entries are declared.
  EXPECT_EQ(nested, (std::vector<std::string>{"kestrune.TelemetrySnapshot.DataSourcesEntry",
                                              "kestrune.HardwareComponent.PropertiesEntry"}));
}

// Holds the expected header values for one schema file: its name, package, imports in order, and
// counts of top-level messages, enums and services.
struct FileHeaderCase {
  const FileDescriptor* file;
  std::string name;
  std::string package;
  std::vector<std::string> imports;
  int messages;
  int enums;
  int services;
};

// Works on the DescriptorProto form, where the has_ calls show what was set explicitly. Map
// entries carry the map_entry flag, so their options must serialize to exactly a MessageOptions
// holding only that flag; any other option makes the bytes differ.
void ExpectNoOptionsOrExtras(const DescriptorProto& message, const std::string& scope) {
  const std::string name = scope + "." + message.name();
  if (message.options().map_entry()) {
    google::protobuf::MessageOptions only_map_entry;
    only_map_entry.set_map_entry(true);
    EXPECT_EQ(message.options().SerializeAsString(), only_map_entry.SerializeAsString()) << name;
  } else {
    EXPECT_FALSE(message.has_options()) << name;
  }
  EXPECT_EQ(message.reserved_range_size(), 0) << name;
  EXPECT_EQ(message.reserved_name_size(), 0) << name;
  EXPECT_EQ(message.extension_range_size(), 0) << name;
  EXPECT_EQ(message.extension_size(), 0) << name;
  EXPECT_EQ(message.oneof_decl_size(), 0) << name;
  for (const auto& field : message.field()) {
    const std::string field_name = name + "." + field.name();
    EXPECT_FALSE(field.has_options()) << field_name;
    EXPECT_FALSE(field.has_json_name()) << field_name;
    EXPECT_FALSE(field.proto3_optional()) << field_name;
    EXPECT_FALSE(field.has_oneof_index()) << field_name;
    EXPECT_FALSE(field.has_default_value()) << field_name;
  }
  for (const auto& en : message.enum_type()) {
    EXPECT_FALSE(en.has_options()) << name << "." << en.name();
    EXPECT_EQ(en.reserved_range_size() + en.reserved_name_size(), 0) << en.name();
    for (const auto& value : en.value()) EXPECT_FALSE(value.has_options()) << value.name();
  }
  // Nested messages are checked the same way, with the scope grown by the parent's name so that
  // failures name the full path.
  for (const auto& nested : message.nested_type()) ExpectNoOptionsOrExtras(nested, name);
}

TEST(SchemaDescriptorTest, FileHeaders) {
  // The message counts 26, 22 and 3 match the distinct message counts required of fields.tsv in
  // FixtureTableIsComplete.
  const FileHeaderCase cases[] = {
      {TelemetryFile(), "telemetry.proto", "kestrune", {"google/protobuf/timestamp.proto"}, 26,
       0, 0},
      {ServiceFile(), "hardware_service.proto", "kestrune", {"telemetry.proto"}, 22, 0, 1},
      {ManifestFile(), "update_manifest.proto", "kestrune.update", {}, 3, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.file->name(), c.name);
    EXPECT_EQ(c.file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(c.file->package(), c.package);
    std::vector<std::string> imports;
    for (int i = 0; i < c.file->dependency_count(); ++i) {
      imports.push_back(c.file->dependency(i)->name());
    }
    EXPECT_EQ(imports, c.imports);
    EXPECT_EQ(c.file->message_type_count(), c.messages);
    EXPECT_EQ(c.file->enum_type_count(), c.enums);
    EXPECT_EQ(c.file->service_count(), c.services);
    EXPECT_EQ(c.file->extension_count(), 0);

    // CopyTo produces the proto form, where the presence of options and other settings can be
    // checked.
    FileDescriptorProto proto;
    c.file->CopyTo(&proto);
    EXPECT_EQ(proto.syntax(), "proto3");
    EXPECT_FALSE(proto.has_options());
    EXPECT_EQ(proto.public_dependency_size(), 0);
    EXPECT_EQ(proto.weak_dependency_size(), 0);
    // The scope starts as the package, so failure messages read as fully qualified names.
    for (const auto& message : proto.message_type()) ExpectNoOptionsOrExtras(message, c.package);
    for (const auto& en : proto.enum_type()) {
      EXPECT_FALSE(en.has_options()) << en.name();
      EXPECT_EQ(en.reserved_range_size() + en.reserved_name_size(), 0) << en.name();
      for (const auto& value : en.value()) EXPECT_FALSE(value.has_options()) << value.name();
    }
    for (const auto& service : proto.service()) {
      EXPECT_FALSE(service.has_options()) << service.name();
      for (const auto& method : service.method()) {
        EXPECT_FALSE(method.has_options()) << method.name();
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
