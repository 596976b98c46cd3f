#include "model/protocol_name.h"

#include "host/text.h"

namespace tessaro {

std::string protocol_key(std::string_view protocol) { return ascii_lower(trim_unicode(protocol)); }

}  // namespace tessaro
