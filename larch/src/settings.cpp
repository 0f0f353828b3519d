/*
 * Spells an HTTP version; every value but `HTTP_1_0` gives "HTTP/1.1".
 */
#include "larch/http_server.hpp"

namespace larch {

std::string_view toString(HTTPVersion version) noexcept {
  return version == HTTPVersion::HTTP_1_0 ? "HTTP/1.0" : "HTTP/1.1";
}

}  // namespace larch
