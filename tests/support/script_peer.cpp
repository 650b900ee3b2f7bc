#include "tests/support/script_peer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace test_support {
namespace json = boost::json;

void ScriptPeer::sent(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  const json::object* o = !ec && v.is_object() ? &v.as_object() : nullptr;
  const json::value* id = o ? o->if_contains("id") : nullptr;
  const json::value* method = o ? o->if_contains("method") : nullptr;
  if (!id || !id->is_int64() || !method || !method->is_string()) {
    malformed_ = true;
    return;
  }
  unanswered_.push_back(id->as_int64());
  methods_.emplace_back(method->as_string());
}

std::optional<std::string> ScriptPeer::next() {
  if (script_.empty()) return std::nullopt;
  std::string line = std::move(script_.front());
  script_.pop_front();
  if (!line.empty() && line[0] == '!') return line.substr(1);
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return line;
  json::value* id = v.as_object().if_contains("id");
  if (!id || !(id->is_int64() || id->is_uint64()) || (id->is_int64() && id->as_int64() < 0) ||
      unanswered_.empty()) {
    return line;
  }
  *id = unanswered_.front();
  unanswered_.pop_front();
  return json::serialize(v);
}

}  // namespace test_support
