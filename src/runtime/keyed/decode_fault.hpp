// What a decoder of an on-disk structure found wrong: empty when the bytes decoded, otherwise a
// short phrase naming the field or the check that failed ("magic", "checksum", "version", ...).
// The store turns it into a code and carries it as the detail of its error (store_status.hpp).
#pragma once

#include <string_view>

namespace tav::keyed::codec {

using Fault = std::string_view;

}  // namespace tav::keyed::codec
