// Must not compile: the camera layer of the core may not see the web server above it.
#include "core/server/web_server.hpp"
