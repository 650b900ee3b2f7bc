#include "amazon_rufus/cli/errors.hpp"

#include <array>
#include <typeinfo>

#include "amazon_rufus/domain/exceptions/errors.hpp"

namespace mervik::cli {
namespace {

using amazon_rufus::domain::ChromeCdpUnavailableError;
using amazon_rufus::domain::DomainError;
using amazon_rufus::domain::SeedRequestNotCapturedError;

constexpr std::size_t kMaxCauses = 16;

// Names after which a value is a credential.
constexpr std::array<std::string_view, 6> kSecretNames{
    "cookie", "authorization", "x-amz-access-token", "token", "password", "session-id"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[at + i]) != word[i]) return false;
  }
  return true;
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

// Masks "<name>: value", "<name>=value" and "<name>\": \"value" up to a delimiter.
std::string mask_secrets(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    bool masked = false;
    for (auto name : kSecretNames) {
      if (!starts_with_ci(s, i, name)) continue;
      std::size_t j = i + name.size();
      while (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
      while (j < s.size() && s[j] == ' ') ++j;
      if (j >= s.size() || (s[j] != ':' && s[j] != '=')) continue;
      ++j;
      while (j < s.size() && (s[j] == ' ' || s[j] == '"' || s[j] == '\'')) ++j;
      std::size_t end = j;
      while (end < s.size() && s[end] != '"' && s[end] != '\'' && s[end] != ',' && s[end] != '}' &&
             s[end] != ' ') {
        ++end;
      }
      if (end == j) continue;
      out.append(s, i, j - i);
      out += "[redacted]";
      i = end;
      masked = true;
      break;
    }
    if (!masked) out.push_back(s[i++]);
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

int exit_code_for(std::exception_ptr error) {
  if (!error) return kExitFailure;
  try {
    std::rethrow_exception(error);
  } catch (const ChromeCdpUnavailableError&) {
    return kExitBrowserUnavailable;
  } catch (const SeedRequestNotCapturedError&) {
    return kExitNotCaptured;
  } catch (const UsageError&) {
    return kExitUsage;
  } catch (const InterruptedByUser&) {
    return kExitInterrupted;
  } catch (...) {
    return kExitFailure;
  }
}

std::vector<std::string> describe_failure(std::exception_ptr error, bool verbose) {
  std::vector<std::string> lines;
  if (!error) return lines;
  lines.push_back(safe_line(message_of(error)));
  if (!verbose) return lines;
  std::exception_ptr link = cause_of(error);
  for (std::size_t n = 0; link && n < kMaxCauses; ++n) {
    lines.push_back("  caused by: " + safe_line(message_of(link)));
    link = cause_of(link);
  }
  return lines;
}

std::string safe_line(std::string_view text, std::size_t max_bytes) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_len(text, i);
    if (n == 0) {
      clean.push_back('?');
      ++i;
      continue;
    }
    auto b = static_cast<unsigned char>(text[i]);
    if (n == 1 && (b < 0x20 || b == 0x7F)) {
      clean.push_back(' ');
    } else {
      clean.append(text.substr(i, n));
    }
    i += n;
  }
  std::string masked = mask_secrets(clean);
  if (masked.size() <= max_bytes) return masked;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
  return masked.substr(0, cut) + "…";
}

}  // namespace mervik::cli
