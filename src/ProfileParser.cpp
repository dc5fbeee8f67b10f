#include "ProfileParser.h"

namespace nimbalos::profile {

bool ProfileParser::parse(const std::vector<uint8_t>&, ParsedProfile&) const { return false; }

}  // namespace nimbalos::profile
