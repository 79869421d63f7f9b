// Errors as values for the native cores.
//
// A core function that can fail returns Result<T> (or Status). The error is an
// ErrorKind plus a message text; the binding section turns it into the Python
// exception of that kind at the boundary. Message texts are built only on the
// failure path: services keep their templates in one table and format there.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ombrix {

enum class ErrorKind : unsigned char {
    Value,     // ValueError: the service's own validation
    OS,        // OSError: file access
    Type,      // TypeError raised by a core (rare: most come from conversion)
    Runtime,   // RuntimeError
    Fault,     // FaultException: a violated internal invariant
    Overflow,  // OverflowError: a result too large for the native type that carries it
};

struct Error {
    ErrorKind kind = ErrorKind::Value;
    std::string message;
};

inline Error value_error(std::string message) { return {ErrorKind::Value, std::move(message)}; }
inline Error os_error(std::string message) { return {ErrorKind::OS, std::move(message)}; }
inline Error fault(std::string message) { return {ErrorKind::Fault, std::move(message)}; }
inline Error overflow_error(std::string message) { return {ErrorKind::Overflow, std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// A Result with no value.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)), failed_(true) {}
    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace ombrix
