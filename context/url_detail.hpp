#pragma once
// Pieces of the URL parser that the URL pattern's canonicalization reuses.
#include <string>
#include <string_view>

namespace pk::context::url_detail {

std::string encode_userinfo(std::string_view in);
std::string encode_c0(std::string_view in);
std::string encode_query(std::string_view in);
std::string encode_fragment(std::string_view in);
// A hierarchical path, percent-encoded with dot segments resolved ("/a/./b" -> "/a/b").
std::string canonical_path(std::string_view in, bool special);

}  // namespace pk::context::url_detail
