#include "os/command_lookup.hpp"

#include <algorithm>
#include <cwctype>

#include "os/windows/wide.hpp"

namespace os {
namespace {

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// Only programs that CreateProcessW starts itself. A batch file would run through cmd.exe,
// whose own reading of the command line differs from the program's.
bool startable_extension(const std::wstring& ext) {
  const std::wstring u = upper(ext);
  return u == L".EXE" || u == L".COM";
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

CommandSearch command_search(const EnvLookup& env) {
  CommandSearch search;
  // Entries split at ';' outside double quotes; cmd.exe takes a quoted entry (a directory
  // with a ';' in its name) without its quotes.
  const std::string path = env("PATH").value_or("");
  std::string entry;
  bool quoted = false;
  auto take = [&] {
    std::filesystem::path dir = win::path_of(entry);
    // "C:x" and "\x" are relative to a current directory too: left out.
    if (dir.is_absolute()) search.dirs.push_back(std::move(dir));
    entry.clear();
  };
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      take();
    } else {
      entry += c;
    }
  }
  take();
  std::size_t i = 0;
  const std::string pathext = env("PATHEXT").value_or("");
  const std::string exts = pathext.empty() ? std::string(".COM;.EXE;.BAT;.CMD") : pathext;
  i = 0;
  while (i <= exts.size()) {
    std::size_t j = exts.find(';', i);
    if (j == std::string::npos) j = exts.size();
    const std::string ext = exts.substr(i, j - i);
    if (ext.size() > 1 && ext[0] == '.' && startable_extension(win::widen(ext)) &&
        std::find(search.extensions.begin(), search.extensions.end(), ext) ==
            search.extensions.end()) {
      search.extensions.push_back(ext);
    }
    i = j + 1;
  }
  return search;
}

// A name that already ends in ".exe" or ".com" is tried as it is, whatever PATHEXT lists;
// any other name only with each extension added ("chrome" finds "chrome.exe"; a file named
// just "chrome" never runs).
std::optional<std::filesystem::path> find_command(const CommandSearch& search,
                                                  const std::string& name) {
  const std::wstring wname = win::widen(name);
  const bool startable = startable_extension(std::filesystem::path(wname).extension().native());
  for (const auto& dir : search.dirs) {
    if (startable) {
      std::filesystem::path candidate = dir / wname;
      if (is_executable_file(candidate)) return candidate;
      continue;
    }
    for (const auto& e : search.extensions) {
      std::filesystem::path candidate = dir / (wname + win::widen(e));
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& path) {
  const DWORD attrs = ::GetFileAttributesW(win::api_path(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
  return startable_extension(path.extension().native());
}

// The root stays as it is written ("C:\", "\\server\share\", "\\?\C:\"); '/' and '\' both
// separate and come out as '\'.
std::string normal_path_text(const std::string& text) {
  std::string root;
  std::size_t i = 0;
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    // UNC or a device path: "\\server\share" or "\\?\..." keeps its first two parts.
    root = "\\\\";
    i = 2;
    for (int part = 0; part < 2 && i < text.size(); ++part) {
      std::size_t j = i;
      while (j < text.size() && !is_separator(text[j])) ++j;
      root.append(text, i, j - i);
      root += '\\';
      i = j;
      while (i < text.size() && is_separator(text[i])) ++i;
    }
  } else if (text.size() >= 2 && text[1] == ':' &&
             std::isalpha(static_cast<unsigned char>(text[0]))) {
    root = text.substr(0, 2);
    i = 2;
    if (i < text.size() && is_separator(text[i])) root += '\\';
  } else if (!text.empty() && is_separator(text[0])) {
    root = "\\";
  }
  std::string out = root;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !is_separator(text[j])) ++j;
    const std::string_view part(text.data() + i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '\\' && !(out.size() == 2 && out[1] == ':')) out += '\\';
      out += part;
    }
    i = j + 1;
  }
  if (out.size() > root.size() && out.back() == '\\') out.pop_back();
  if (out.empty()) return ".";
  // "\\server\share\" alone: no trailing separator after the share either.
  if (out == root && root.size() > 3 && root.back() == '\\' && root[1] == '\\' &&
      root.rfind("\\\\?\\", 0) != 0) {
    out.pop_back();
  }
  return out;
}

}  // namespace os
