#pragma once
// The one seam for the system's fixed paths: the daemon always runs with the
// root "/", unit tests and the offline preview point it at a folder.
#include <string>

namespace nimbalos {

// Set once before any other thread starts; "" or "/" means the real system.
void setRoot(const std::string& root);
const std::string& root();
// Maps an absolute system path ("/etc/...") into the current root.
std::string rooted(const std::string& absolutePath);

}  // namespace nimbalos
