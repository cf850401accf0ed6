/*
 * Tests the error-chain helpers: nested builds an exception whose context messages wrap one
 * another, and the tests check error_chain, the layout error_report gives the causes, the system
 * message for a system error, and error_line's one-line form.
 */
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "core/errors.h"

namespace tunelink {
namespace {

// Walks the messages from last to first: the last becomes the innermost Error and each earlier one
// wraps it with rethrow_with_context, so {"start", "listen", "bind failed"} gives "start"
// outermost.
std::exception_ptr nested(const std::vector<std::string>& messages) {
  std::exception_ptr current;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    try {
      if (current) {
        try {
          std::rethrow_exception(current);
        } catch (...) {
          rethrow_with_context(*it);
        }
      } else {
        throw Error(*it);
      }
    } catch (...) {
      current = std::current_exception();
    }
  }
  return current;
}

TEST(ErrorReport, Forms) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
  } cases[] = {
      {{"bind failed"}, "bind failed"},
      {{"start", "bind failed"}, "start\n\nCaused by:\n    bind failed"},
      {{"start", "listen", "bind failed"}, "start\n\nCaused by:\n    0: listen\n    1: bind failed"},
      {{"top", "two\nlines"}, "top\n\nCaused by:\n    two\n    lines"},
      {{"top", "a", "b\nc"}, "top\n\nCaused by:\n    0: a\n    1: b\n       c"},
  };
  for (const auto& c : cases) {
    auto error = nested(c.chain);
    EXPECT_EQ(error_chain(error), c.chain);
    EXPECT_EQ(error_report(error), c.report);
  }
}

TEST(ErrorReport, SystemErrorsShowTheSystemsMessage) {
  std::exception_ptr error;
  try {
    try {
      throw boost::system::system_error(make_error_code(boost::system::errc::address_in_use));
    } catch (...) {
      rethrow_with_context("Could not listen");
    }
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(error_report(error), "Could not listen\n\nCaused by:\n    Address already in use");
}

// Eleven causes bring a two-digit index, which the report right-aligns: "   10:" under "    0:".
TEST(ErrorReport, ElevenCausesKeepTheColumn) {
  std::vector<std::string> messages{"top"};
  // GCC 12 at -O3 warns that the copy inside "literal" + std::string may
  // overlap; it cannot: a false positive of its inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (int i = 0; i < 11; ++i) messages.push_back("c" + std::to_string(i));
#pragma GCC diagnostic pop
  std::string report = error_report(nested(messages));
  EXPECT_NE(report.find("\n   10: c10"), std::string::npos) << report;
}

TEST(ErrorChain, ThrowWithCauseKeepsTheCaughtError) {
  std::exception_ptr cause;
  try {
    throw boost::system::system_error(make_error_code(boost::system::errc::connection_refused));
  } catch (...) {
    cause = std::current_exception();
  }
  try {
    // error_line joins the message and its cause with ": " on one line.
    throw_with_cause("Connection to wss://x/ failed", cause);
  } catch (const Error& error) {
    EXPECT_EQ(error_line(error), "Connection to wss://x/ failed: Connection refused");
  }
}

}  // namespace
}  // namespace tunelink
