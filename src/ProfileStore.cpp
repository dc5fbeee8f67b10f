#include "ProfileStore.h"

namespace nimbalos::profile {

void ProfileStore::load() {}
bool ProfileStore::save(const ParsedProfile&) { return false; }
bool ProfileStore::load(const std::string&, ParsedProfile&) const { return false; }
void ProfileStore::remove(const std::string&) {}
std::vector<std::string> ProfileStore::listUuids() const { return mUuids; }
bool ProfileStore::checkRemovalPassword(const std::string&, const std::string&) const { return false; }

}  // namespace nimbalos::profile
