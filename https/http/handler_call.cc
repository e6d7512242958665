/*
 * Runs a request through the router and turns any exception into a false return, so that none
 * thrown by the handler reaches the caller. The exception is rethrown once more inside describe to
 * find its type and text, from which the log line is built.
 */
#include "https/http/handler_call.h"

#include <string>

#include "https/runtime/logger.h"
#include "support/abnormal_exit.h"

namespace https {
namespace {

constexpr size_t kMaxTrace = 65536;

std::string describe(std::exception_ptr error, bool& quiet) {
  quiet = false;
  try {
    std::rethrow_exception(error);
  } catch (const AbortRequest&) {
    quiet = true;
    return {};
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    // Constructing a std::string from a null pointer is undefined, so a thrown null becomes an
    // empty text.
    return text != nullptr ? text : "";
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "unknown exception";
  }
}

void logHandlerPanic(std::string_view prefix, std::string_view remoteAddr, std::exception_ptr error) {
  bool quiet = false;
  std::string text = describe(error, quiet);
  if (quiet) return;
  std::string trace = support::currentStackTrace(1);
  // The cap applies to the trace alone, not to the exception text.
  if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
  std::string line(prefix);
  line += ": panic serving ";
  line += remoteAddr;
  line += ": ";
  line += text;
  line += '\n';
  line += trace;
  logLine(line);
}

}  // namespace

bool callHandler(Router& router, ResponseWriter& writer, Request& request, std::string_view protocol) {
  try {
    router.dispatch(writer, request);
    return true;
  } catch (...) {
    logHandlerPanic(protocol, request.remoteAddr, std::current_exception());
    return false;
  }
}

}  // namespace https
