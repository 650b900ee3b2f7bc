#pragma once

// The keys of the WebSocket opening handshake.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cdp::websocket {

// The Sec-WebSocket-Key for 16 random bytes: their base64 form.
std::string make_key(const std::array<std::uint8_t, 16>& nonce);

// The Sec-WebSocket-Accept a server answers `key` with: the base64 form of the SHA-1 of the
// key and the protocol's fixed GUID.
std::string accept_for(std::string_view key);

// SHA-1 of `data` (the handshake's only use of it: no security rests on it).
std::array<std::uint8_t, 20> sha1(std::string_view data);

std::string base64(const std::uint8_t* data, std::size_t size);

}  // namespace cdp::websocket
