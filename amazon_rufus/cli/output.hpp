#pragma once

// Where the tool's JSON goes: stdout, or a file written so that a reader never sees half of
// it and nobody but the owner can read it (it holds cookies and request headers). Every
// write is checked, and a result that cannot go where it was asked to goes to stdout, so
// that nothing the user signed in for is lost.

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mervik::cli {

// Indented JSON (two spaces), keys in their stored order, ending in a newline.
std::string pretty_json(const boost::json::value& value);

struct Io {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
  // Why stdout cannot take a result, asked before the work starts; null: it can.
  std::function<std::error_code()> out_unusable = {};
  // Closes stdout at the end, reporting a write error seen only then; null: nothing to do.
  std::function<std::error_code()> close_out = {};
};

// A result that could not be written where it was asked to go.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unbuffered: each write goes to the process's standard output at once, and one that fails
// throws std::system_error through the stream (whose exceptions() must include badbit).
class StdoutBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
};

// The reason of a system error in the tool's language.
std::string error_reason(const std::error_code& code);

// Writes `text` to io.out and flushes it; throws OutputError when that fails.
void write_out(Io& io, std::string_view text);

// Before the work: throws UsageError when `path`, given for `option`, cannot be written.
void check_output(const std::string& option, const std::string& path);
// Before the work: throws OutputError when stdout cannot take the result.
void check_stdout(Io& io);

// One result and where it goes: the file `path`, or stdout when absent.
struct Output {
  std::optional<std::string> path;
  std::string text;
};

// Writes every output. One whose file cannot be written is printed on stdout instead; then
// OutputError is thrown, one line naming each failure.
void deliver(const std::vector<Output>& outputs, Io& io);

// deliver() of one JSON value.
void emit_json(const boost::json::value& json, const std::optional<std::string>& path, Io& io);
// The same for a value nobody needs afterwards: each part is freed once it is written, so
// that a large result and its text never take their full size together.
void emit_json(boost::json::value&& json, const std::optional<std::string>& path, Io& io);

}  // namespace mervik::cli
