#include "amazon_rufus/cli/output.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <cerrno>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/messages.hpp"
#include "os/error_text.hpp"
#include "os/files.hpp"
#include "os/memory.hpp"
#include "os/path_text.hpp"

namespace mervik::cli {
namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Straight into `out`: a request body may be tens of megabytes, and a copy of it each.
void append_serialized(std::string& out, const boost::json::value& v) {
  boost::json::serializer sr;
  sr.reset(&v);
  char buf[16384];
  while (!sr.done()) {
    const auto part = sr.read(buf);
    out.append(part.data(), part.size());
  }
}

// Hands memory that was freed back to the system every few megabytes of text, while a
// consumed value shrinks.
class Release {
 public:
  void written(std::size_t size) {
    if (size < next_) return;
    os::release_free_memory();
    next_ = size + kEvery;
  }

 private:
  static constexpr std::size_t kEvery = std::size_t{2} << 20;
  std::size_t next_ = kEvery;
};

// With a Release, `v` is consumed: each member and element is freed once it is written.
template <class Value>
void write_value(std::string& out, Value& v, int depth, Release* release) {
  constexpr bool kConsume = !std::is_const_v<Value>;
  auto done_with = [&](auto& part) {
    if constexpr (kConsume) {
      part = nullptr;
      release->written(out.size());
    }
  };
  if (v.is_object()) {
    auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto& kv : obj) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      out += boost::json::serialize(boost::json::value(kv.key()));
      out += ": ";
      write_value(out, kv.value(), depth + 1, release);
      done_with(kv.value());
    }
    out += "\n";
    indent(out, depth);
    out += "}";
  } else if (v.is_array()) {
    auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (auto& item : arr) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      write_value(out, item, depth + 1, release);
      done_with(item);
    }
    out += "\n";
    indent(out, depth);
    out += "]";
  } else {
    append_serialized(out, v);
  }
}

}  // namespace

// Room for the text at once (a guess that counts the strings and a margin): growing a
// string of tens of megabytes step by step holds the old and the new buffer at each step.
std::size_t size_guess(const boost::json::value& v) {
  if (v.is_string()) return v.get_string().size() + v.get_string().size() / 16 + 2;
  std::size_t n = 16;
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) n += kv.key().size() + 16 + size_guess(kv.value());
  } else if (v.is_array()) {
    for (const auto& item : v.get_array()) n += 8 + size_guess(item);
  }
  return n;
}

// Lone UTF-16 surrogates that page text held (local storage may) reach us in their
// three-byte form, which no JSON reader takes: written back as the \u escapes the page's
// own JSON gives them. Only strings hold bytes past ASCII, so the whole text is scanned.
void escape_lone_surrogates(std::string& out) {
  std::size_t at = out.find('\xED');
  if (at == std::string::npos) return;
  std::string fixed;
  std::size_t copied = 0;
  for (; at != std::string::npos && at + 2 < out.size(); at = out.find('\xED', at + 1)) {
    const auto b1 = static_cast<unsigned char>(out[at + 1]);
    const auto b2 = static_cast<unsigned char>(out[at + 2]);
    if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) continue;
    const unsigned v = 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    static constexpr char kHex[] = "0123456789abcdef";
    fixed.append(out, copied, at - copied);
    fixed += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) fixed += kHex[(v >> shift) & 0xF];
    copied = at + 3;
  }
  if (copied == 0) return;
  fixed.append(out, copied, std::string::npos);
  out = std::move(fixed);
}

std::string pretty_json(const boost::json::value& value) {
  std::string out;
  out.reserve(size_guess(value));
  write_value(out, value, 0, nullptr);
  escape_lone_surrogates(out);
  out += "\n";
  return out;
}

namespace {

std::string pretty_json_consuming(boost::json::value& value) {
  std::string out;
  out.reserve(size_guess(value));
  Release release;
  write_value(out, value, 0, &release);
  value = nullptr;
  escape_lone_surrogates(out);
  out += "\n";
  return out;
}

}  // namespace

StdoutBuffer::int_type StdoutBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  os::write_stdout(std::string_view(&ch, 1));
  return c;
}

std::streamsize StdoutBuffer::xsputn(const char* s, std::streamsize n) {
  os::write_stdout(std::string_view(s, static_cast<std::size_t>(n)));
  return n;
}

