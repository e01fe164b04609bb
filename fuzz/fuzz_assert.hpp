// The one check of every fuzz target: a failed condition is printed with its
// text, the target's note on it, file and line, then the process aborts, so
// both libFuzzer and the corpus replay stop on it and say what broke.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorvane_fuzz {

[[noreturn]] inline void assertion_failed(const char* condition, std::string_view note,
                                          const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz assertion failed: %s", file, line, condition);
    if (!note.empty())
        std::fprintf(stderr, " (%.*s)", static_cast<int>(note.size()), note.data());
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quorvane_fuzz

#define FUZZ_ASSERT_MSG(cond, msg) \
    ((cond) ? (void)0 : ::quorvane_fuzz::assertion_failed(#cond, (msg), __FILE__, __LINE__))
#define FUZZ_ASSERT(cond) FUZZ_ASSERT_MSG(cond, "")
