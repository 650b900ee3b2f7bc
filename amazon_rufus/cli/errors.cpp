#include "amazon_rufus/cli/errors.hpp"

#include <algorithm>
#include <array>
#include <typeinfo>

#include "amazon_rufus/cli/messages.hpp"
#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "automation/errors.hpp"

namespace mervik::cli {
namespace {

using amazon_rufus::domain::ChromeCdpUnavailableError;
using amazon_rufus::domain::DomainError;
using amazon_rufus::domain::SeedRequestNotCapturedError;

constexpr std::size_t kMaxCauses = 16;

// Parts of names after which a value is a credential ("x-amz-rufus-csrf", "x-api-token").
constexpr std::array<std::string_view, 7> kSecretWords{
    "cookie", "authorization", "token", "csrf", "password", "secret", "session"};

// The browser failing under a running command, told like the domain's own failures; the
// client's text is kept as the cause.
constexpr const char* kBrowserGone =
    "与 Chrome/Edge 的连接已断开（浏览器已退出、崩溃或关闭了所用的标签页）；请确认调试浏览器仍在"
    "运行后重试";
constexpr const char* kBrowserTimedOut =
    "Chrome/Edge 没有在限定时间内完成操作（浏览器无响应、被挂起，或页面加载太慢）；请确认调试浏览器"
    "能正常使用后重试，或用 --timeout 放宽时间";

// A failure of the browser itself, in the domain's words; the error as it is otherwise.
std::exception_ptr as_domain_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const automation::TargetClosedError&) {
    return std::make_exception_ptr(ChromeCdpUnavailableError(kBrowserGone, e));
  } catch (const automation::TimeoutError&) {
    return std::make_exception_ptr(ChromeCdpUnavailableError(kBrowserTimedOut, e));
  } catch (...) {
  }
  return e;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_secret_name(std::string_view name) {
  std::string low(name);
  for (char& c : low) c = lower(c);
  for (auto word : kSecretWords) {
    if (low.find(word) != std::string::npos) return true;
  }
  return false;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::size_t skip(std::string_view s, std::size_t i, std::string_view chars) {
  while (i < s.size() && chars.find(s[i]) != std::string_view::npos) ++i;
  return i;
}

std::size_t find_any(std::string_view s, std::size_t i, std::string_view chars) {
  std::size_t at = s.find_first_of(chars, i);
  return at == std::string_view::npos ? s.size() : at;
}

// Where the value starting at `at` ends: its closing quote, the end of a URL parameter, or
// the end of the header's line.
std::size_t value_end(std::string_view s, std::size_t at, bool parameter) {
  if (at < s.size() && (s[at] == '"' || s[at] == '\'')) {
    const char quote = s[at];
    std::size_t i = at + 1;
    while (i < s.size() && s[i] != quote) i += s[i] == '\\' ? 2 : 1;
    return std::min(i, s.size());
  }
  return find_any(s, at, parameter ? "&# \t\r\n" : "\r\n");
}

// The password of "scheme://user:password@host" starts at the returned offset and ends at
// the '@', when `at` begins such an authority; else npos.
std::size_t url_password(std::string_view s, std::size_t at, std::size_t* end) {
  if (s.compare(at, 3, "://") != 0) return std::string_view::npos;
  const std::size_t authority_end = find_any(s, at + 3, "/?# \t\r\n\"'");
  const std::size_t sign = s.rfind('@', authority_end);
  if (sign == std::string_view::npos || sign < at + 3) return std::string_view::npos;
  const std::size_t colon = s.find(':', at + 3);
  if (colon == std::string_view::npos || colon > sign) return std::string_view::npos;
  *end = sign;
  return colon + 1;
}

// Masks the whole value after a credential-like name ("Cookie: a=1; b=2", "token=x",
// "\"authorization\": \"Bearer x\"") and the password in a URL.
std::string mask_secrets(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = 0;
    if (std::size_t pw = url_password(s, i, &end); pw != std::string_view::npos) {
      out.append(s.substr(i, pw - i));
      out += "[redacted]";
      i = end;
      continue;
    }
    if (!is_name_char(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_name_char(s[j])) ++j;
    std::size_t k = skip(s, skip(s, j, "\"'"), " ");
    if (is_secret_name(s.substr(i, j - i)) && k < s.size() && (s[k] == ':' || s[k] == '=')) {
      const bool parameter = s[k] == '=' && i > 0 && (s[i - 1] == '?' || s[i - 1] == '&');
      std::size_t start = skip(s, k + 1, " ");
      std::size_t stop = value_end(s, start, parameter);
      if (start < s.size() && (s[start] == '"' || s[start] == '\'')) ++start;
      if (stop > start) {
        out.append(s.substr(i, start - i));
        out += "[redacted]";
        i = stop;
        continue;
      }
    }
    out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The next link of the chain: a domain error's cause, else a nested exception.
std::exception_ptr cause_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const DomainError& ex) {
    if (ex.cause()) return ex.cause();
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&ex)) return nested->nested_ptr();
  } catch (const std::nested_exception& ex) {
    return ex.nested_ptr();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

int exit_code_for(const std::exception_ptr& error) {
  if (!error) return kExitFailure;
  try {
    std::rethrow_exception(error);
  } catch (const ChromeCdpUnavailableError&) {
    return kExitBrowserUnavailable;
  } catch (const SeedRequestNotCapturedError&) {
    return kExitNotCaptured;
  } catch (const automation::TargetClosedError&) {
    return kExitBrowserUnavailable;
  } catch (const automation::TimeoutError&) {
    return kExitBrowserUnavailable;
  } catch (const UsageError&) {
    return kExitUsage;
  } catch (const automation::InterruptedError&) {
    return kExitInterrupted;
  } catch (...) {
    return kExitFailure;
  }
}

std::string stop_message(os::StopRequest request) {
  switch (request) {
    case os::StopRequest::terminate:
      return say("Terminated.", "已终止。");
    case os::StopRequest::hangup:
      return say("Hung up.", "已挂断。");
    default:
      return say("Interrupted.", "已中断。");
  }
}

std::vector<std::string> describe_failure(std::exception_ptr error, bool verbose) {
  std::vector<std::string> lines;
  if (!error) return lines;
  error = as_domain_failure(error);
  lines.push_back(safe_line(message_of(error)));
  if (!verbose) return lines;
  std::exception_ptr link = cause_of(error);
  for (std::size_t n = 0; link && n < kMaxCauses; ++n) {
    lines.push_back(say("  caused by: ", "  原因：") + safe_line(message_of(link)));
    link = cause_of(link);
  }
  return lines;
}

std::string safe_line(std::string_view text, std::size_t max_bytes) {
  // Masked first, while the ends of lines still end header values.
  const std::string masked_text = mask_secrets(text);
  std::string clean;
  clean.reserve(masked_text.size());
  const std::string_view raw = masked_text;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = utf8_len(raw, i);
    if (n == 0) {
      clean.push_back('?');
      ++i;
      continue;
    }
    auto b = static_cast<unsigned char>(raw[i]);
    if (n == 1 && (b < 0x20 || b == 0x7F)) {
      clean.push_back(' ');
    } else {
      clean.append(raw.substr(i, n));
    }
    i += n;
  }
  if (clean.size() <= max_bytes) return clean;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
  return clean.substr(0, cut) + "…";
}

}  // namespace mervik::cli