std::string error_reason(const std::error_code& raw) {
  const std::error_code code = os::portable_error(raw);
  if (language() == Language::chinese && code.category() == std::generic_category()) {
    static const std::pair<int, const char*> kChinese[] = {
        {ENOENT, "没有这个文件或目录"}, {ENOTDIR, "不是目录"},
        {EISDIR, "是一个目录"},         {EACCES, "权限不够"},
        {EPERM, "不允许的操作"},        {EROFS, "只读文件系统"},
        {ENOSPC, "设备上没有空间"},     {EFBIG, "文件太大"},
        {ENAMETOOLONG, "文件名太长"},   {EPIPE, "管道已断开"},
        {EBADF, "已关闭或不可写"},      {EINVAL, "不是普通文件、设备、FIFO 或套接字"},
        {EIO, "输入/输出错误"},         {ENOEXEC, "不是可执行的程序"},
    };
    for (const auto& [value, text] : kChinese) {
      if (code.value() == value) return text;
    }
  }
  if (code == std::errc::bad_file_descriptor) return say("closed or not writable", "");
  if (code == std::errc::invalid_argument) {
    return say("not a regular file, device, FIFO or socket", "");
  }
  return os::error_text(code);
}

void write_out(Io& io, std::string_view text) {
  std::string why;
  try {
    io.out.write(text.data(), static_cast<std::streamsize>(text.size()));
    io.out.flush();
    if (io.out) return;
    why = error_reason(std::make_error_code(std::errc::io_error));
  } catch (const std::system_error& e) {
    why = error_reason(e.code());
  }
  throw OutputError(say("cannot write to standard output: ", "无法写入标准输出：") + why);
}

namespace {

std::string quoted_path(const std::string& path) { return "'" + safe_line(path, 200) + "'"; }

std::string file_failure(const std::string& path, const std::filesystem::filesystem_error& e) {
  std::string line = say("cannot write ", "无法写入 ") + quoted_path(path) + say(": ", "：") +
                     error_reason(e.code());
  if (!e.path1().empty() && e.path1() != os::path_from_utf8(path)) {
    line += " (" + safe_line(e.path1().string(), 200) + ")";
  }
  return line;
}

}  // namespace

void check_output(const std::string& option, const std::string& path) {
  try {
    os::check_output_path(os::path_from_utf8(path));
  } catch (const std::filesystem::filesystem_error& e) {
    throw UsageError(option + say(": ", "：") + file_failure(path, e));
  }
}

void check_stdout(Io& io) {
  if (!io.out_unusable) return;
  if (auto ec = io.out_unusable()) {
    throw OutputError(
        say("standard output cannot take the result (", "标准输出无法接收结果（") +
        error_reason(ec) +
        say("); redirect it, or write to a file with -o", "）；请重定向它，或用 -o 写入文件"));
  }
}

void deliver(const std::vector<Output>& outputs, Io& io) {
  std::vector<std::string> failures;
  std::vector<const Output*> to_stdout;
  for (const auto& output : outputs) {
    if (!output.path) {
      to_stdout.push_back(&output);
      continue;
    }
    try {
      os::write_output(os::path_from_utf8(*output.path), output.text);
    } catch (const std::filesystem::filesystem_error& e) {
      failures.push_back(file_failure(*output.path, e) +
                         say("; printed on standard output instead", "；已改为输出到标准输出"));
      to_stdout.push_back(&output);
    }
  }
  for (const Output* output : to_stdout) {
    try {
      write_out(io, output->text);
    } catch (const OutputError& e) {
      failures.emplace_back(e.what());
      break;  // the same failure for the rest
    }
  }
  if (failures.empty()) return;
  std::string message;
  for (const auto& f : failures) message += (message.empty() ? "" : "; ") + f;
  throw OutputError(message);
}

void emit_json(const boost::json::value& json, const std::optional<std::string>& path, Io& io) {
  std::vector<Output> outputs;  // moved in: the text may be large
  outputs.push_back({path, pretty_json(json)});
  deliver(outputs, io);
}

void emit_json(boost::json::value&& json, const std::optional<std::string>& path, Io& io) {
  std::vector<Output> outputs;
  outputs.push_back({path, pretty_json_consuming(json)});
  deliver(outputs, io);
}

}  // namespace mervik::cli
