#pragma once

// The one progress line a watch shows on stderr while it waits.

#include <ostream>
#include <string>

#include "amazon_rufus/services/browser/browser_attach_service.hpp"

namespace mervik::cli {

class WatchProgressPrinter {
 public:
  // On a terminal the line is redrawn in place at every pass; otherwise a plain line is
  // written at the first pass, on every change of phase and every `plain_interval`
  // seconds.
  WatchProgressPrinter(std::ostream& err, bool terminal, double plain_interval = 10);
  ~WatchProgressPrinter();

  void update(const amazon_rufus::services::WatchProgress& progress);
  // Ends a line redrawn in place; safe to call more than once.
  void finish();

  static std::string describe(const amazon_rufus::services::WatchProgress& progress);

 private:
  std::ostream& err_;
  bool terminal_;
  double plain_interval_;
  bool drawn_ = false;
  bool printed_any_ = false;
  double last_printed_ = 0;
  int last_phase_ = -1;
};

}  // namespace mervik::cli
