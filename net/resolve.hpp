#pragma once

// Host-name resolution bounded by a deadline, for every connection this program opens.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace net {

// The addresses of `host` (a name, or an IPv4/IPv6 literal without brackets, which needs no
// look-up) on `port`. When the look-up has not finished by `deadline`, `error` is timed_out
// and the look-up is left to finish on its own.
boost::asio::ip::tcp::resolver::results_type resolve_until(
    const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
    boost::system::error_code& error);

}  // namespace net
