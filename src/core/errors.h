// The program's error value: an exception whose cause chain is built with
// std::throw_with_nested, and the "Error: ... Caused by:" text made from it.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace tunelink {

// A failure with a message. Its causes, if any, are nested exceptions.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws Error(message) with the exception being handled as its cause.
// Call it only inside a catch block.
[[noreturn]] void rethrow_with_context(const std::string& message);

// Throws Error(message) with `cause` as its cause: for code that caught the
// cause earlier and could not throw from inside the catch block (a
// coroutine cannot co_await there).
[[noreturn]] void throw_with_cause(const std::string& message, const std::exception_ptr& cause);

// The message of `error` followed by the messages of its causes, outermost first.
std::vector<std::string> error_chain(const std::exception& error);
std::vector<std::string> error_chain(const std::exception_ptr& error);

// The message and its causes on one line, joined by ": ", for log lines.
std::string error_line(const std::exception& error);
std::string error_line(const std::exception_ptr& error);

// The error's message, then, when it has causes, a blank line, "Caused by:"
// and the causes: a single cause indented by four blanks; several numbered
// from 0 with the number right-aligned in five columns and ": ". Lines after
// the first of a cause are indented to the column of its text. No final
// line break.
std::string error_report(const std::exception& error);
std::string error_report(const std::exception_ptr& error);

}  // namespace tunelink
