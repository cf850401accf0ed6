/*
 * Flattens an exception and its nested causes into a list of messages, outermost first, and
 * formats that list as one line or as a report. collect walks the chain by rethrowing each nested
 * cause in turn. Every public error_line and error_report overload goes through error_chain, so
 * both formats show the same messages.
 */
#include "core/errors.h"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

namespace tunelink {

void rethrow_with_context(const std::string& message) { std::throw_with_nested(Error(message)); }

void throw_with_cause(const std::string& message, const std::exception_ptr& cause) {
  try {
    // Rethrowing makes the stored cause the exception being handled, which is what
    // throw_with_nested nests inside the new Error.
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(Error(message));
  }
}

namespace {

// The text of one error. Boost's system errors add the source location of
// the throw to what(); users see only the system's message.
std::string text_of(const std::exception& error) {
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    return system->code().message();
  }
  return error.what();
}

void collect(const std::exception& error, std::vector<std::string>& out) {
  out.emplace_back(text_of(error));
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    collect(cause, out);
  } catch (...) {
    // A cause not derived from std::exception has no text to read, so it ends the chain as
    // "unknown error".
    out.emplace_back("unknown error");
  }
}

void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    // On the last line end is npos, and substr with npos takes the rest of the text; for example
    // "a\nb" at indent 4 gives "a\n    b".
    out.append(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent, ' ');
    start = end + 1;
  }
}

std::string line_of(const std::vector<std::string>& chain) {
  std::string line;
  for (const auto& message : chain) {
    if (!line.empty()) line += ": ";
    line += message;
  }
  return line;
}

std::string report_of(const std::vector<std::string>& chain) {
  std::string out = chain.front();
  // chain is never empty here, because collect always records the outer error's own message first.
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain.size() == 2) {
    out += "\n    ";
    append_indented(out, chain[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // For i = 1 this writes "\n    0: ": five columns plus ": " make seven, which matches the
    // continuation indent passed below.
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, chain[i], 7);
  }
  return out;
}

}  // namespace

std::vector<std::string> error_chain(const std::exception& error) {
  std::vector<std::string> chain;
  collect(error, chain);
  return chain;
}

std::vector<std::string> error_chain(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_chain(e);
  } catch (...) {
    return {"unknown error"};
  }
}

std::string error_line(const std::exception& error) { return line_of(error_chain(error)); }
std::string error_line(const std::exception_ptr& error) { return line_of(error_chain(error)); }

std::string error_report(const std::exception& error) { return report_of(error_chain(error)); }
std::string error_report(const std::exception_ptr& error) { return report_of(error_chain(error)); }

}  // namespace tunelink
