#pragma once

// A free TCP port on the loopback interface.

namespace os {

// A port the system hands out for 127.0.0.1 at this moment, released again for its real
// user (a browser started next). Throws std::system_error when no socket can be bound.
int free_loopback_port();

}  // namespace os
