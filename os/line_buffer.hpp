#pragma once

// A stream buffer that gathers text and hands it on in whole lines: at each "\n" or "\r"
// and on flush, everything gathered up to the last complete UTF-8 character goes to the
// sink in one call, so that no line and no character is ever split across writes.

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>

namespace os {

class LineBuffer : public std::streambuf {
 public:
  using Sink = void (*)(std::string_view text);
  explicit LineBuffer(Sink sink) : sink_(sink) {}

  // How much of `text` ends on a whole UTF-8 character: an unfinished sequence at its end
  // waits for the rest. Bytes that can never be part of one do not wait.
  static std::size_t complete_prefix(std::string_view text) {
    std::size_t lead = text.size();
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const auto c = static_cast<unsigned char>(text[text.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back && c < 0xF8) lead = text.size() - back;
      break;
    }
    return lead;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    pending_ += ch;
    if (ch == '\n' || ch == '\r') emit();
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::string_view text(s, static_cast<std::size_t>(n));
    pending_.append(text);
    if (text.find_first_of("\r\n") != std::string_view::npos) emit();
    return n;
  }

  int sync() override {
    emit();
    return 0;
  }

 private:
  void emit() {
    const std::size_t whole = complete_prefix(pending_);
    if (whole == 0) return;
    sink_(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
  }

  Sink sink_;
  std::string pending_;
};

}  // namespace os
