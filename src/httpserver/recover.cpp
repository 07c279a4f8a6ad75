#include "httpserver/recover.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "consolelog/output.hpp"
#include "logger.hpp"

namespace httpserver {

namespace detail {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

}  // namespace

std::string DescribeCurrentException() {
  try {
    // Rethrows the exception being handled to sort it by type, so this must be called from within
    // a catch block; without a current exception it would terminate the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text != nullptr ? text : "<nil>";
  } catch (const std::string& text) {
    return text;
  } catch (long long n) {
    // Catch clauses apply no numeric conversions, so each type needs its own; a float or a short
    // ends in the last clause.
    return std::to_string(n);
  } catch (long n) {
    return std::to_string(n);
  } catch (int n) {
    return std::to_string(n);
  } catch (unsigned long long n) {
    return std::to_string(n);
  } catch (unsigned long n) {
    return std::to_string(n);
  } catch (unsigned n) {
    return std::to_string(n);
  } catch (double n) {
    return std::to_string(n);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "exception of type " + (type != nullptr ? Demangle(type->name()) : "unknown");
  }
}

}  // namespace detail

namespace {
constexpr std::size_t kStackDumpSize = 4096;
}

MiddlewareFunc Recover() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](Context& c) -> HandlerResult {
      // What a failure shows of its own thread is where it was thrown, not this catch.
      const consolelog::ThrowSites throw_sites;
      try {
        return next(c);
      } catch (const AbortHandler&) {
        throw;
      } catch (...) {
        const errors::Error err(detail::DescribeCurrentException());
        c.Logger().Print("[PANIC RECOVER] " + err.Text() + " " +
                         consolelog::AllStacks(kStackDumpSize) + "\n");
        c.Error(err);
        return {};
      }
    };
  };
}

}  // namespace httpserver
