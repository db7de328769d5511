// A Beast HTTP/1 parser that hands each body piece over in place (no copy): the entry
// point's request parser and the upstream's response parser differ only in their start
// line and where the fields go. Not thread-safe; one per connection.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

namespace ov::proxyengine::internal {

using beast_sv = boost::beast::string_view;

inline std::string_view SV(beast_sv s) { return {s.data(), s.size()}; }

template <bool kIsRequest>
class InPlaceBodyParser : public boost::beast::http::basic_parser<kIsRequest> {
 public:
  // The body bytes of the last parse call, valid until the next one.
  std::string_view piece;
  bool has_piece = false;

 protected:
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, beast_sv, beast_sv, int, error_code&) override {}
  void on_response_impl(int, beast_sv, int, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast_sv body, error_code&) override { return Take(body); }
  void on_chunk_header_impl(std::uint64_t, beast_sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast_sv body, error_code&) override {
    return Take(body);
  }
  void on_finish_impl(error_code&) override {}

 private:
  std::size_t Take(beast_sv body) {
    piece = SV(body);
    has_piece = true;
    return body.size();
  }
};

}  // namespace ov::proxyengine::internal
