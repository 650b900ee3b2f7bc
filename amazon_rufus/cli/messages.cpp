#include "amazon_rufus/cli/messages.hpp"

#include <atomic>

#include "amazon_rufus/cli/errors.hpp"
#include "os/environment.hpp"

namespace mervik::cli {
namespace {

std::atomic<Language> g_language{Language::english};

}  // namespace

Language language_from_environment() {
  const std::optional<std::string> locale = os::message_locale();
  return locale && locale->starts_with("zh") ? Language::chinese : Language::english;
}

void set_language(Language language) { g_language.store(language); }

Language language() { return g_language.load(); }

std::string say(std::string_view english, std::string_view chinese) {
  return std::string(language() == Language::chinese ? chinese : english);
}

std::string notice_line(const amazon_rufus::services::Notice& notice) {
  using Kind = amazon_rufus::services::Notice::Kind;
  const std::string subject = safe_line(notice.subject, 300);
  switch (notice.kind) {
    case Kind::origin_left_out:
      return say("Left out of the storage state: the local storage of " + subject +
                     " (its tab did not answer in time).",
                 "存储状态中缺少 " + subject + " 的本地存储（其标签页没有及时响应）。");
    case Kind::websocket_elsewhere:
      return say("The DevTools endpoint named its WebSocket at another address (" + subject +
                     "); connected to the host and port of --cdp-url instead.",
                 "DevTools 端点给出的 WebSocket 地址指向别处（" + subject +
                     "）；已改为连接 --cdp-url 的主机和端口。");
    case Kind::launched_browser_ended:
      return say("Another browser already held the port, so the one mervik started (process " +
                     subject +
                     ") could not be used and was ended; the browser at the port was used and "
                     "is left open.",
                 "端口已被另一个浏览器占用，mervik 启动的浏览器（进程 " + subject +
                     "）无法使用，已将其结束；端口上的那个浏览器已被使用，并保持打开。");
    case Kind::launched_browser_left_open:
      return say(
          "The browser at --cdp-url did not tell whether it is the one mervik started "
          "(process " +
              subject +
              "), so neither was closed; close the one mervik started yourself if you "
              "no longer need it.",
          "无法确认 --cdp-url 上的浏览器是否就是 mervik 启动的那个（进程 " + subject +
              "），因此都未关闭；如不再需要，请自行关闭 mervik 启动的浏览器。");
    case Kind::body_not_handed_over:
      return say("The request " + subject +
                     " had a body that the browser did not hand over (a streamed body): "
                     "request_body is \"{}\".",
                 "请求 " + subject +
                     " 带有请求体，但浏览器没有交出它（流式请求体）：request_body 记为 \"{}\"。");
  }
  return safe_line(subject);
}

std::function<void(const amazon_rufus::services::Notice&)> notice_printer(std::ostream& err,
                                                                          bool verbose) {
  return [&err, verbose](const amazon_rufus::services::Notice& notice) {
    const bool detail = notice.kind == amazon_rufus::services::Notice::Kind::websocket_elsewhere;
    if (detail && !verbose) return;
    err << notice_line(notice) << "\n" << std::flush;
  };
}

}  // namespace mervik::cli
