#pragma once

namespace cdp {

// How a reader that works on a message's text, without building a document, fared with it.
enum class ReadResult {
  ok,         // read
  malformed,  // not JSON, or nothing the reader can use
  unusual,    // a shape left to the general parser
};

}  // namespace cdp
