#include "net/resolve.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace net {
using tcp = boost::asio::ip::tcp;

namespace {

struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  boost::system::error_code error;
  tcp::resolver::results_type results;
};

}  // namespace

// The look-up runs on a thread of its own: getaddrinfo cannot be cancelled, and asio's
// resolver joins its worker when its io_context goes away, so neither would let the deadline
// bound a look-up that hangs. The thread owns everything it touches; past the deadline it is
// left to finish alone.
tcp::resolver::results_type resolve_until(const std::string& host, std::uint16_t port,
                                          std::chrono::steady_clock::time_point deadline,
                                          boost::system::error_code& error) {
  const std::string service = std::to_string(port);
  boost::system::error_code not_literal;
  const auto address = boost::asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    error.clear();
    return tcp::resolver::results_type::create(tcp::endpoint(address, port), host, service);
  }
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service] {
    boost::asio::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, service, tcp::resolver::numeric_service, ec);
    std::lock_guard lock(lookup->mutex);
    lookup->error = ec;
    lookup->results = std::move(results);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    error = make_error_code(boost::system::errc::timed_out);
    return {};
  }
  error = lookup->error;
  return lookup->results;
}

}  // namespace net
