// OAuth 2.0 for MCP clients: what the modules of this library share.
//
// Every network step takes the deadline of the work it serves (a request,
// a login) and sends each of its HTTP requests through platform/http with
// what is left of that deadline, at most the step's own limit, and a cap on
// the answer's size. Failures are std::runtime_error with a text fit to show
// a person: secrets, tokens, codes and verifiers never appear in one.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace tmsh::oauth {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The deadline of the work passed before (or while) a step ran.
class DeadlineExceeded : public std::runtime_error {
public:
    DeadlineExceeded() : std::runtime_error("the time limit passed") {}
};

// Answers larger than this are refused: metadata, registrations and tokens
// are small documents.
inline constexpr size_t kMaxDocument = 1 << 20;

}  // namespace tmsh::oauth
