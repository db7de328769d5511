// Compares the compiled schemas with a table written independently of the .proto files:
// every file's package and imports; every message with its fields (number, name, label,
// type, oneof, deprecation), nested types and reserved numbers; every enumeration with
// its values; every service with its methods (kind, types, full path, deprecation).
// Each schema file is rendered from its descriptor into the table's text form and the
// two are compared line by line, so a transcription error shows as a one-line diff.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "apischemas/tests/linked_schemas.h"
#include "apischemas/tests/schema_table.h"

namespace {

namespace pb = google::protobuf;

std::string TypeName(const pb::FileDescriptor* file, const std::string& full_name) {
  const std::string prefix = file->package() + ".";
  if (full_name.starts_with(prefix)) return full_name.substr(prefix.size());
  return "." + full_name;
}

std::string FieldType(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP:
      return TypeName(f->file(), f->message_type()->full_name());
    case pb::FieldDescriptor::TYPE_ENUM:
      return TypeName(f->file(), f->enum_type()->full_name());
    default:
      return f->type_name();
  }
}

void RenderEnum(std::ostream& out, const pb::EnumDescriptor* e, const std::string& name) {
  out << "enum " << name << (e->options().deprecated() ? " deprecated" : "") << "\n";
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    out << "  " << v->number() << " " << v->name()
        << (v->options().deprecated() ? " deprecated" : "") << "\n";
  }
  for (int i = 0; i < e->reserved_range_count(); ++i) {
    const auto* r = e->reserved_range(i);
    out << "  reserved " << r->start;
    if (r->end != r->start) out << "-" << r->end;
    out << "\n";
  }
}

void RenderMessage(std::ostream& out, const pb::Descriptor* m, const std::string& name) {
  out << "message " << name << (m->options().deprecated() ? " deprecated" : "") << "\n";
  for (int i = 0; i < m->field_count(); ++i) {
    const auto* f = m->field(i);
    out << "  " << f->number() << " " << f->name() << " ";
    if (f->is_map()) {
      out << "map<" << FieldType(f->message_type()->map_key()) << ","
          << FieldType(f->message_type()->map_value()) << ">";
    } else {
      if (f->is_repeated()) out << "repeated ";
      if (f->has_optional_keyword()) out << "optional ";
      out << FieldType(f);
    }
    if (f->real_containing_oneof() != nullptr) out << " oneof:" << f->real_containing_oneof()->name();
    if (f->options().deprecated()) out << " deprecated";
    if (f->options().has_packed()) out << (f->options().packed() ? " packed" : " unpacked");
    out << "\n";
  }
  // Every reserved number, whether the schema wrote "14, 15" or "14 to 15".
  if (m->reserved_range_count() > 0) {
    out << "  reserved";
    for (int i = 0; i < m->reserved_range_count(); ++i) {
      for (int n = m->reserved_range(i)->start; n < m->reserved_range(i)->end; ++n) out << " " << n;
    }
    out << "\n";
  }
  for (int i = 0; i < m->reserved_name_count(); ++i) {
    out << "  reserved \"" << m->reserved_name(i) << "\"\n";
  }
  for (int i = 0; i < m->nested_type_count(); ++i) {
    const auto* nested = m->nested_type(i);
    if (nested->options().map_entry()) continue;  // shown as the map<K,V> field
    RenderMessage(out, nested, name + "." + nested->name());
  }
  for (int i = 0; i < m->enum_type_count(); ++i) {
    RenderEnum(out, m->enum_type(i), name + "." + m->enum_type(i)->name());
  }
}

const char* Kind(const pb::MethodDescriptor* m) {
  if (m->client_streaming() && m->server_streaming()) return "bidi";
  if (m->client_streaming()) return "client-stream";
  if (m->server_streaming()) return "server-stream";
  return "unary";
}

std::string Render(const pb::FileDescriptor* file) {
  std::ostringstream out;
  out << "file " << file->name() << " " << file->package() << "\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    out << "import " << file->dependency(i)->name() << "\n";
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    RenderMessage(out, file->message_type(i), file->message_type(i)->name());
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    RenderEnum(out, file->enum_type(i), file->enum_type(i)->name());
  }
  for (int i = 0; i < file->service_count(); ++i) {
    const auto* s = file->service(i);
    out << "service " << s->name() << (s->options().deprecated() ? " deprecated" : "") << "\n";
    for (int j = 0; j < s->method_count(); ++j) {
      const auto* m = s->method(j);
      out << "  " << Kind(m) << " " << m->name() << " "
          << TypeName(file, m->input_type()->full_name()) << " "
          << TypeName(file, m->output_type()->full_name()) << " /" << s->full_name() << "/"
          << m->name() << (m->options().deprecated() ? " deprecated" : "") << "\n";
    }
  }
  return out.str();
}

// Splits the table into one text per file (each starting at a "file" line), dropping
// blank lines and "#" comments, and normalising runs of blanks to one.
std::vector<std::string> SplitTable(const std::string& table) {
  std::vector<std::string> files;
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    std::string normal;
    while (words >> word) {
      if (word.starts_with('#')) break;
      normal += normal.empty() ? word : " " + word;
    }
    if (normal.empty()) continue;
    if (normal.starts_with("file ")) files.emplace_back();
    if (files.empty()) continue;
    const bool member = line.starts_with(" ");
    files.back() += (member ? "  " : "") + normal + "\n";
  }
  return files;
}

TEST(SchemaTable, EveryFileMatchesTheTable) {
  ov::apischemas::testing::LinkAllSchemas();
  const auto files = SplitTable(ov::apischemas::testing::kSchemaTable);
  ASSERT_EQ(files.size(), ov::apischemas::testing::kSchemaFileCount);
  for (const auto& expected : files) {
    const std::string name = expected.substr(5, expected.find(' ', 5) - 5);
    SCOPED_TRACE(name);
    const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << "schema not linked: " << name;
    EXPECT_EQ(Render(file), expected);
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(proto.syntax(), "proto3");
  }
}

}  // namespace
