// The core's one error type. An error keeps what it is made of as fields (a
// kind from a closed set, the system's code behind an operating-system
// error, the message, where in a JSON text a reader refused it, the path it
// concerns) and text() renders them, in one place, into the text callers
// show. Failures are values (Result, Status); exceptions are left for broken
// invariants and for memory that cannot be had.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace quorvane {

// What failed, as far as callers tell failures apart. Each realisation of
// the file layer maps the system's codes onto some of these and every code
// without a kind of its own onto Other.
enum class ErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    BrokenPipe,
    IsADirectory,
    NotADirectory,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    OutOfMemory,
    Other,
};

// Line and column of the byte a JSON reader blamed: the line counts line
// feeds before it from 1, the column bytes from the line's start up to and
// including it (line 1 column 0 before the first byte).
struct JsonPosition {
    std::size_t line = 1;
    std::size_t column = 0;
    bool operator==(const JsonPosition&) const = default;
};

class Error {
public:
    // An error of the program's own: its text is the message alone.
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // A JSON reader's refusal: the message, then " at line L column C".
    Error(ErrorKind kind, std::string message, JsonPosition at)
        : kind_(kind), message_(std::move(message)), position_(at) {}

    // The system's error code (errno on POSIX, the GetLastError() value on
    // Windows): the kind mapped from it, and as text the system's message
    // with trailing white space removed and " (os error N)". On Windows,
    // when the system has no message, the text is "OS Error N
    // (FormatMessageW() returned error M)".
    static Error from_os(int code);
    // from_os of the calling thread's last system error.
    static Error last_os_error();
    // "failed to fill whole buffer": data ended before the bytes asked for.
    static Error unexpected_eof() { return {ErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }
    // "failed to write whole buffer": a write took no byte.
    static Error write_zero() { return {ErrorKind::WriteZero, "failed to write whole buffer"}; }
    // "out of memory": a buffer the call needs cannot be had.
    static Error out_of_memory() { return {ErrorKind::OutOfMemory, "out of memory"}; }

    // The same error about path: its text goes on with " at path " and the
    // path quoted, apostrophes and combining marks escaped.
    Error at_path(std::string_view path) &&;

    ErrorKind kind() const noexcept { return kind_; }
    // The system's code behind an operating-system error, else 0.
    int os_code() const noexcept { return os_code_.value_or(0); }
    // The message without what text() adds to it.
    const std::string& message() const noexcept { return message_; }
    // Where a JSON reader blamed its text, for its refusals only.
    const std::optional<JsonPosition>& position() const noexcept { return position_; }
    // What callers show: the message and the fields above, rendered.
    std::string text() const;

private:
    ErrorKind kind_;
    std::optional<int> os_code_;
    // Set when message_ is the system's own message for os_code_, which the
    // text follows with the code.
    bool os_described_ = false;
    std::string message_;
    std::optional<JsonPosition> position_;
    std::optional<std::string> path_;
};

// Result<T> (result.hpp) holds a T or an Error; Status only the error.
using Status = Result<void>;

inline Unexpected<Error> fail(ErrorKind kind, std::string message) {
    return {Error(kind, std::move(message))};
}
inline Unexpected<Error> fail(Error e) { return {std::move(e)}; }

// A broken invariant of the program, never a property of its input: ends
// the operation by an exception, which the Python entry points turn into
// their internal fault.
[[noreturn]] void broken_invariant(const char* what);

// Runs body, whose result is a Result or a Status; memory that cannot be had
// on the way (std::bad_alloc) becomes Error::out_of_memory(), so that it
// ends the call and not the process. The one place the core catches it.
template <class F>
auto out_of_memory_as_error(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

}  // namespace quorvane
