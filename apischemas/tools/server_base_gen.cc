// Build-time generator of the server base classes and method paths of the schemas.
//
// Usage: ov_apischemas_server_base_gen <descriptor set> <output dir>
//
// Reads the FileDescriptorSet that protoc wrote for the schema files and writes, for each
// file "<stem>.proto", the header "<stem>_server_base.h" holding, per service:
//   - `<Service>Paths`: the service's full name and the full path of each method;
//   - `<Service>Base`: the generated callback service with every method answering
//     UNIMPLEMENTED "method <Name> not implemented" (see apischemas/grpc_bases.h).
// Working from the descriptor keeps the bases in step with the schemas without a
// hand-written list per service.
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;
using google::protobuf::MethodDescriptorProto;

// "com.orvex.access.v1.token" -> "com::orvex::access::v1::token".
std::string Namespace(const std::string& package) {
  std::string out;
  for (char c : package) {
    if (c == '.') {
      out += "::";
    } else {
      out += c;
    }
  }
  return out;
}

// ".com.orvex.access.v1.token.TokenPayload" -> "::com::orvex::access::v1::token::TokenPayload".
std::string CppType(const std::string& proto_type) {
  return proto_type.starts_with('.') ? "::" + Namespace(proto_type.substr(1))
                                     : Namespace(proto_type);
}

std::string Stem(const std::string& file_name) {
  std::string stem = file_name;
  if (auto slash = stem.rfind('/'); slash != std::string::npos) stem = stem.substr(slash + 1);
  if (stem.ends_with(".proto")) stem.resize(stem.size() - 6);
  return stem;
}

void WriteMethod(std::ostream& out, const MethodDescriptorProto& m) {
  const std::string in = CppType(m.input_type());
  const std::string res = CppType(m.output_type());
  const std::string& name = m.name();
  if (!m.client_streaming() && !m.server_streaming()) {
    out << "  ::grpc::ServerUnaryReactor* " << name
        << "(::grpc::CallbackServerContext* context, const " << in << "*, " << res
        << "*) override {\n"
        << "    return ::ov::apischemas::UnimplementedUnary(context, \"" << name << "\");\n"
        << "  }\n";
  } else if (m.client_streaming() && !m.server_streaming()) {
    out << "  ::grpc::ServerReadReactor<" << in << ">* " << name
        << "(::grpc::CallbackServerContext*, " << res << "*) override {\n"
        << "    return ::ov::apischemas::UnimplementedClientStream<" << in << ">(\"" << name
        << "\");\n"
        << "  }\n";
  } else if (!m.client_streaming() && m.server_streaming()) {
    out << "  ::grpc::ServerWriteReactor<" << res << ">* " << name
        << "(::grpc::CallbackServerContext*, const " << in << "*) override {\n"
        << "    return ::ov::apischemas::UnimplementedServerStream<" << res << ">(\"" << name
        << "\");\n"
        << "  }\n";
  } else {
    out << "  ::grpc::ServerBidiReactor<" << in << ", " << res << ">* " << name
        << "(::grpc::CallbackServerContext*) override {\n"
        << "    return ::ov::apischemas::UnimplementedBidiStream<" << in << ", " << res
        << ">(\"" << name << "\");\n"
        << "  }\n";
  }
}

std::string Header(const FileDescriptorProto& file) {
  const std::string stem = Stem(file.name());
  std::ostringstream out;
  out << "// Generated from " << file.name() << " by ov_apischemas_server_base_gen. Do not edit.\n"
      << "#pragma once\n\n"
      << "#include <string_view>\n\n"
      << "#include \"apischemas/grpc_bases.h\"\n"
      << "#include \"" << stem << ".grpc.pb.h\"\n\n";
  if (file.service_size() == 0) return out.str();
  out << "namespace " << Namespace(file.package()) << " {\n";
  for (const auto& service : file.service()) {
    const std::string full_name =
        file.package().empty() ? service.name() : file.package() + "." + service.name();
    out << "\n// Full name of " << service.name() << " and full paths of its methods.\n"
        << "struct " << service.name() << "Paths {\n"
        << "  static constexpr std::string_view kService = \"" << full_name << "\";\n";
    for (const auto& m : service.method()) {
      out << "  static constexpr std::string_view k" << m.name() << " = \"/" << full_name << "/"
          << m.name() << "\";\n";
    }
    out << "};\n\n"
        << "// " << service.name()
        << " whose every method answers UNIMPLEMENTED \"method <Name> not implemented\";\n"
        << "// a server derives from it and overrides the methods it serves.\n"
        << "class " << service.name() << "Base : public " << service.name()
        << "::CallbackService {\n"
        << " public:\n";
    for (const auto& m : service.method()) WriteMethod(out, m);
    out << "};\n";
  }
  out << "\n}  // namespace " << Namespace(file.package()) << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <descriptor set> <output dir>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  FileDescriptorSet set;
  if (!in || !set.ParseFromIstream(&in)) {
    std::cerr << argv[0] << ": cannot read descriptor set " << argv[1] << "\n";
    return 1;
  }
  for (const auto& file : set.file()) {
    const std::string path = std::string(argv[2]) + "/" + Stem(file.name()) + "_server_base.h";
    const std::string text = Header(file);
    // Leave an unchanged header alone so that its dependents are not rebuilt.
    std::ifstream old(path, std::ios::binary);
    std::string old_text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (old && old_text == text) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << argv[0] << ": cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
